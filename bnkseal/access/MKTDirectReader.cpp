/*
 * Talks to the reader itself, not the card, through SCardControl: firmware version, key query and
 * the signature application with its activation ID and signature counter.
 * rs_init_signature_application obtains the ID, rs_application_active tests it, rs_set_sigcounter
 * sets the counter and rs_fini_signature_application ends the application. For class 3 readers
 * none of these four sends a command: the host makes the ID and keeps it in g_activationID(), with
 * a copy in m_initData to compare. The init, active and fini calls connect and disconnect around
 * their command, while the counter and key calls do not connect and need a connection that is
 * already open.
 */
#include "access/MKTDirectReader.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "reader/CardTrace.h"
#include "reader/SessionServices.h"

namespace zv::bnkseal {
namespace {

namespace pcsc = zv::platform::pcsc;

constexpr const char* kClass = "C_MKTDirectReader";
constexpr std::size_t kTraceSize = 1024;
// 256 data bytes and the status word. keyValue also compares against this size to recognise an
// answer that fills the buffer.
constexpr std::size_t kDirectAnswerSize = 258;

const C_Bytelist kOk = {0x90, 0x00};
// Accepted by rs_fini_signature_application as a good end.
const C_Bytelist kNotActive = {0x69, 0x85};
// The ISO 7816 status for an instruction that is not supported.
const C_Bytelist kNotSupported = {0x6D, 0x00};

void trace(const std::string& text) { getTraceLog().logKT(kClass, text); }

// The trace formats take an unsigned int, but the handle can be wider, so only its low half is
// shown.
unsigned low32(std::uintptr_t v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

// The detail tells the failures apart: 31 for an exchange that failed, 30 for a status word that
// was refused, 32 for a failed key query.
[[noreturn]] void fail(std::uint8_t detail, C_Bytelist sw) {
    throw C_ReaderException(1, makeErrorCode(0x00, detail), std::move(sw));
}

// Callers that index the two bytes rule out a failed or too short exchange first.
C_Bytelist sw(const C_Bytelist& answer) { return rightBytes(answer, 2); }

}  // namespace

// Draws one byte at a time until four are accepted, so each byte has 255 equally likely values.
C_Bytelist hostActivationId() {
    C_Bytelist id;
    while (id.size() < 4) {
        std::uint8_t b = 0;
        // Flags of 0 make the call wait until the kernel's random source is ready. A call
        // interrupted by a signal is repeated; any other failure throws, with no fallback to a
        // weaker source.
        const ssize_t n = getrandom(&b, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) throw std::runtime_error("no random source");
        // Values 0 to FE, evenly: FF is drawn again.
        if (b != 0xFF) id += b;
    }
    return id;
}

// A reader that cannot be connected still gives an object, just without features and firmware
// version. One that connects but lacks the direct channel makes the constructor throw, since
// exchange depends on it.
C_MKTDirectReader::C_MKTDirectReader(std::string readerName) : C_PCSCReader(std::move(readerName)) {
    if (!connectReader()) {
        trace(" <- C_MKTDirectReader() - ** connectReader failed");
        return;
    }
    getFeatures();
    if (m_dwIoctlMKTDirect == 0) {
        trace(" <- C_MKTDirectReader() - ** missing MKT_DIRECT feature");
        // Disconnected by hand before the throw, as the normal path below is not reached.
        disconnectReader();
        throw C_OpenReaderException();
    }
    // Needs the open connection, so it comes before the disconnect. Its failure is only traced and
    // does not stop the construction.
    getFirmwareVersion();
    disconnectReader();
}

// Depends on the reader's name alone, so it can be asked without a connection.
bool C_MKTDirectReader::isClass3() const { return isClass3Reader(m_readerName); }

// One command and its answer. The result tells only whether the transfer worked; the status word
// is left for the caller to check. The connection and the control code must be in place.
C_MKTDirectReader::DirectAnswer C_MKTDirectReader::exchange(const C_Bytelist& command) {
    const pcsc::EntryPoints& fn = pcscCalls();
    std::vector<std::uint8_t> answer(kDirectAnswerSize);
    std::uint32_t returned = 0;
    // The preset error stands if the PC/SC library has no SCardControl, and data then stays empty.
    DirectAnswer a{pcsc::kScardFInternalError, {}};
    if (fn.SCardControl) {
        a.result = fn.SCardControl(m_hCardHandle, m_dwIoctlMKTDirect, command.data(),
                                   static_cast<std::uint32_t>(command.size()), answer.data(),
                                   static_cast<std::uint32_t>(answer.size()), &returned);
    }
    if (a.result == pcsc::kScardSuccess) {
        // The cap keeps the copy inside the buffer whatever count comes back.
        a.data.assign(answer.data(), std::min<std::size_t>(returned, answer.size()));
    }
    return a;
}

std::string C_MKTDirectReader::firmwareVersion() { return std::string(m_firmware.data()); }

// Selects the file, then reads it; the read names no file, so it relies on the select before it.
// Each failure is traced and returns with m_firmware unchanged.
void C_MKTDirectReader::getFirmwareVersion() {
    trace(formatTrace(kTraceSize, " -> getFirmwareVersion (m_hCardHandle = 0x%8.8X)",
                      low32(m_hCardHandle)));
    getFeatures();
    // SELECT with the two-byte file identifier 00 20.
    const DirectAnswer select = exchange(bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x20}));
    if (select.result != pcsc::kScardSuccess || select.data.size() < 2) {
        trace(formatTrace(kTraceSize,
                          " <- getFirmwareVersion - ** error in select file (dwResult = 0x%8.8X, "
                          "dwBytesRet = %d)",
                          static_cast<unsigned>(select.result),
                          static_cast<int>(select.data.size())));
        return;
    }
    if (sw(select.data) != kOk) {
        trace(formatTrace(kTraceSize,
                          " <- getFirmwareVersion - ** error in select file (0x%2.2X%2.2X)",
                          sw(select.data)[0], sw(select.data)[1]));
        return;
    }
    // READ BINARY from offset 0; an Le of 00 asks for up to 256 bytes.
    const DirectAnswer read = exchange(bytes({0x00, 0xB0, 0x00, 0x00, 0x00}));
    // Eight bytes are the least that holds six characters and the status word, and keep the
    // subtraction below from wrapping.
    if (read.result != pcsc::kScardSuccess || read.data.size() < 8) {
        trace(formatTrace(
            kTraceSize,
            " <- getFirmwareVersion - ** error in read record(dwResult = 0x%8.8X, dwBytesRet = %d)",
            static_cast<unsigned>(read.result), static_cast<int>(read.data.size())));
        return;
    }
    if (sw(read.data) != kOk) {
        trace(" <- getFirmwareVersion - ** error (" + toHexTrace(sw(read.data)) + ")");
        return;
    }
    // The six characters before the status word.
    const std::size_t at = read.data.size() - 8;
    // In a 21-byte answer the version is at bytes 13 to 18, with the status word at 19 and 20.
    for (std::size_t i = 0; i < 6; ++i) m_firmware[i] = static_cast<char>(read.data[at + i]);
    m_firmware[6] = '\0';
    trace(formatTrace(kTraceSize, " <- getFirmwareVersion - ok (%s)", m_firmware.data()));
}

