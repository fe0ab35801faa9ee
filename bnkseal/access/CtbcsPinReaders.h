// The reader models that take a PIN command as a CT-BCS command over the reader-direct channel:
// PERFORM VERIFICATION (20 18) or MODIFY VERIFICATION DATA (20 19) with data object 52, which
// carries the card command and tells the reader where the typed PIN goes. The reader collects
// the PIN, completes the command, sends it to the card and answers with the card's answer (or a
// status of its own when the entry ends otherwise). C_VEDAPro also sends a text for the reader's
// display (data object 50), with the PIN commands and with its key query.
//
// C_VEDAAdvanced_RS232 serves the VEDA Advanced on a serial port or a converter, C_VEDAPro the
// VEDA Professional and the Q7 Pro.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "access/MKTDirectReader.h"

namespace zv::bnkseal {

// The commands of these readers, byte for byte. pinFormat is 1 (BCD digits in a format-2 block)
// or 2 (characters); display is the reader text (UTF-8; sent in the reader's code page,
// Windows-1252, and cut so that Lc and each length fit one byte). A PIN format other than 1 or
// 2, or a card command too long for one command, throws C_ReaderException 00 01 02 02 00 00.
C_Bytelist ctbcsVerifyCommand(unsigned pinFormat, std::span<const std::uint8_t> apdu,
                              std::optional<std::string_view> display);
// alphanum: the old password is in the command already; both positions point behind it.
C_Bytelist ctbcsModifyCommand(unsigned pinFormat, bool alphanum, std::span<const std::uint8_t> apdu,
                              unsigned newPinOffset, std::optional<std::string_view> display);
// 20 16 50 00 with the display text in data object 50 and Le 00.
C_Bytelist ctbcsKeyCommand(std::string_view display);
// A text of ours as the reader's display shows it: Windows-1252, '?' for what it lacks.
C_Bytelist readerDisplayText(std::string_view utf8);

class C_CtbcsPinReader : public C_MKTDirectReader {
  public:
    C_Bytelist rs_modifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                            std::span<const std::uint8_t> apdu, unsigned minLength,
                            unsigned maxLength, unsigned newPinOffset, const PinChangeTexts& texts,
                            std::uint8_t& step) final;
    C_Bytelist rs_modifyPinAlphanum(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                    std::span<const std::uint8_t> apdu, unsigned minLength,
                                    unsigned maxLength, unsigned newPinOffset,
                                    const PinChangeTexts& texts, std::uint8_t& step) final;
    C_Bytelist rs_verifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                            unsigned minLength, unsigned maxLength, unsigned pinBlockFormat,
                            std::span<const std::uint8_t> apdu, const PinVerifyTexts& texts,
                            std::uint8_t& step) final;

  protected:
    // withDisplay: the PIN commands carry the reader text.
    C_CtbcsPinReader(std::string readerName, const char* className, bool withDisplay);

  private:
    // One blocking exchange while the PIN dialog shows prompt; the answer checked for step.
    C_Bytelist pinCommand(const char* slot, C_Bytelist& command, std::string_view prompt,
                          std::uint8_t& step);

    const char* m_className;
    bool m_withDisplay;
};

class C_VEDAAdvanced_RS232 : public C_CtbcsPinReader {
  public:
    explicit C_VEDAAdvanced_RS232(std::string readerName);
};

class C_VEDAPro : public C_CtbcsPinReader {
  public:
    explicit C_VEDAPro(std::string readerName);
    // The key query with text 1 on the reader's display: 255 for 90 00, 252 for any other
    // status word, a digit for a digit key.
    std::uint8_t rs_getKeyPadValue(const KeyPromptTexts& texts) override;
};

}  // namespace zv::bnkseal
