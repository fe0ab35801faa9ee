// The frame every card operation follows: response checking, the two converters of failures
// into results, and the small operations of the frame itself.
#include "reader/CardTrace.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"
#include "reader/Timeout.h"
#include "zv/platform/clock.h"
#include "zv/platform/msgbox.h"

namespace zv::bnkseal {
namespace {

// In trace form n bytes take 2 + 3n characters: 256 data bytes and a status word make 776, which
// leaves room for the words around them.
constexpr std::size_t kCheckTraceSize = 1024;
constexpr std::size_t kHandlingTraceSize = 128;
constexpr std::size_t kNotificationTextSize = 256;
constexpr auto kConfirmPause = std::chrono::milliseconds(500);
constexpr int kConfirmTimeout = 20000;
// A reader that never answers with a key (a broken one answering something else at once, for
// ever) would hold the operation for ever: after this long it counts as refused.
constexpr unsigned kLongestConfirmationSeconds = 300;

// The status word of success. It also stands in exceptions raised without a refusal by the card,
// where there is no other status word to report.
const C_Bytelist kOk = {0x90, 0x00};

}  // namespace

// Works from the total length n and the byte after the four-byte header. Four bytes are a bare
// header, five add a Le. A non-zero c[4] is a short Lc, with an optional Le byte: 00 A4 04 0C 06
// and six data bytes make 11 = 5 + 6. A zero c[4] opens the extended form.
bool isWholeCommand(const C_Bytelist& c) {
    const std::size_t n = c.size();
    if (n == 4 || n == 5) return true;
    if (n < 5) return false;
    if (c[4] != 0) return n == 5u + c[4] || n == 6u + c[4];
    // Six bytes with a zero c[4] fit no form: an extended length needs two more bytes after the
    // zero. Seven are the header, the zero and an extended Le.
    if (n < 7) return false;
    if (n == 7) return true;
    // Extended Lc, high byte first: 01 00 means 256 data bytes, so n is 263, or 265 with a
    // two-byte Le. A zero Lc is refused, since a body without data would have been one of the
    // shorter forms.
    const std::size_t lc = (std::size_t{c[5]} << 8) | c[6];
    return lc != 0 && (n == 7 + lc || n == 9 + lc);
}

void throwCheck(std::uint8_t cls, std::uint8_t detail, std::uint8_t sw1, std::uint8_t sw2) {
    throw C_ReaderException(0, makeErrorCode(cls, detail, sw1, sw2), kOk);
}

// The text set here matters later: stdKTExceptionHandling recognises it and leaves out its second
// line, which would say the same again.
void throwUserAbort() {
    C_ReaderException e(0, makeErrorCode(0x02, 0x09), kOk);
    e.text = kTextAborted;
    throw e;
}

// Cuts the status word off a good answer and returns the data. Any other status throws, with the
// data before it kept in the exception, unless verifyWithoutInputdata is set: then the error code
// itself is the return value. Such a caller expects a refusal, for instance 63 C3 to learn the
// remaining tries, and must tell a code from data itself.
C_Bytelist C_SmartcardReader::checkResponse(const C_Bytelist& r, std::uint8_t& step,
                                            bool verifyWithoutInputdata) {
    traceKT(formatTrace(kCheckTraceSize, " -> checkResponse (%s)", toHexTrace(r).c_str()));
    // Without two bytes there is no status word to read. This throws even with
    // verifyWithoutInputdata set, and the code has class 00 where a refusal by the card has class
    // 01.
    if (r.size() < 2) {
        traceKT(" <- checkResponse - ** exception");
        throw C_ReaderException(1, makeErrorCode(0x00, step), kOk);
    }
    const C_Bytelist sw = rightBytes(r, 2);
    if (sw == kOk) {
        traceKT(" <- checkResponse - ok");
        return r.substr(0, r.size() - 2);
    }
    const C_Bytelist code = makeErrorCode(0x01, step, sw[0], sw[1]);
    if (verifyWithoutInputdata) {
        traceKT(formatTrace(kCheckTraceSize,
                            " <- checkResponse - return for bVerifyWithoutInputdata (%s)",
                            toHexTrace(sw).c_str()));
        return code;
    }
    traceKT(formatTrace(kCheckTraceSize, " <- checkResponse - ** exception (%s)",
                        toHexTrace(sw).c_str()));
    C_ReaderException e(1, code, sw);
    e.responseData = r.substr(0, r.size() - 2);
    throw e;
}

// Turns an exception into the failure result the operations return, and tells the user if show is
// set. The first line is the exception's text or the system error; the second says that the
// operation was aborted, or asks to repeat it when the text names a wrong PIN or PIN length. The
// comparisons are by exact wording, so a changed text at the throwing place loses its second line
// here.
KtResultString C_SmartcardReader::stdKTExceptionHandling(const C_ReaderException& e, bool show) {
    traceKT(formatTrace(kHandlingTraceSize, " -> stdKTExceptionHandling (%s, %s, %d)",
                        e.text.c_str(), toHexTrace(e.sw).c_str(), show ? 1 : 0));
    const std::string first = e.text.empty() ? kTextSystemError : e.text;
    std::string second = kTextAborted;
    if (first == kTextAborted) {
        second.clear();
    } else if (first == "Altes PIN hat falsche L\xC3\xA4nge." ||
               first == "Neues PIN hat falsche L\xC3\xA4nge." || first == "Altes CSA-PIN falsch.") {
        second = kTextRepeat;
    }
    if (show) {
        showNotification(
            formatTrace(kNotificationTextSize, "%s\n%s", first.c_str(), second.c_str()));
    }
    // A reader exception without an error code would read as success: it is a system error.
    const C_Bytelist code = e.scec.empty() ? makeErrorCode(0x02, 0x00) : e.scec;
    const KtResultString result = ktFailure(code);
    traceKT(formatTrace(kHandlingTraceSize, " <- stdKTExceptionHandling (%s)",
                        toHexTrace(result).c_str()));
    return result;
}

// Counterpart for exceptions that are not a C_ReaderException: nothing is known about them, so the
// text is fixed and the code is 02 00, the same as for a reader exception without a code.
KtResultString C_SmartcardReader::systemErrorHandling() {
    zv::platform::messageBox(std::string(kTextSystemError) + "\n" + kTextAborted + "\n", "",
                             zv::platform::MessageIcon::None);
    return ktFailure(makeErrorCode(0x02, 0x00));
}

bool C_SmartcardReader::postUiThreadMessage(UiThread& thread, std::uint32_t message,
                                            std::uintptr_t wParam, std::string_view text) {
    return thread.post(message, wParam, text);
}

C_Bytelist C_SmartcardReader::sendCommandTraced(const char* commandLabel, const char* responseLabel,
                                                const C_Bytelist& apdu, std::uint8_t step) {
    // Traced before sending, so the command is in the log even when the sending throws and no
    // response line follows.
    getTraceLog().logKT(commandLabel, toApduTrace(apdu));
    C_Bytelist response = rs_sendCommand(apdu, step);
    getTraceLog().logKT(responseLabel, toHexTrace(response));
    return response;
}

C_Bytelist C_SmartcardReader::sendCallerCommandTraced(const char* commandLabel,
                                                      const char* responseLabel,
                                                      const C_Bytelist& apdu, std::uint8_t step) {
    getTraceLog().logKT(commandLabel, toSecretApduTrace(apdu));
    m_callerCommand = true;
    // The destructor takes the mark back on every way out, including an exception from
    // rs_sendCommand; a mark left standing would make the next command count as the caller's.
    struct Mark {
        bool& flag;
        ~Mark() { flag = false; }
    } mark{m_callerCommand};
    C_Bytelist response = rs_sendCommand(apdu, step);
    getTraceLog().logKT(responseLabel, toHexTrace(response));
    return response;
}

void C_SmartcardReader::requireTransparentMode(const char* traceText) const {
    // A search for the substring in capitals: "TRUE" passes, "true" does not.
    if (m_transparentMode.find("TRUE") != std::string::npos) return;
    traceKT(traceText);
    throwCheck(0x02, 0x00, 0x00, 0x01);
}

KtResultString C_SmartcardReader::transparent_cmd(const C_Bytelist& apdu, int checkActive) {
    try {
        getTraceLog().logKT("C_SmartcardReader - transparent_cmd", toApduTrace(apdu));
        const C_Bytelist response = rs_sendTranspCommand(apdu, checkActive);
        // The answer of PSO DECIPHER is the plaintext: never in the trace.
        const bool deciphered =
            apdu.size() >= 4 && apdu[1] == 0x2A && apdu[2] == 0x80 && apdu[3] == 0x86;
        getTraceLog().logKT("C_SmartcardReader - transparent_cmd Response",
                            deciphered ? toSecretAnswerTrace(response) : toHexTrace(response));
        return ktSuccess(response);
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

KtResultString C_SmartcardReader::card_available() {
    // A false answer becomes an ordinary failure of class 05; no exception is raised for it and no
    // message shown.
    return rs_checkCard() ? ktSuccess() : ktFailure(makeErrorCode(0x05, 0x00));
}

void C_SmartcardReader::fini_signature_application() {
    traceKT(" -> fini_signature_application");
    rs_fini_signature_application();
    traceKT(" <- fini_signature_application");
}

// The checks go from state to length to value, and each throws into the handler below, so a
// refused call also shows its message and returns a failure result. The card is not reset until
// all three have passed.
KtResultString C_SmartcardReader::reset_card(const C_Bytelist& activationID) {
    try {
        traceKT(" -> reset_card");
        if (!rs_application_active()) {
            traceKT(" <- reset_card - ** session must be active");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        // Tested before the comparison, so an empty ID cannot match a stored one that is still
        // empty.
        if (activationID.size() < 4) {
            traceKT(" <- reset_card - ** invalid input length");
            throwCheck(0x02, 0x02);
        }
        if (activationID != m_initData.activationID) {
            traceKT(" <- reset_card - ** check activation ID");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        rs_reset_card();
        // Follows the reset, so the count stays as it was if rs_reset_card throws.
        m_initData.m_signatureCounter = 0;
        traceKT(" <- reset_card");
        return ktSuccess();
    } catch (const C_ReaderException& e) {
        traceKT(" <- reset_card - ** C_ReaderException");
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

// Returns when the user agrees and throws the user abort otherwise. One branch asks in a dialog on
// the PC, the other at the reader's keys, where 255 confirms, 252 to 254 abort, and other values
// ask again.
void C_SmartcardReader::confirmOperation(std::string_view question) {
    if (isClass3Reader(m_readerName)) {
        C_ConfirmDlg dlg;
        dlg.text = std::string(question) + "\nBitte best\xC3\xA4tigen.";
        dlg.timeout = kConfirmTimeout;
        if (dlg.DoModal() != IDOK) {
            g_traceLog().logAPI(kReaderClassText, " Vorgang abgebrochen. - ** userabort");
            throwUserAbort();
        }
        return;
    }
    KeyPromptTexts texts;
    setPromptText(texts[0], std::string(question) +
                                "\nVorgang bitte am Kartenleser mit der gr\xC3\xBCnen Taste "
                                "best\xC3\xA4tigen.");
    setPromptText(texts[1], "Bitte best\xC3\xA4tigen: ");
    C_Timeout longest;
    longest.start(kLongestConfirmationSeconds);
    for (;;) {
        // Looked at between two key queries, so it does not interrupt a query that is waiting.
        // With the pause of 500 ms, a reader that answers at once is asked about 600 times in the
        // 300 seconds.
        if (longest.expired()) throwUserAbort();
        const std::uint8_t key = rs_getKeyPadValue(texts);
        if (key >= 252 && key <= 254) throwUserAbort();
        zv::platform::currentClock().sleepFor(kConfirmPause);
        if (key == 255) return;
    }
}

}  // namespace zv::bnkseal