// Maps the answer by its length: a bare 90 00 is 255, 64 01 is 254, other status words are 252,
// and a digit comes with a status word, so 35 90 00 is 5. The special values lie far above 9 and
// cannot be mixed up with a digit.
std::uint8_t C_MKTDirectReader::keyValue(const C_Bytelist& answer) {
    const std::size_t n = answer.size();
    if (n == 2) {
        if (answer == kOk) return 255;
        if (answer == bytes({0x64, 0x01})) return 254;
        return 252;
    }
    if (n == 3) {
        // Only a digit with 90 00 counts as a key: a byte that is no digit would otherwise be
        // taken for a confirmation (2F - 30 is FF) or a refusal.
        if (sw(answer) != kOk) return answer[1] == 0x64 && answer[2] == 0x01 ? 254 : 252;
        return answer[0] >= '0' && answer[0] <= '9' ? static_cast<std::uint8_t>(answer[0] - '0')
                                                    : 0;
    }
    if (n == kDirectAnswerSize) return 253;
    return 0;
}

// The plain query has no data object, so the reader gets no text to show; only the dialog on the
// PC has one.
std::uint8_t C_MKTDirectReader::rs_getKeyPadValue(const KeyPromptTexts& texts) {
    return keyPad(kClass, texts, bytes({0x20, 0x16, 0x50, 0x00, 0x00}), false);
}

