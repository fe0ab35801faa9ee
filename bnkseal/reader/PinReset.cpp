// PIN and password resets: with one of the card's resetting codes typed on the keypad (and a new
// PIN with it, or the retry counter alone), or with the two commands the calling application
// built for the CSA password.
#include "reader/CardTrace.h"
#include "reader/PinAnswers.h"
#include "reader/PinTexts.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"
#include "reader/Timeout.h"
#include "zv/platform/clock.h"

namespace zv::bnkseal {

// What tells the two resets with a resetting code apart.
struct SecretReset {
    std::uint8_t reference;  // P2 of RESET RETRY COUNTER
    const C_Bytelist& select;
    std::uint8_t selectStep;
    const char* selectCommandLabel;
    const char* selectResponseLabel;
    const char* selectFailureText;
    bool signaturePin;
    const char* successText;
};

namespace {

constexpr std::uint8_t kStepResetWithNewPin = 24;
constexpr std::uint8_t kStepResetCounter = 20;
constexpr std::uint8_t kNumberFromUser = 0xFF;
constexpr std::uint8_t kHighestNumber = 5;
constexpr int kNumberDialogTimeout = 20000;
constexpr auto kKeyPause = std::chrono::milliseconds(500);
// A reader that keeps answering neither a number nor a refusal ends the question, as a user
// who walked away would.
constexpr unsigned kLongestNumberEntrySeconds = 300;

const C_Bytelist kSelectMf = {0x00, 0xA4, 0x00, 0x0C};
const C_Bytelist kSelectEfRcd = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x35};

// The entry errors of a reset, in the order they are tried; a wrong resetting code (63 Cx) is
// passed on: it is not asked again.
constexpr PinAnswer kResetAnswers[] = {
    {0x69, 0x83, 0xFF, PinOutcome::PassOn, "Resetting Code bereits gesperrt."},
    {0x43, 0x21, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x00, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x01, 0xFF, PinOutcome::Cancel, nullptr},
    {0x64, 0x02, 0xFF, PinOutcome::Retry, "Eingabe nicht korrekt.\nEingabe bitte wiederholen."},
    {0x64, 0x03, 0xFF, PinOutcome::Retry,
     "Eingegebene neue Signatur-PIN zu kurz.\nEingabe bitte wiederholen."},
};

const char* const kResettingCode = "Bitte Resetting Code eingeben:";
const char* const kResettingCodeClass3 =
    "Bitte Resetting Code eingeben:\nBeachten Sie die Anzeige am Chipkartenleser.";
const char* const kResettingCodeDisplay = "Resetting Code\neingeben: ";
const char* const kWholeReset =
    "Bitte geben Sie 1x den Resetting Code\nund 2x die neue Signatur-PIN ein.";
const char* const kWrongNumber = "Nummer falsch.\nEingabe bitte wiederholen.";

const SecretReset kResetSignaturePin{0x81,
                                     kSelectDfSigApdu,
                                     5,
                                     "SELECT DF_SIG - ICC Command",
                                     "SELECT DF_SIG - ICC Response",
                                     kTextNoSignatureApplication,
                                     true,
                                     "Neue Signatur-PIN eingetragen."};
const SecretReset kResetCsaPassword{0x03,
                                    kSelectMf,
                                    19,
                                    "SELECT MF - ICC Command",
                                    "SELECT MF - ICC Response",
                                    kTextSystemError,
                                    false,
                                    "Neue CSA-PIN eingetragen."};

void userAbortTrace() {
    g_traceLog().logAPI(kReaderClassText, " Vorgang abgebrochen. - ** userabort");
}

}  // namespace

KtResultString C_SmartcardReader::reset_signature_pin(const C_Bytelist& input) {
    return resetSecret(kResetSignaturePin, input);
}

KtResultString C_SmartcardReader::reset_csa_password_rc(const C_Bytelist& input) {
    return resetSecret(kResetCsaPassword, input);
}

