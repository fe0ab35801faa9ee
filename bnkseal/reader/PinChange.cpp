// PIN and password changes: the secret is typed on the reader's keypad and never reaches the
// PC, except the old alphanumeric CSA password, which the user typed in a PC dialog and which
// travels inside the command. The reader class completes the CHANGE REFERENCE DATA template.
#include <algorithm>

#include "reader/CardTrace.h"
#include "reader/PinAnswers.h"
#include "reader/PinTexts.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"

namespace zv::bnkseal {
namespace {

constexpr std::uint8_t kStepChange = 21;
// On display readers the reader shows its own bounds; the operation asks for at least this.
constexpr unsigned kDisplayReaderMinimum = 5;
// The LumiVEX row below may take a new attempt this often, whatever the card answers.
constexpr unsigned kMostShortPinRetries = 3;
constexpr std::size_t kOldPasswordMax = 8;

const C_Bytelist kAskAgain = {0x0F, 0x0F, 0x0F};

// The entry errors of a change in the order they are tried; the signature PIN's change tests
// two rows of its own before 64 03 (changeSignaturePinRows).
constexpr PinAnswer kCsaChangeAnswers[] = {
    {0x63, 0xC0, 0xFF, PinOutcome::PassOn, "CSA-PIN falsch, CSA-PIN gesperrt."},
    {0x63, 0xC0, 0xF0, PinOutcome::Retry, "CSA-PIN falsch.\nBitte Vorgang wiederholen."},
    {0x69, 0x83, 0xFF, PinOutcome::PassOn, "CSA-PIN gesperrt."},
    {0x43, 0x21, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x00, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x01, 0xFF, PinOutcome::Cancel, nullptr},
    {0x64, 0x02, 0xFF, PinOutcome::Retry, "Eingabe nicht korrekt.\nEingabe bitte wiederholen."},
    {0x64, 0x03, 0xFF, PinOutcome::Retry,
     "PIN hat falsche L\xC3\xA4nge.\nEingabe bitte wiederholen."},
};
constexpr PinAnswer kSignaturePinChangeAnswers[] = {
    {0x63, 0xC0, 0xFF, PinOutcome::PassOn, "Alte Signatur-PIN falsch - PIN gesperrt."},
    {0x63, 0xC0, 0xF0, PinOutcome::Retry, "Alte Signatur-PIN falsch.\nBitte Vorgang wiederholen."},
    {0x69, 0x83, 0xFF, PinOutcome::PassOn, "Alte Signatur-PIN bereits gesperrt."},
    {0x43, 0x21, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x00, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x01, 0xFF, PinOutcome::Cancel, nullptr},
    {0x64, 0x02, 0xFF, PinOutcome::Retry, "Eingabe nicht korrekt.\nEingabe bitte wiederholen."},
};
constexpr PinAnswer kNewSignaturePinTooShort = {
    0x64, 0x03, 0xFF, PinOutcome::Retry,
    "Eingegebene neue Signatur-PIN zu kurz.\nEingabe bitte wiederholen."};
constexpr const char* kSignaturePinTooShort =
    "Eingegebene Signatur-PIN zu kurz.\nEingabe bitte wiederholen.";

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool isSw(const C_Bytelist& sw, std::uint8_t sw1, std::uint8_t sw2) {
    return sw.size() == 2 && sw[0] == sw1 && sw[1] == sw2;
}

void setTexts(PinChangeTexts& t, std::initializer_list<std::string_view> texts) {
    t = {};
    std::size_t i = 0;
    for (std::string_view text : texts) setPromptText(t[i++], text);
}

}  // namespace

// What tells the three changes apart.
struct SecretChange {
    bool signaturePin;
    bool alphanumeric;  // the old password comes in the input; a wrong one is asked again
    unsigned pinPosition;
    unsigned pinFormat;
    unsigned maxLength;
    const char* successText;
};

namespace {

const char* const kOldCsa =
    "Bitte geben Sie Ihre alte CSA - PIN \xC3\xBC"
    "ber die Tastatur Ihres Kartenlesers ein und dr\xC3\xBC"
    "cken Sie anschlie\xC3\x9F"
    "end die Best\xC3\xA4tigungstaste.";
const char* const kOldSignature =
    "Bitte geben Sie Ihre alte Signatur - PIN \xC3\xBC"
    "ber die Tastatur Ihres Kartenlesers ein und dr\xC3\xBC"
    "cken Sie anschlie\xC3\x9F"
    "end die Best\xC3\xA4tigungstaste.";
const char* const kWholeCsa =
    "Bitte geben Sie 1x Ihre alte CSA - PIN \xC3\xBC"
    "ber die Tastatur Ihres Kartenlesers ein\nund anschlie\xC3\x9F"
    "end 2x die neue CSA-PIN.\nDr\xC3\xBC"
    "cken Sie bitte jeweils die Best\xC3\xA4tigungstaste.";
const char* const kWholeAlphanumeric =
    "Bitte geben Sie aus Sicherheitsgr\xC3\xBCnden 3x Ihre neue CSA-PIN. \xC3\xBC"
    "ber die Tastatur Ihres Kartenlesers ein und Dr\xC3\xBC"
    "cken Sie bitte jeweils die Best\xC3\xA4tigungstaste.";
const char* const kWholeSignature =
    "Bitte geben Sie 1x Ihre alte Signatur - PIN \xC3\xBC"
    "ber die Tastatur Ihres Kartenlesers ein\nund anschlie\xC3\x9F"
    "end 2x die neue Signatur-PIN.\nDr\xC3\xBC"
    "cken Sie bitte jeweils die Best\xC3\xA4tigungstaste.";

// CHANGE REFERENCE DATA of the signature PIN: two format-2 blocks the reader fills in.
const C_Bytelist kSignaturePinChange = {0x00, 0x24, 0x00, 0x81, 0x10, 0x20, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const C_Bytelist kCsaPasswordChange = {0x00, 0x24, 0x00, 0x03, 0x00};

const SecretChange kChangeCsa{false, false, 0, 2, 8, "CSA-PIN ge\xC3\xA4ndert."};
const SecretChange kChangeAlphanum{false, true, 0, 2, 8, "CSA-PIN ge\xC3\xA4ndert."};
const SecretChange kChangeSignaturePin{true, false, 1, 1, 12, "Signatur-PIN ge\xC3\xA4ndert."};

}  // namespace

KtResultString C_SmartcardReader::change_csa_password(const C_Bytelist& input) {
    return changeSecret(kChangeCsa, input);
}

KtResultString C_SmartcardReader::change_alphanum_csa_password(const C_Bytelist& input) {
    return changeSecret(kChangeAlphanum, input);
}

KtResultString C_SmartcardReader::change_signature_pin(const C_Bytelist& input) {
    return changeSecret(kChangeSignaturePin, input);
}

KtResultString C_SmartcardReader::changeSecret(const SecretChange& kind, const C_Bytelist& input) {
    // The template of the alphanumeric change holds the old password typed on the PC: it is
    // wiped on every way out.
    C_Bytelist command;
    struct Wipe {
        C_Bytelist& bytes;
        ~Wipe() { wipe(bytes); }
    } wipeCommand{command};
    try {
        // All three changes write this one text.
        requireTransparentMode(" <- change_csa_password - ** transparent mode must be true");
        if (!rs_application_active()) throwCheck(0x02, 0x00, 0x00, 0x01);
        if (kind.signaturePin && input.size() != 4) throwCheck(0x02, 0x02);
        // The alphanumeric change reads the old password from byte 5 on: a shorter input, or
        // an old password longer than its field, would not be the command the user meant.
        if (kind.alphanumeric && (input.size() < 5 || input.size() - 5 > kOldPasswordMax)) {
            throwCheck(0x02, 0x02);
        }
        if (input.size() < 4 || input.compare(0, 4, m_initData.activationID) != 0) {
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }

        unsigned newPinOffset = 0;
        if (kind.signaturePin) {
            withUserText(kTextNoSignatureApplication, [&] {
                return sendCommandTraced("SELECT DF_SIG - ICC Command",
                                         "SELECT DF_SIG - ICC Response", kSelectDfSigApdu, 5);
            });
            command = kSignaturePinChange;
            newPinOffset = 9;
        } else if (kind.alphanumeric) {
            confirmOperation("CSA-PIN soll ge\xC3\xA4ndert werden?");
            command.reserve(kCsaPasswordChange.size() + kOldPasswordMax);
            command = kCsaPasswordChange;
            command.append(input, 5, std::string::npos);
            newPinOffset = static_cast<unsigned>(input.size() - 5);
            command.append(kOldPasswordMax - newPinOffset, 0xFF);
        } else {
            command = kCsaPasswordChange;
        }

        const bool display = isDisplayReader(m_readerName);
        // The card's minimum; a display reader asks for 5, on this call only, so that the
        // stored card data stay as the card gave them.
        const unsigned minimum =
            display
                ? kDisplayReaderMinimum
                : ((kind.signaturePin ? m_initData.minSignPwdLength : m_initData.minCSAPwdLength) &
                   0xFF);
        const std::string first = std::string(kind.signaturePin ? kOldSignature : kOldCsa) +
                                  (display ? kWatchTheDisplay : "");
        PinChangeTexts texts;
        if (kind.signaturePin) {
            setTexts(texts, {first, kNewSignature, kRepeatSignature, kWholeSignature,
                             kSignaturePinDisplay});
        } else {
            setTexts(texts, {first, kNewCsa, kRepeatCsa,
                             kind.alphanumeric ? kWholeAlphanumeric : kWholeCsa, kCsaPinDisplay});
        }

        const std::span<const PinAnswer> rows =
            kind.signaturePin ? std::span<const PinAnswer>(kSignaturePinChangeAnswers)
                              : std::span<const PinAnswer>(kCsaChangeAnswers);
        unsigned shortRetries = 0;
        for (unsigned entry = 1;; ++entry) {
            std::uint8_t step = kStepChange;
            try {
                if (kind.alphanumeric) {
                    rs_modifyPinAlphanum(1, kind.pinPosition, kind.pinFormat, command, minimum,
                                         kind.maxLength, newPinOffset, texts, step);
                } else {
                    rs_modifyPin(1, kind.pinPosition, kind.pinFormat, command, minimum,
                                 kind.maxLength, newPinOffset, texts, step);
                }
                break;
            } catch (C_ReaderException& e) {
                getTraceLog().logKT("** modify Exception", toHexTrace(e.sw));
                const bool lastEntry = entry == kMostPinEntries;
                const PinAnswer* a = findPinAnswer(rows, e.sw);
                if (!a && kind.signaturePin) {
                    // A short new PIN, as class-3 readers and the LumiVEX report it: the LumiVEX
                    // passes on the card's 6A 80 too. A failed exchange with the reader there
                    // is a cancel.
                    const bool lumivex = contains(m_readerName, "LumiVEX Reader III");
                    const bool tooShort =
                        isSw(e.sw, 0x64, 0x03) || (lumivex && isSw(e.sw, 0x6A, 0x80));
                    const bool failedExchange = e.scec == makeErrorCode(0x00, kStepChange);
                    if ((isSw(e.sw, 0x64, 0x03) && contains(m_readerName, "Class 3")) ||
                        (lumivex && (tooShort || failedExchange))) {
                        if (failedExchange) throwEntryEnded(PinOutcome::Cancel);
                        if (lastEntry || ++shortRetries > kMostShortPinRetries) throw;
                        showNotification(kSignaturePinTooShort);
                        continue;
                    }
                    if (isSw(e.sw, 0x64, 0x03)) a = &kNewSignaturePinTooShort;
                }
                if (!a) throw;
                switch (a->outcome) {
                    case PinOutcome::PassOn:
                        e.text = a->text;
                        throw;
                    case PinOutcome::Timeout:
                    case PinOutcome::Cancel:
                        throwEntryEnded(a->outcome);
                    case PinOutcome::Retry:
                        if (lastEntry) throw;
                        showNotification(a->text);
                        // A wrong old password goes back to the PC, where it was typed.
                        if (kind.alphanumeric) return kAskAgain;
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

}  // namespace zv::bnkseal
