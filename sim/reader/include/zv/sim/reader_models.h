// The maker's reader models as the signature library tells them apart, by a part of their
// names, each as a simulated keypad reader with its driver, its way of PIN entry and (where the
// firmware has one) the reader's own signature application.
//
//   auto r = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::VedaAdvanced);
//   pcscd.addReader(r.reader);  // listed as "ZORVA VEDA Advanced 00 00"
#pragma once

#include <memory>
#include <string>

#include "zv/sim/keypad_reader.h"
#include "zv/sim/reader_signature_app.h"

namespace zv::sim {

enum class SignatureReaderModel {
    VedaAdvanced,       // part-10 PIN features on the CCID driver
    VedaAdvancedRs232,  // CT-BCS PIN commands on the serial driver
    Class3,             // part-10; no signature application in the reader
    LumiVexReaderIII,   // part-10; no signature application in the reader
    VedaProfessional,   // CT-BCS PIN commands, a display
    Q7Pro,              // CT-BCS PIN commands, a display
};

struct SignatureReaderModelInfo {
    SignatureReaderModel model;
    const char* name;  // the reader.conf FRIENDLYNAME
    bool part10Pin;    // else PIN commands over the reader-direct channel
    bool serialDriver;
    bool signatureApplication;
    bool display;
};

inline constexpr SignatureReaderModelInfo kSignatureReaderModels[] = {
    {SignatureReaderModel::VedaAdvanced, "ZORVA VEDA Advanced", true, false, true, false},
    // The serial driver answers reader-direct commands from its own table, so the firmware's
    // signature application is out of reach there.
    {SignatureReaderModel::VedaAdvancedRs232, "ZORVA VEDA Advanced RS232", false, true, false,
     false},
    {SignatureReaderModel::Class3, "ZORVA Class 3 Reader", true, false, false, true},
    {SignatureReaderModel::LumiVexReaderIII, "ZORVA LumiVEX Reader III", true, false, false, true},
    {SignatureReaderModel::VedaProfessional, "ZORVA VEDA Professional", false, false, true, true},
    {SignatureReaderModel::Q7Pro, "ZORVA Q7 Pro", false, false, true, true},
};

const SignatureReaderModelInfo& signatureReaderModel(SignatureReaderModel model);

struct SignatureReader {
    std::shared_ptr<KeypadReader> reader;
    // Null for a model without one.
    std::shared_ptr<ReaderSignatureApplication> application;
};

// A reader of the model, its keypad as KeypadReader scripts it. A name of its own (which must
// keep the model's part) tells several readers of one model apart.
SignatureReader makeSignatureReader(SignatureReaderModel model, std::string name = {});

}  // namespace zv::sim
