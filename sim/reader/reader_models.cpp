/*
 * Builds a ready simulated reader from one entry of the model table, whose flags decide the PIN
 * features, driver type, display and signature application.
 */
#include "zv/sim/reader_models.h"

namespace zv::sim {

const SignatureReaderModelInfo& signatureReaderModel(SignatureReaderModel model) {
    for (const SignatureReaderModelInfo& m : kSignatureReaderModels) {
        if (m.model == model) return m;
    }
    // A model that is not in the table gets the first entry, so the returned reference relies on a
    // table with at least one.
    return kSignatureReaderModels[0];
}

SignatureReader makeSignatureReader(SignatureReaderModel model, std::string name) {
    const SignatureReaderModelInfo& m = signatureReaderModel(model);
    KeypadOptions o;
    o.features = CcidFeatureOptions{.pinVerify = m.part10Pin, .pinModify = m.part10Pin};
    o.serialDriver = m.serialDriver;
    o.display = m.display;
    SignatureReader r;
    if (m.signatureApplication) {
        // The caller and the reader share this one object, so a test can inspect the state the
        // reader changes. It stays null for models without the application.
        r.application = std::make_shared<ReaderSignatureApplication>();
        o.signatureApplication = r.application;
    }
    if (name.empty()) name = m.name;
    r.reader = std::make_shared<KeypadReader>(ReaderInfo{std::move(name), "ZORVA", m.name, "0001"},
                                              std::move(o));
    return r;
}

}  // namespace zv::sim
