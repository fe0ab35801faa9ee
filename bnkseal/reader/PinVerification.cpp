// PIN and password verification, always typed on the reader's keypad: the signature PIN before
// a signature, the CSA password for the session layer, and the state query without data.
#include "reader/CardTrace.h"
#include "reader/PinAnswers.h"
#include "reader/PinTexts.h"
#include "reader/SmartcardReader.h"

namespace zv::bnkseal {
namespace {

// The answers of a keypad verification, in the order they are tried; 63 C0 (no tries left)
// comes before the retries.
constexpr PinAnswer kSignaturePinAnswers[] = {
    {0x63, 0xC0, 0xFF, PinOutcome::PassOn, "PIN falsch, PIN gesperrt."},
    {0x63, 0xC0, 0xF0, PinOutcome::Retry, "PIN falsch.\nBitte Vorgang wiederholen."},
    {0x69, 0x83, 0xFF, PinOutcome::PassOn, "PIN gesperrt."},
    {0x43, 0x21, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x00, 0xFF, PinOutcome::Timeout, nullptr},
    {0x64, 0x01, 0xFF, PinOutcome::Cancel, nullptr},
    {0x64, 0x02, 0xFF, PinOutcome::Retry, "Eingabe nicht korrekt.\nEingabe bitte wiederholen."},
    {0x64, 0x03, 0xFF, PinOutcome::Retry, "Eingegebene PIN zu kurz.\nEingabe bitte wiederholen."},
};
// Same status words and outcomes, in the same order, as the signature PIN's rows; only the texts
// differ. The third byte masks SW2: 63 C2 masked with F0 gives C0 and is a retry, while the exact
// row above it takes 63 C0 alone.
constexpr PinAnswer kCsaPasswordAnswers[] = {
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

// SELECT with P1 00 and no file identifier goes to the master file; P2 0C asks the card for no
// file information in return.
const C_Bytelist kSelectMf = {0x00, 0xA4, 0x00, 0x0C};
// VERIFY of reference 81 with an 8-byte format-2 PIN block the reader fills in.
const C_Bytelist kSignaturePinTemplate = {0x00, 0x20, 0x00, 0x81, 0x08, 0x20, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Just the four header bytes, with reference 03 in P2. The signature template, in contrast, also
// brings the length byte 08 and a prefilled PIN block.
const C_Bytelist kCsaPasswordTemplate = {0x00, 0x20, 0x00, 0x03};
// Copied into a fresh local before each rs_ call, so every attempt starts with step 20 whatever
// the previous call left in the variable.
constexpr std::uint8_t kStepVerify = 20;
// The block holds a control byte and 7 bytes of digits: 14 digits at most.
constexpr unsigned kSignaturePinMaxDigits = 14;
constexpr unsigned kCsaPasswordMaxLength = 8;

// Retry: shows the row's message and returns, unless this was the last entry allowed; otherwise
// throws what the caller gets.
void handlePinAnswer(C_ReaderException& e, bool signaturePin, bool lastEntry) {
    // The bare throw statements below rethrow the exception the caller is handling, so this may
    // only be called from inside a catch block; elsewhere they would end the process.
    const PinAnswer* a = signaturePin ? findPinAnswer(kSignaturePinAnswers, e.sw)
                                      : findPinAnswer(kCsaPasswordAnswers, e.sw);
    if (!a) throw;
    switch (a->outcome) {
        case PinOutcome::PassOn:
            // e refers to the exception in flight, so the text set here travels on with the
            // rethrow.
            e.text = a->text;
            throw;
        case PinOutcome::Retry:
            // After the last entry the card's or reader's own exception goes on unchanged, without
            // the row's message being shown.
            if (lastEntry) throw;
            showNotification(a->text);
            return;
        case PinOutcome::Timeout:
        case PinOutcome::Cancel:
            throwEntryEnded(a->outcome);
    }
}

}  // namespace

// Returns only once the PIN has been accepted. It has no outer catch: a failed SELECT, a blocked
// PIN, an ended entry or the last wrong entry reaches the caller as an exception, whereas
// verify_csa_password turns these into a result string.
void C_SmartcardReader::verify_signature_pin() {
    PinVerifyTexts texts;
    setPromptText(texts[0],
                  "Bitte geben Sie Ihre Signatur-PIN \xC3\xBC"
                  "ber die Tastatur Ihres Kartenlesers ein und dr\xC3\xBC"
                  "cken Sie anschlie\xC3\x9F"
                  "end die Best\xC3\xA4tigungstaste.");
    setPromptText(texts[1], kSignaturePinDisplay);
    for (unsigned entry = 1;; ++entry) {
        // Both SELECTs are repeated for each entry because reference 81 has its top bit set and so
        // names a PIN local to the selected application, which must be current when VERIFY
        // arrives. They stay outside the inner try so that a SELECT failure is not looked up as a
        // PIN answer.
        sendCommandTraced("SELECT MF - ICC Command", "SELECT MF - ICC Response", kSelectMf, 19);
        sendCommandTraced("SELECT DF_SIG - ICC Command", "SELECT DF_SIG - ICC Response",
                          kSelectDfSigApdu, 5);
        std::uint8_t step = kStepVerify;
        try {
            rs_verifyPin(1, 1, 1, m_initData.minSignPwdLength & 0xFF, kSignaturePinMaxDigits, 0x47,
                         kSignaturePinTemplate, texts, step);
        } catch (C_ReaderException& e) {
            // Comes back only for a retry with entries left; at kMostPinEntries it throws, which
            // is what bounds this loop.
            handlePinAnswer(e, true, entry == kMostPinEntries);
            continue;  // from SELECT MF again
        }
        showNotification("Signatur-PIN OK.");
        return;
    }
}

// All checks come before the keypad is used, and each failure, from a check or from the card,
// leaves as a KtResultString through the outer handlers.
KtResultString C_SmartcardReader::verify_csa_password(const C_Bytelist& activationID) {
    try {
        traceKT(" -> verify_csa_password");
        requireTransparentMode(" <- verify_csa_password - ** transparent mode must be true");
        if (!rs_application_active()) {
            traceKT(" <- verify_csa_password - ** session must be active");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        if (activationID != m_initData.activationID) {
            traceKT(" <- verify_csa_password - ** check activation ID");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        PinVerifyTexts texts;
        setPromptText(texts[0],
                      "Bitte geben Sie Ihre CSA-PIN \xC3\xBC"
                      "ber die Tastatur Ihres Kartenleser ein und dr\xC3\xBC"
                      "cken anschlie\xC3\x9F"
                      "end die Best\xC3\xA4tigungstaste.");
        setPromptText(texts[1], kCsaPinDisplay);
        // Nothing is selected between entries, unlike for the signature PIN: reference 03 has its
        // top bit clear, which makes it a global reference, not one local to an application.
        for (unsigned entry = 1;; ++entry) {
            std::uint8_t step = kStepVerify;
            try {
                // The CSA password's own minimum, not the signature PIN's.
                rs_verifyPin(1, 0, 2, m_initData.minCSAPwdLength & 0xFF, kCsaPasswordMaxLength, 0,
                             kCsaPasswordTemplate, texts, step);
                break;
            } catch (C_ReaderException& e) {
                // What this throws skips the inner try and lands in the outer handlers, so the
                // text of a blocked password reaches stdKTExceptionHandling in e.text.
                handlePinAnswer(e, false, entry == kMostPinEntries);
            }
        }
        showNotification("CSA-PIN OK.");
        traceKT(" <- verify_csa_password - ok");
        return ktSuccess();
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

// Answers through result and state. state is written only when the card reports 63 Cx or 63 Dx; on
// any other answer or a failure it keeps the caller's value, so the caller must set it beforehand.
void C_SmartcardReader::verify_without_inputdata(C_Bytelist& result, const C_Bytelist& activationID,
                                                 const C_Bytelist& reference, std::uint8_t& state) {
    try {
        traceKT(" -> verify_without_inputdata");
        if (!rs_application_active()) {
            traceKT(" <- verify_without_inputdata - ** session must be active");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        // One reference byte: anything more would make a VERIFY with data, a secret from the PC.
        if (reference.size() != 1) {
            traceKT(" <- verify_without_inputdata - ** invalid input length");
            throwCheck(0x02, 0x02);
        }
        if (activationID.size() != 4) {
            traceKT(" <- verify_without_inputdata - ** activation ID length");
            throwCheck(0x02, 0x02);
        }
        if (activationID != m_initData.activationID) {
            traceKT(" <- verify_without_inputdata - ** check activation ID");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        // Four bytes and no length field, for example 00 20 00 03 for the CSA password. A VERIFY
        // in this form presents no secret and just asks for the verification state.
        C_Bytelist apdu = {0x00, 0x20, 0x00};
        apdu += reference;
        getTraceLog().logKT("VERIFY - ICC Command", toApduTrace(apdu));
        std::uint8_t step = kStepVerify;
        C_Bytelist answer = rs_verifyWithoutInputdata(apdu, step);
        getTraceLog().logKT("ICC Response", toHexTrace(answer));
        C_Bytelist rest = answer;
        // Cuts the status word off the end. A refusal laid out as by makeErrorCode, say 00 01 01
        // 14 63 C3, leaves 00 01 01 14 in rest (class 01, step 20, which is 14 in hex) and 63 C3
        // in sw.
        const C_Bytelist sw = splitTail(rest, 2);
        result = answer;
        if (rest == bytes({0x00, 0x01, 0x01, 0x14}) || rest == bytes({0x00, 0x01, 0x01, 0x19})) {
            if (sw.size() == 2 && sw[0] == 0x63 && (sw[1] & 0xF0) == 0xC0) {
                traceKT(" state->FF");
                state = 0xFF;
                // For these two answers the error code is replaced by 00 00, since the card's
                // status is the information asked for and not a failure. Everything else keeps the
                // full answer assigned above.
                result = bytes({0x00, 0x00});
            } else if (sw.size() == 2 && sw[0] == 0x63 && (sw[1] & 0xF0) == 0xD0) {
                traceKT(" state->00");
                state = 0x00;
                result = bytes({0x00, 0x00});
            }
        }
    } catch (const C_ReaderException& e) {
        traceKT(" <- verify_without_inputdata - ** C_ReaderException");
        result = stdKTExceptionHandling(e, true);
    } catch (...) {
        traceKT(" <- verify_without_inputdata ** ERROR OCCURRED");
        result = systemErrorHandling();
    }
}

}  // namespace zv::bnkseal
