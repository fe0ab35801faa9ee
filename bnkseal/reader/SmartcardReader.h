// The abstract reader of the signature API: what the card operations of the signature
// application know about one reader and its card, and the 17 operations a reader class must
// offer (exchange APDUs, keypad input, the reader's own signature application, card waiting
// and reset). The PC/SC reader classes implement them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reader/Bytelist.h"
#include "reader/Config.h"
#include "reader/ExclusiveOpen.h"
#include "reader/Results.h"

namespace zv::bnkseal {

// Card data of a signature session.
struct InitData {
    C_Bytelist activationID;  // 4 bytes
    C_Bytelist EF_ID;         // 24 bytes used
    C_Bytelist EF_GDO;        // 12 bytes used
    std::uint16_t modLengthSKCHDS = 0;
    std::uint16_t modLengthSKCHAUT = 0;
    std::uint16_t modLengthSKCHKE = 0;
    std::uint16_t minCSAPwdLength = 0;
    std::uint16_t minSignPwdLength = 0;
    std::uint8_t m_maxSignatureCounter = 0;  // signatures per PIN entry, 0 = no limit
    std::uint8_t m_signatureCounter = 0;     // signatures left before the next PIN entry
    C_Bytelist EF_SSD;

    // The flat record kept in the shared memory "ZORVA_BNKSEALAPI": 52 bytes, then EF_SSD.
    std::size_t flatSize() const;
    // Throws std::out_of_range when the activation ID, EF_ID or EF_GDO is shorter than its
    // field, std::length_error when out is too small or EF_SSD too long for its length field.
    void flatten(std::span<std::uint8_t> out) const;
    // Whether flatten can write this record into room bytes.
    bool fitsFlat(std::size_t room) const;
    // Reads a record; false (out untouched) when it is shorter than its own lengths say.
    static bool readFlat(std::span<const std::uint8_t> record, InitData& out);
};

inline constexpr const char* kInitRecordName = "ZORVA_BNKSEALAPI";
inline constexpr std::size_t kInitRecordSize = 1024;
inline constexpr std::size_t kInitRecordHeadSize = 52;

// Texts of the PIN and key operations: consecutive zero-terminated 256-byte texts.
inline constexpr std::size_t kPromptTextSize = 256;
using PromptText = std::array<char, kPromptTextSize>;
using KeyPromptTexts = std::array<PromptText, 2>;  // [0] PC dialog, [1] reader display
using PinVerifyTexts = std::array<PromptText, 2>;  // [0] PC dialog, [1] reader display
// [0] first entry, [1] new entry, [2] repetition, [3] the whole entry, [4] reader display
using PinChangeTexts = std::array<PromptText, 5>;

// Cuts text to 255 bytes and terminates it.
void setPromptText(PromptText& slot, std::string_view text);
std::string_view promptText(const PromptText& slot);

class C_SmartcardReader {
  public:
    explicit C_SmartcardReader(std::string readerName);
    virtual ~C_SmartcardReader();
    C_SmartcardReader(const C_SmartcardReader&) = delete;
    C_SmartcardReader& operator=(const C_SmartcardReader&) = delete;

    virtual std::string firmwareVersion() = 0;
    // 255 confirmed; 252-254 refused or ended; anything else: ask again.
    virtual std::uint8_t rs_getKeyPadValue(const KeyPromptTexts& texts) = 0;
    virtual bool rs_application_active() = 0;
    virtual void rs_init_signature_application() = 0;
    virtual void rs_init_signature_application2() = 0;
    virtual void rs_set_sigcounter() = 0;
    virtual void rs_waitForCard(const std::string& prompt) = 0;
    // Response data without the status word; other status words throw C_ReaderException.
    virtual C_Bytelist rs_sendCommand(const C_Bytelist& apdu, std::uint8_t& step) = 0;
    // As rs_sendCommand, but a refusal comes back as the 6-byte error code.
    virtual C_Bytelist rs_verifyWithoutInputdata(const C_Bytelist& apdu, std::uint8_t& step) = 0;
    // The whole response, status word included, unchecked.
    virtual C_Bytelist rs_sendTranspCommand(const C_Bytelist& apdu, int checkActive) = 0;
    virtual void rs_fini_signature_application() = 0;
    virtual bool rs_checkCard() = 0;
    virtual C_Bytelist rs_modifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                    std::span<const std::uint8_t> apdu, unsigned minLength,
                                    unsigned maxLength, unsigned newPinOffset,
                                    const PinChangeTexts& texts, std::uint8_t& step) = 0;
    virtual C_Bytelist rs_modifyPinAlphanum(unsigned unitFlag, unsigned pinPosition,
                                            unsigned pinFormat, std::span<const std::uint8_t> apdu,
                                            unsigned minLength, unsigned maxLength,
                                            unsigned newPinOffset, const PinChangeTexts& texts,
                                            std::uint8_t& step) = 0;
    virtual C_Bytelist rs_verifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                    unsigned minLength, unsigned maxLength, unsigned pinBlockFormat,
                                    std::span<const std::uint8_t> apdu, const PinVerifyTexts& texts,
                                    std::uint8_t& step) = 0;
    virtual void rs_reset_card() = 0;

    // Marks the reader as opened by this object, across processes and objects; 00 00 00 or
    // C_OpenReaderException. A second Open of the same object succeeds.
    KtResultString Open();
    KtResultString Close();

    const std::string& readerName() const { return m_readerName; }
    const InitData& initData() const { return m_initData; }

  protected:
    InitData m_initData;
    InitData m_initDataRead;  // only its EF_SSD: the read buffer of a re-read
    C_Config m_readerConfig;
    std::string m_readerName;
    std::string m_transparentMode;
    ExclusiveOpen m_exclusiveOpen;
};

}  // namespace zv::bnkseal