// Shared with the derived readers: cls only names the trace lines, and command is sent as given.
// Text 0 goes to the dialog on the PC.
std::uint8_t C_MKTDirectReader::keyPad(const char* cls, const KeyPromptTexts& texts,
                                       const C_Bytelist& command, bool confirmOnly) {
    const C_TraceLog log = getTraceLog();
    log.logKT(cls, " -> rs_getKeyPadValue");
    getFeatures();
    g_pinCountdownEnabled = 0;
    g_pinDialogLabel.store("");
    DirectAnswer a;
    {
        // The dialog object exists only during the exchange, which blocks until the reader
        // answers.
        UiThread dialog(pinEntryThreadProc);
        dialog.post(UITHREAD_MSG_SETTEXT, 1, promptText(texts[0]));
        a = exchange(command);
    }
    if (a.failed()) fail(0x32, kOk);
    if (a.data.size() == 2) {
        log.logKT(cls, formatTrace(kTraceSize, "   SW1SW2 = 0x%2.2X%2.2X ", a.data[0], a.data[1]));
    }
    std::uint8_t key = keyValue(a.data);
    // Here a bare 64 01 becomes 252 instead of 254. Three-byte answers keep the value from
    // keyValue.
    if (confirmOnly && a.data.size() == 2) key = a.data == kOk ? 255 : 252;
    log.logKT(cls, formatTrace(kTraceSize, " <- rs_getKeyPadValue (%s, %d)",
                               toHexTrace(bytes({key})).c_str(), static_cast<int>(a.data.size())));
    return key;
}

// A refused status word or a different ID returns false; only a failed exchange throws. A true
// result also updates the signature counter, so this is more than a query.
bool C_MKTDirectReader::rs_application_active() {
    trace(formatTrace(
        kTraceSize, " -> rs_application_active - m_hCardHandle = 0x%x, m_activationID = %s",
        low32(m_hCardHandle), toHexTraceWithoutActivationId(m_initData.activationID).c_str()));
    if (isClass3()) {
        // A later rs_init_signature_application replaces the shared ID, so an object that still
        // holds an older one gets false here.
        if (m_initData.activationID == g_activationID()) {
            m_initData.m_signatureCounter = 0;
            trace(" <- rs_application_active - ok (m_signatureCounter =  0)");
            return true;
        }
        getTraceLog().logKT(
            "C_MKTDirectReader ",
            formatTrace(kTraceSize, "<- rs_application_active - failed m_hCardHandle = 0x%x",
                        low32(m_hCardHandle)));
        return false;
    }
    C_Bytelist command = bytes({0x20, 0x31, 0x00, 0x00, 0x04});
    // Exactly four bytes, to match the Lc of 04 in the header.
    command += m_initData.activationID.substr(0, 4);
    connectReader();
    const DirectAnswer a = exchange(command);
    // Disconnects before the result is checked, so the throw and the early returns leave no
    // connection behind.
    disconnectReader();
    if (a.failed()) {
        trace(formatTrace(kTraceSize,
                          " <- rs_application_active - ** SCardControl returned with = 0x%8.8X",
                          static_cast<unsigned>(a.result)));
        fail(0x31, kOk);
    }
    if (sw(a.data) != kOk) {
        trace(formatTrace(kTraceSize, " <- rs_application_active - failed  (0x%2.2X%2.2X)",
                          sw(a.data)[0], sw(a.data)[1]));
        return false;
    }
    // One counter byte and the status word make three: 05 90 00 sets the counter to 5. A bare 90
    // 00 returns false and leaves the counter alone.
    if (a.data.size() != 3) return false;
    // The mark 1 after the PIN entry on a card without a limit stays.
    if (!(m_initData.m_maxSignatureCounter == 0 && m_initData.m_signatureCounter == 1)) {
        m_initData.m_signatureCounter = a.data[0];
    }
    trace(formatTrace(kTraceSize, " <- rs_application_active - ok (m_signatureCounter =  %d)",
                      m_initData.m_signatureCounter));
    return true;
}

