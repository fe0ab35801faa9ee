// The reader models that take a PIN on the keypad through the PC/SC part-10 PIN features: the
// host sends a PIN structure with the command, the reader collects the digits and completes the
// command for the card, and the host polls the keys to echo them in the PIN dialog.
// C_EMVOmnix serves the class-3 readers, C_VEDAAdvanced the VEDA Advanced on USB.
#pragma once

#include <span>
#include <string>

#include "access/MKTDirectReader.h"

namespace zv::bnkseal {

// One of the six PIN slots of the two models, as data.
struct PinPadVariant;

// The PIN structures as these models send them: the part-10 header, a one-byte data length
// and the command.
struct PinStructureArgs {
    unsigned unitFlag, pinPosition, pinFormat, minLength, maxLength;
    unsigned pinBlockFormat;  // verification
    unsigned newPinOffset;    // modification
    std::uint8_t timerOut2;
    std::uint8_t confirmPin;     // modification: bConfirmPIN
    std::uint8_t numberMessage;  // verification: bNumberMessage
    std::uint32_t userTimeout;   // seconds, 0 none
};
C_Bytelist pinModifyStructure(const PinStructureArgs& a, std::span<const std::uint8_t> apdu);
C_Bytelist pinVerifyStructure(const PinStructureArgs& a, std::span<const std::uint8_t> apdu);

// The three slots of one model, each as a row of data.
struct PinPadVariants {
    const PinPadVariant& modify;
    const PinPadVariant& modifyAlphanum;
    const PinPadVariant& verify;
};

// The PIN slots of both models: one entry, told apart by the model's rows.
class C_PinPadReader : public C_MKTDirectReader {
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
    C_PinPadReader(std::string readerName, const char* className, const PinPadVariants& variants);

  private:
    C_Bytelist pinEntry(const PinPadVariant& v, const PinStructureArgs& args,
                        std::span<const std::uint8_t> apdu, const PinChangeTexts* change,
                        const PinVerifyTexts* verify, std::uint8_t& step);
    const PinPadVariants& m_variants;
};

class C_EMVOmnix : public C_PinPadReader {
  public:
    explicit C_EMVOmnix(std::string readerName);
};

class C_VEDAAdvanced : public C_PinPadReader {
  public:
    explicit C_VEDAAdvanced(std::string readerName);
};

}  // namespace zv::bnkseal
