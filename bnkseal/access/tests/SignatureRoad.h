// The signature road through a real private pcscd: a simulated keypad reader of one of the
// maker's models with a signature card in it, behind our IFD handler; the reader objects of the
// library on top, as the session layer drives them. The clock skips the library's sleeps, so the
// 2.5-second messages and the polls take no time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/PCSCReader.h"
#include "access/ReaderFactory.h"
#include "reader/SessionServices.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal::testing {

// The MSE SET pair and input block the session layer builds for a signature.
inline C_Bytelist signatureInput(const C_Bytelist& id, const zv::sim::Bytes& hash,
                                 const zv::sim::SignatureAlgorithm& a) {
    C_Bytelist in = id;
    in += static_cast<std::uint8_t>(hash.size());
    in.append(hash.begin(), hash.end());
    in += bytes({0x08, 0x00, 0x22, 0x41, 0xAA, 0x03, 0x80, 0x01, a.ht});
    in += bytes({0x08, 0x00, 0x22, 0x41, 0xB6, 0x03, 0x80, 0x01, a.dst});
    return in;
}

// The name of a reader model in a parameterised test's name.
inline std::string modelName(const ::testing::TestParamInfo<zv::sim::SignatureReaderModel>& info) {
    switch (info.param) {
        case zv::sim::SignatureReaderModel::VedaAdvanced:
            return "VedaAdvanced";
        case zv::sim::SignatureReaderModel::VedaAdvancedRs232:
            return "VedaAdvancedRs232";
        case zv::sim::SignatureReaderModel::Class3:
            return "Class3";
        case zv::sim::SignatureReaderModel::LumiVexReaderIII:
            return "LumiVexReaderIII";
        case zv::sim::SignatureReaderModel::VedaProfessional:
            return "VedaProfessional";
        case zv::sim::SignatureReaderModel::Q7Pro:
            return "Q7Pro";
    }
    return "Model" + std::to_string(static_cast<int>(info.param));
}

class SignatureRoad {
  public:
    struct Setup {
        zv::sim::SignatureReaderModel model = zv::sim::SignatureReaderModel::VedaAdvanced;
        unsigned keyBits = 2048;
        std::uint8_t maxSignatureCounter = 0;
        std::uint8_t osVersion = 0x02;
        zv::sim::SignatureCardOptions::SsdSize ssdSize =
            zv::sim::SignatureCardOptions::SsdSize::Short;
        // The scripted helper's rules; none: every question of a class-3 reader answered OK.
        std::vector<std::string> dialogRules{};
    };

    explicit SignatureRoad(Setup s)
        : setup(s),
          dialogs((isolateEnvironment(), class3() || !s.dialogRules.empty()
                                             ? zvtest::DialogEnvironment::Peer::Scripted
                                             : zvtest::DialogEnvironment::Peer::Headless),
                  !s.dialogRules.empty()
                      ? s.dialogRules
                      : std::vector<std::string>(class3() ? 64 : 0, "ASK result ok")) {
        sim = zv::sim::makeSignatureReader(s.model);
        zv::sim::SignatureCardOptions o;
        o.maxSignatureCounter = s.maxSignatureCounter;
        o.osVersion = s.osVersion;
        o.ssdSize = s.ssdSize;
        o.signatureKey = zv::sim::RsaKey::shared(s.keyBits);
        card = std::make_shared<zv::sim::SignatureCard>(o);
        sim.reader->insertCard(card);
        pcscd.addReader(sim.reader);
        pcscd.start();
        EXPECT_EQ(C_PCSCReader::openContext(), bytes({0, 0, 0}));
    }
    ~SignatureRoad() {
        C_PCSCReader::closeContext();
        g_activationID() = bytes({1, 1, 1, 1});
    }

    bool class3() const {
        return setup.model == zv::sim::SignatureReaderModel::Class3 ||
               setup.model == zv::sim::SignatureReaderModel::LumiVexReaderIII;
    }
    std::string readerName() const { return pcscd.readerName(0); }

    // A reader object of the model, as the session layer makes it.
    std::unique_ptr<C_SmartcardReader> open() const {
        return createReaderObject(readerName(), "USB");
    }

    // Initialises as the session layer does: the card data, the card's operating system.
    C_KtResult init(C_SmartcardReader& r) const {
        C_KtResult parsed(r.init_kt_signature_application());
        if (!parsed.haserror() && parsed.data.size() > 27) {
            r.setChipcardOSVersion(parsed.data[4 + 23]);
        }
        return parsed;
    }

    // Presses the keys the signature needs on the reader: the confirmation key (class-3 readers
    // confirm in the dialog) and, when asked, the PIN.
    void keysForSignature(bool withPin) {
        std::string keys = class3() ? "" : "E";
        if (withPin) keys += "123456E";
        sim.reader->pressKeys(keys);
    }

    C_KtResult sign(C_SmartcardReader& r, const zv::sim::SignatureAlgorithm& a,
                    const zv::sim::Bytes& hash) const {
        return C_KtResult(r.digital_signature(signatureInput(r.initData().activationID, hash, a)));
    }

    bool verifies(const C_KtResult& r, const zv::sim::SignatureAlgorithm& a,
                  const zv::sim::Bytes& hash) const {
        if (r.haserror() || r.data.size() < 2) return false;
        const zv::sim::Bytes signature(r.data.begin() + 1, r.data.end());
        return zv::sim::verifyRsaSignature(card->publicKeyDer(), a.hash, a.padding, hash,
                                           signature);
    }

    Setup setup;
    zv::platform::SkippingClock clock;
    zv::platform::ScopedClock clockGuard{clock};
    zvtest::DialogEnvironment dialogs;
    zv::sim::PrivatePcscd pcscd;
    zv::sim::SignatureReader sim;
    std::shared_ptr<zv::sim::SignatureCard> card;
};

}  // namespace zv::bnkseal::testing