std::uint8_t C_SmartcardReader::askResettingCodeNumber() {
    if (isClass3Reader(m_readerName)) {
        C_PukNumberDlg dlg;
        for (;;) {
            dlg.text.clear();
            dlg.timeout = kNumberDialogTimeout;
            if (dlg.DoModal() != IDOK) {
                userAbortTrace();
                throwCheck(0x02, 0x09);
            }
            if (dlg.text.size() == 1 && dlg.text[0] >= '0' && dlg.text[0] <= '0' + kHighestNumber) {
                return static_cast<std::uint8_t>(dlg.text[0] - '0');
            }
            showNotification(kWrongNumber);
        }
    }
    KeyPromptTexts texts;
    setPromptText(texts[0],
                  "Bitte Nummer des Resetting Codes eingeben:\nVorgang bitte am Kartenleser mit "
                  "der gr\xC3\xBCnen Taste best\xC3\xA4tigen.");
    setPromptText(texts[1], "Bitte best\xC3\xA4tigen: ");
    C_Timeout longest;
    longest.start(kLongestNumberEntrySeconds);
    for (;;) {
        if (longest.expired()) throwCheck(0x02, 0x09);
        const std::uint8_t key = rs_getKeyPadValue(texts);
        if (key >= 252 && key <= 254) throwCheck(0x02, 0x09);
        if (key <= kHighestNumber) {
            zv::platform::currentClock().sleepFor(kKeyPause);
            return key;
        }
        showNotification(kWrongNumber);
    }
}

