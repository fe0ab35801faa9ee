// The reader class that talks to the reader itself over the reader-direct channel (the control
// code the reader lists for FEATURE_MKT_READERDIRECT): the reader's own signature application
// with its activation ID and signature counter, single keys from the keypad, and the firmware
// version. Class-3 readers have no such application: for them the activation lives on the host.
#pragma once

#include <string>

#include "access/PCSCReader.h"

namespace zv::bnkseal {

class C_MKTDirectReader : public C_PCSCReader {
  public:
    // Connects, reads the feature list and the firmware version; a reader without the
    // reader-direct feature throws C_OpenReaderException, no connection within 20 s
    // C_ReaderException.
    explicit C_MKTDirectReader(std::string readerName);

    std::string firmwareVersion() override;
    // 255 confirmed on the reader; 254 cancelled; 252, 253 ended otherwise; a digit 0-9 or 0:
    // neither.
    std::uint8_t rs_getKeyPadValue(const KeyPromptTexts& texts) override;
    bool rs_application_active() override;
    void rs_init_signature_application() override;
    void rs_init_signature_application2() override;
    void rs_set_sigcounter() override;
    void rs_fini_signature_application() override;
    void getFirmwareVersion();

    // The key value of a 20 16 answer of n bytes (the answer has at least 2).
    static std::uint8_t keyValue(const C_Bytelist& answer);

  protected:
    // The key query: the PIN dialog shows text 0 while the reader waits for a key. With
    // confirmOnly a two-byte answer counts as confirmed only for 90 00 and as refused for
    // anything else. Traced under cls; a failed exchange throws 00 01 00 32 00 00.
    std::uint8_t keyPad(const char* cls, const KeyPromptTexts& texts, const C_Bytelist& command,
                        bool confirmOnly);

    struct DirectAnswer {
        zv::platform::pcsc::ScResult result;
        C_Bytelist data;  // the answer with its status word
        bool failed() const {
            return result != zv::platform::pcsc::kScardSuccess || data.size() < 2;
        }
    };
    DirectAnswer exchange(const C_Bytelist& command);
    bool isClass3() const;
};

// Four bytes from the system's random source, each below FF: the host-made activation ID of a
// class-3 reader. Throws std::runtime_error when the source fails.
C_Bytelist hostActivationId();

}  // namespace zv::bnkseal
