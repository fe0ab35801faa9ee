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
#include "reader/Dialogs.h"
#include "reader/ExclusiveOpen.h"
#include "reader/Results.h"
#include "zvcrypt/SharedMemory.h"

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
// The name the init record is opened under: kInitRecordName, unless tests keep their processes
// apart with a name of their own (set before any reader object initialises).
const std::string& initRecordName();
void setInitRecordName(std::string name);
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

// What tells the operations of one family apart, as data (their own sources).
struct SecretChange;
struct SecretReset;
struct CertificateLoad;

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
    // EF_ID byte 23 of the card this object initialised, set by its session: 01 selects a short
    // Le for COMPUTE DIGITAL SIGNATURE, anything else (FF before the first) an extended one.
    void setChipcardOSVersion(std::uint8_t version) { m_chipcardOSVersion = version; }
    std::uint8_t chipcardOSVersion() const { return m_chipcardOSVersion; }

    // ---- The common frame of the card operations ---------------------------------------------

    // The response data of a 90 00 answer. Any other status word throws C_ReaderException
    // 00 01 01 step SW1 SW2 carrying the status word and the data before it (or, with
    // verifyWithoutInputdata, comes back as that 6-byte error code); an answer shorter than two
    // bytes always throws 00 01 00 step 00 00.
    static C_Bytelist checkResponse(const C_Bytelist& response, std::uint8_t& step,
                                    bool verifyWithoutInputdata);
    // The result of a reader exception: 00 00, its error length, its error code; with show, its
    // text is shown for 2.5 s first.
    static KtResultString stdKTExceptionHandling(const C_ReaderException& e, bool show);
    // The result of any other failure (00 01 02 00 00 00), after a message box.
    static KtResultString systemErrorHandling();
    static bool postUiThreadMessage(UiThread& thread, std::uint32_t message, std::uintptr_t wParam,
                                    std::string_view text);

    // The whole card response, status word included, as data.
    KtResultString transparent_cmd(const C_Bytelist& apdu, int checkActive);
    KtResultString card_available();
    // Ends the reader's signature application; reader exceptions pass to the caller.
    void fini_signature_application();
    KtResultString reset_card(const C_Bytelist& activationID);

    // ---- Initialisation of the signature application ------------------------------------------

    // Starts the reader's signature application and reads the card data (or takes them from the
    // init record of another process while the reader still holds the activation). Data:
    // activation ID, EF_ID, EF_GDO, three modulus lengths, minimum CSA password length, EF_SSD.
    KtResultString init_kt_signature_application();
    // From EF_SSD (A0 / 5F 2F); 255 when it names none.
    std::uint8_t getMaxSignatureCounter() const;
    // From a key record (D0); 0 when it gives none.
    static std::uint16_t getModulusLength(const C_Bytelist& keyRecord);
    // From a password record (89); 0 when it gives none.
    static std::uint8_t getMinPinLength(const C_Bytelist& passwordRecord);

    // ---- Digital signature -------------------------------------------------------------------

    // 00 00 00 while the reader's application is active for this activation ID.
    KtResultString application_active(const C_Bytelist& activationID);
    // Input: activation ID (4), hash length L (0, 20, 32, 48, 64), hash, length and MSE SET for
    // the hash, length and MSE SET for the signature. Data: signature length modulo 256, then
    // the signature.
    KtResultString digital_signature(const C_Bytelist& input);

    // ---- PIN and password verification ---------------------------------------------------------

    // The signature PIN on the keypad; throws C_ReaderException on failure.
    void verify_signature_pin();
    KtResultString verify_csa_password(const C_Bytelist& activationID);
    // VERIFY without data for a reference: result 00 00 with state FF (tries left) or 00 (PIN
    // not yet in use), or the card's refusal as error code, or an error result.
    void verify_without_inputdata(C_Bytelist& result, const C_Bytelist& activationID,
                                  const C_Bytelist& reference, std::uint8_t& state);

    // The user's consent before a secret is used or changed: the confirmation dialog on class-3
    // readers, the reader's confirmation key on the others. A refusal throws 00 01 02 09 00 00
    // with the text "Vorgang abgebrochen.".
    void confirmOperation(std::string_view question);

    // ---- PIN and password changes, typed on the keypad -----------------------------------------

    // Input: the activation ID (further bytes are ignored).
    KtResultString change_csa_password(const C_Bytelist& input);
    // Input: activation ID, the old password's length, the old password (0 to 8 bytes), which
    // the user typed on the PC. 0F 0F 0F: the card refused the old password with tries left; ask
    // for it again and call again.
    KtResultString change_alphanum_csa_password(const C_Bytelist& input);
    // Input: exactly the activation ID.
    KtResultString change_signature_pin(const C_Bytelist& input);

    // ---- PIN and password resets ---------------------------------------------------------------

    // Input: activation ID, L1 (2 bytes), RESET RETRY COUNTER of the CSA password, L2 (2 bytes),
    // UPDATE RECORD with the new password; both commands built by the caller.
    KtResultString reset_csa_password(const C_Bytelist& input);
    // Input: activation ID, the resetting code's number (0 to 5, FF: ask the user), mode (0: the
    // resetting code and a new PIN; else the code alone resets the retry counter).
    KtResultString reset_signature_pin(const C_Bytelist& input);
    KtResultString reset_csa_password_rc(const C_Bytelist& input);

    // ---- Display message and certificates ------------------------------------------------------

    // Input: activation ID, the new display message (8 bytes).
    KtResultString change_display_message(const C_Bytelist& input);
    // Input: the activation ID. Data: the display message.
    KtResultString read_display_message(const C_Bytelist& input);
    // Input: activation ID, file id (2), number k of commands, k times [length (2)][command].
    KtResultString load_certificate(const C_Bytelist& input);
    // Input: activation ID, file id (2), length (2), one command.
    KtResultString load_certificate_reference(const C_Bytelist& input);

  protected:
    InitData m_initData;
    InitData m_initDataRead;  // only its EF_SSD: the read buffer of a re-read
    C_Config m_readerConfig;
    std::string m_readerName;
    std::string m_transparentMode;
    // The init record "ZORVA_BNKSEALAPI", opened or created by the initialisation; failures
    // are returned, not thrown.
    zvcrypt::SharedMemory m_sharedMemory{false, false};
    ExclusiveOpen m_exclusiveOpen;
    std::uint8_t m_chipcardOSVersion = 0xFF;
    // Set while a command the caller built goes out: the reader class then traces only its
    // header, since it may carry a secret (a new password, say).
    bool m_callerCommand = false;

  private:
    // One card command of an operation: traced under its labels, sent with rs_sendCommand.
    C_Bytelist sendCommandTraced(const char* commandLabel, const char* responseLabel,
                                 const C_Bytelist& apdu, std::uint8_t step);
    // The same for a command the caller built, which may carry a secret: only its header is
    // traced.
    C_Bytelist sendCallerCommandTraced(const char* commandLabel, const char* responseLabel,
                                       const C_Bytelist& apdu, std::uint8_t step);
    // The frame's transparent check: throws 00 01 02 00 00 01 after the trace line.
    void requireTransparentMode(const char* traceText) const;
    KtResultString changeSecret(const SecretChange& kind, const C_Bytelist& input);
    KtResultString resetSecret(const SecretReset& kind, const C_Bytelist& input);
    // The resetting code's number, asked in the dialog or on the keypad.
    std::uint8_t askResettingCodeNumber();
    // The four display-message and certificate operations begin alike: the application active,
    // the input's length as expected, the activation ID, SELECT DF_SIG.
    void beginDataFileOperation(const C_Bytelist& input, bool lengthOk);
    // Reads or writes EF_DM; a card that wants the signature PIN first (69 82) gets it once.
    C_Bytelist displayMessageCommand(const C_Bytelist& apdu, std::uint8_t step,
                                     const char* commandLabel, const char* responseLabel,
                                     const char* failureText);
    KtResultString loadCertificateCommands(const CertificateLoad& kind, const C_Bytelist& input);
    void readEfSsd(C_Bytelist& target);
    void openInitRecord();
    void writeInitRecord();
    KtResultString initResult() const;
    void signaturePinAndCounter();
};

// The error code of a frame check, thrown with status word 90 00 and no text.
[[noreturn]] void throwCheck(std::uint8_t cls, std::uint8_t detail, std::uint8_t sw1 = 0,
                             std::uint8_t sw2 = 0);
// The user's refusal: 00 01 02 09 00 00, "Vorgang abgebrochen.".
[[noreturn]] void throwUserAbort();

}  // namespace zv::bnkseal