KtResultString C_SmartcardReader::resetSecret(const SecretReset& kind, const C_Bytelist& input) {
    try {
        // Both resets write this one text.
        requireTransparentMode(" <- reset_signature_pin - ** transparent mode must be true");
        if (!rs_application_active()) throwCheck(0x02, 0x00, 0x00, 0x01);
        // The number and the mode are read from bytes 4 and 5; a number above 5 would wrap into
        // P1 and address another code, or none.
        if (input.size() < 6 || (input[4] > kHighestNumber && input[4] != kNumberFromUser)) {
            throwCheck(0x02, 0x02);
        }
        if (input.compare(0, 4, m_initData.activationID) != 0) {
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        withUserText(kind.selectFailureText, [&] {
            return sendCommandTraced(kind.selectCommandLabel, kind.selectResponseLabel, kind.select,
                                     kind.selectStep);
        });
        const std::uint8_t n = input[4] == kNumberFromUser ? askResettingCodeNumber() : input[4];

        sendCommandTraced("SELECT EF_RCD - ICC Command", "SELECT EF_RCD - ICC Response",
                          kSelectEfRcd, 22);
        const C_Bytelist record = sendCommandTraced(
            "READ EF_RCD - ICC Command", "READ EF_RCD - ICC Response",
            bytes({0x00, 0xB2, static_cast<std::uint8_t>(n + 1), 0x04, 0x00}), 23);
        const std::uint16_t recordMinimum = getMinPinLength(record);
        if (recordMinimum == 0) throwCheck(0x02, 0x0B);

        const bool withNewPin = input[5] == 0;
        C_Bytelist command = {0x00, 0x2C, static_cast<std::uint8_t>(n * 16 + (withNewPin ? 0 : 1)),
                              kind.reference, static_cast<std::uint8_t>(withNewPin ? 0x10 : 0x08)};
        for (int block = 0; block < 2; ++block) {
            command += bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        }

        const bool class3 = isClass3Reader(m_readerName);
        // Each secret's own minimum: the CSA password's for the CSA password.
        const std::uint16_t secretMinimum =
            kind.signaturePin ? m_initData.minSignPwdLength : m_initData.minCSAPwdLength;
        for (unsigned entry = 1;; ++entry) {
            try {
                if (withNewPin) {
                    const unsigned minimum =
                        class3 ? 0 : std::min<std::uint16_t>(recordMinimum, secretMinimum) & 0xFF;
                    PinChangeTexts texts{};
                    setPromptText(texts[0], class3 ? kResettingCodeClass3 : kResettingCode);
                    std::string fresh = kind.signaturePin ? kNewSignature : kNewCsa;
                    if (class3) fresh += kWatchTheDisplay;
                    setPromptText(texts[1], fresh);
                    setPromptText(texts[2], kind.signaturePin ? kRepeatSignature : kRepeatCsa);
                    setPromptText(texts[3], kWholeReset);
                    setPromptText(texts[4],
                                  kind.signaturePin ? kSignaturePinDisplay : kCsaPinDisplay);
                    std::uint8_t step = kStepResetWithNewPin;
                    rs_modifyPin(1, 1, 1, command, minimum, 12, 9, texts, step);
                } else {
                    // What is typed is the resetting code: its prompts, not the PIN's.
                    PinVerifyTexts texts{};
                    setPromptText(texts[0], class3 ? kResettingCodeClass3 : kResettingCode);
                    setPromptText(texts[1], kResettingCodeDisplay);
                    std::uint8_t step = kStepResetCounter;
                    rs_verifyPin(1, 1, 1, secretMinimum & 0xFF, 15, 0x47,
                                 std::span<const std::uint8_t>(command).first(13), texts, step);
                }
                break;
            } catch (C_ReaderException& e) {
                const PinAnswer* a = findPinAnswer(kResetAnswers, e.sw);
                if (!a) throw;
                switch (a->outcome) {
                    case PinOutcome::PassOn:
                        e.text = a->text;
                        throw;
                    case PinOutcome::Timeout:
                    case PinOutcome::Cancel:
                        throwEntryEnded(a->outcome);
                    case PinOutcome::Retry:
                        if (entry == kMostPinEntries) throw;
                        showNotification(a->text);
                        break;
                }
            }
        }
        showNotification(kind.successText);
        return ktSuccess();
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

namespace {

// A command of the caller's: one whole command of the plain or the secure-messaging class.
bool isCallerCommand(const C_Bytelist& c, std::uint8_t ins) {
    return isWholeCommand(c) && (c[0] & ~0x0C) == 0x00 && c[1] == ins;
}

}  // namespace

KtResultString C_SmartcardReader::reset_csa_password(const C_Bytelist& input) {
    C_Bytelist first;
    C_Bytelist second;
    // The second command carries the new password: wiped on every way out.
    struct Wipe {
        C_Bytelist& a;
        C_Bytelist& b;
        ~Wipe() {
            wipe(a);
            wipe(b);
        }
    } wipeCommands{first, second};
    try {
        if (!rs_application_active()) throwCheck(0x02, 0x00, 0x00, 0x01);
        if (input.size() < 8) throwCheck(0x02, 0x02);
        if (input.compare(0, 4, m_initData.activationID) != 0) {
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        const std::size_t l1 = std::size_t{input[4]} << 8 | input[5];
        if (l1 < 4)
            throw C_ReaderException(1, makeErrorCode(0x02, 0x01, 0x03), bytes({0x90, 0x00}));
        if (input.size() < l1 + 8) throwCheck(0x02, 0x02);
        const std::size_t l2 = std::size_t{input[6 + l1]} << 8 | input[7 + l1];
        if (l2 < 4)
            throw C_ReaderException(1, makeErrorCode(0x02, 0x01, 0x05), bytes({0x90, 0x00}));
        if (input.size() != l1 + l2 + 8) throwCheck(0x02, 0x02);
        first = input.substr(6, l1);
        second = input.substr(8 + l1, l2);
        // The library sends them as they stand: they must be the two commands the operation
        // names, RESET RETRY COUNTER of the CSA password (reference 03) and UPDATE RECORD.
        if (!isCallerCommand(first, 0x2C) || first[3] != 0x03 || !isCallerCommand(second, 0xDC)) {
            throwCheck(0x02, 0x02);
        }
        // The consent comes before anything changes on the card.
        confirmOperation("CSA-PIN soll ge\xC3\xA4ndert werden?");
        sendCallerCommandTraced("RESET RETRY COUNTER (CSA Pwd) - ICC Command",
                                "RESET RETRY COUNTER (CSA Pwd) - ICC Response", first, 28);
        showNotification(
            "FBZ der CSA-PIN zur\xC3\xBC"
            "ckgesetzt.");
        sendCallerCommandTraced("UPDATE RECORD (CSA Pwd) - ICC Command",
                                "UPDATE RECORD (CSA Pwd) - ICC Response", second, 29);
        showNotification("Neue CSA-PIN eingetragen.");
        return ktSuccess();
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

}  // namespace zv::bnkseal