void C_MKTDirectReader::rs_init_signature_application() {
    trace(formatTrace(kTraceSize, " -> rs_init_signature_application (m_hCardHandle = 0x%8.8X)",
                      low32(m_hCardHandle)));
    if (isClass3()) {
        // Made on the host, from the system's random source: nobody may guess the next one.
        g_activationID() = hostActivationId();
        // rs_application_active compares this copy with the shared one, so both must be set
        // together.
        m_initData.activationID = g_activationID();
        trace("EMVOmnix Reader");
    } else {
        connectReader();
        const DirectAnswer a = exchange(bytes({0x20, 0x30, 0x00, 0x00, 0x00}));
        disconnectReader();
        if (a.failed()) fail(0x31, kOk);
        // Four ID bytes and the status word make six. A 90 00 with any other length is refused
        // too.
        if (a.data.size() != 6 || sw(a.data) != kOk) {
            trace(" <- rs_init_signature_application - ** error (" + toHexTrace(sw(a.data)) + ")");
            if (sw(a.data) == kNotSupported) {
                // The serial and converter drivers answer the reader's own commands from a
                // table of their own, without the signature application: say so, not just
                // "system error".
                trace(
                    " <- rs_init_signature_application - ** the reader's driver offers no "
                    "signature application");
                // The same error code as fail below gives, but built here because fail cannot
                // attach a text.
                C_ReaderException e(1, makeErrorCode(0x00, 0x30), sw(a.data));
                e.text = kTextNoReaderApplication;
                throw e;
            }
            fail(0x30, sw(a.data));
        }
        // Stored only after both checks, so a failed start leaves the previous ID in place.
        m_initData.activationID = a.data.substr(0, 4);
    }
    trace(" <- rs_init_signature_application - ok (" +
          toHexTraceWithoutActivationId(m_initData.activationID) + ")");
}

// For class 3 readers the ID must stay: a new shared one would no longer match the copies that
// other objects hold. Other readers are asked for a fresh ID.
void C_MKTDirectReader::rs_init_signature_application2() {
    if (isClass3()) {
        trace(" -> rs_init_signature_application");
        trace("Just return for EMVOmnix Reader");
        trace(" <- rs_init_signature_application");
        return;
    }
    rs_init_signature_application();
}

void C_MKTDirectReader::rs_set_sigcounter() {
    if (isClass3()) {
        trace(" -> rs_set_sigcounter");
        // No reader keeps a counter in this case, so the host's own value is set to the limit
        // directly.
        m_initData.m_signatureCounter = m_initData.m_maxSignatureCounter;
        trace("SetSigCounter to max for EMVOmnix Reader");
        trace(" <- rs_set_sigcounter");
        return;
    }
    trace(formatTrace(kTraceSize, " -> rs_set_sigcounter (%d)", m_initData.m_maxSignatureCounter));
    getFeatures();
    // A limit of 0 means no limit and is sent as 1, while a limit of 10 is sent as 0A.
    // m_signatureCounter is not changed here; rs_application_active reads it back from the reader.
    const std::uint8_t n =
        m_initData.m_maxSignatureCounter == 0 ? 1 : m_initData.m_maxSignatureCounter;
    const DirectAnswer a = exchange(bytes({0x20, 0x32, n, 0x00, 0x00}));
    if (a.failed()) {
        trace(" <- rs_set_sigcounter (exception-1)");
        fail(0x31, kOk);
    }
    if (sw(a.data) != kOk) {
        trace(" <- rs_set_sigcounter (exception-2)");
        fail(0x30, kOk);
    }
    trace(" <- rs_set_sigcounter");
}

void C_MKTDirectReader::rs_fini_signature_application() {
    if (isClass3()) {
        // Only the shared ID is overwritten; the copy in m_initData stays as it was.
        g_activationID() = C_Bytelist(4, 0x00);
        trace(formatTrace(kTraceSize, " -> rs_fini_signature_application (m_hCardHandle = 0x%8.8X)",
                          low32(m_hCardHandle)));
        trace("EMVOmnix Reader");
        trace(" <- rs_fini_signature_application");
        return;
    }
    trace(formatTrace(kTraceSize, " -> rs_fini_signature_application (m_hCardHandle = 0x%8.8X)",
                      low32(m_hCardHandle)));
    connectReader();
    const DirectAnswer a = exchange(bytes({0x20, 0x33, 0x00, 0x00, 0x00}));
    disconnectReader();
    if (a.failed()) {
        trace(formatTrace(
            kTraceSize,
            " <- rs_fini_signature_application - ** error (dwResult = 0x%8.8X, dwBytesRet = %d)",
            static_cast<unsigned>(a.result), static_cast<int>(a.data.size())));
        fail(0x31, kOk);
    }
    // Both 90 00 and 69 85 count as ended, so a reader that reports the application as not active
    // causes no exception. Any other status word is passed on in the exception.
    if (sw(a.data) == kOk) {
        trace(formatTrace(kTraceSize, " <- rs_fini_signature_application - ok (0x%8.8X)", 0u));
    } else if (sw(a.data) == kNotActive) {
        trace(" <- rs_fini_signature_application - ok (0x6985)");
    } else {
        trace(" <- rs_fini_signature_application - ** error (" + toHexTrace(sw(a.data)) + ")");
        fail(0x30, sw(a.data));
    }
}

}  // namespace zv::bnkseal
