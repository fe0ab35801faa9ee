/*
 * Runs an export from entry line to exit line around a body the caller supplies. exportCall builds
 * one ExportCall on the stack, writes the entry line, runs the preparation, checks the error
 * buffer, looks up the session and hands both to the body. The body ends through one of
 * ExportCall's methods, which first store the error bytes and length in the caller's buffers and
 * then trace that same length. The free functions below serve the bodies with argument checks and
 * copy-out.
 */
#include "api/ExportFrame.h"

#include <algorithm>
#include <cstring>

#include "reader/SessionServices.h"
#include "reader/TraceLog.h"

namespace zv::bnkseal::api {
namespace {

constexpr const char* kExportClass = "BNKSEAL_API";
constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kMostErrorBytes = 6;

}  // namespace

// The rule is held by reference, so it must outlive this object; a temporary row passed to
// exportCall does, as it lasts until that call returns.
ExportCall::ExportCall(const ExportRule& rule, std::uint32_t* lengthScec, unsigned char* scec)
    : m_rule(rule), m_lengthScec(lengthScec), m_scec(scec) {}

void ExportCall::trace(const std::string& text) const { g_traceLog().logAPI(kExportClass, text); }

std::uint32_t ExportCall::errorLength() const { return m_lengthScec ? *m_lengthScec : 0; }

// The limit bounds only the bytes copied, while the length word gets the full size. With 00 06 and
// a limit of 1, one byte is copied and the length becomes 2.
void ExportCall::copyError(const C_Bytelist& scec, std::size_t most) {
    if (!m_lengthScec || !m_scec) return;
    const std::size_t n = std::min(scec.size(), most);
    if (n > 0) std::memcpy(m_scec, scec.data(), n);
    *m_lengthScec = static_cast<std::uint32_t>(scec.size());
}

int ExportCall::exitWith(int code, const std::string& line) {
    trace(line);
    g_traceLog().writeSeparator();
    return code;
}

int ExportCall::exit(int code, const C_Bytelist& scec, ExitForm form, const std::string& extra) {
    const char* arrow = form == ExitForm::Success ? "<- " : "<-";
    // errorLength() reads the caller's word again, so copyError must run before this for the line
    // to show the new length.
    return exitWith(code, formatTrace(kTraceSize, "%s%s (%d, %d, %s%s)", arrow, m_rule.name, code,
                                      static_cast<int>(errorLength()), toHexTrace(scec).c_str(),
                                      extra.c_str()));
}

int ExportCall::finish(const C_BnkSealResult& result, const std::string& extra) {
    // Cut before copyError, which stores the size it is given: 8 error bytes are reported as 6,
    // matching what is copied and traced.
    const C_Bytelist scec = result.scec.substr(0, kMostErrorBytes);
    copyError(scec, kMostErrorBytes);
    return exit(result.code, scec, m_rule.form, extra);
}

int ExportCall::finishRefusal(const C_BnkSealResult& result) {
    const C_Bytelist scec = result.scec.substr(0, kMostErrorBytes);
    copyError(scec, kMostErrorBytes);
    return exit(result.code, scec, ExitForm::Refusal);
}

int ExportCall::refuseNoSession() {
    const C_Bytelist scec = bytes({0x00, 0x06});
    copyError(scec, errorLength());
    return exit(3, scec, handleRefusalForm());
}

int ExportCall::refuseNotOpen() {
    const C_Bytelist scec = bytes({0x01});
    copyError(scec, errorLength());
    return exit(1, scec, handleRefusalForm());
}

ExitForm ExportCall::handleRefusalForm() const {
    return m_rule.handleRefusalsInSuccessForm ? ExitForm::Success : ExitForm::Refusal;
}

int ExportCall::refuseQuietly(const C_BnkSealResult& result) {
    copyError(result.scec.substr(0, kMostErrorBytes), kMostErrorBytes);
    return result.code;
}

int ExportCall::refuseTooSmall(std::uint32_t* lengthWord, std::size_t needed) {
    if (lengthWord) *lengthWord = static_cast<std::uint32_t>(needed);
    return finishRefusal(C_BnkSealResult(3, bytes({0x00, 0x01})));
}

int ExportCall::refuseInput() { return finishRefusal(C_BnkSealResult(3, bytes({0x00, 0x02}))); }

int exportCall(const ExportRule& rule, int handle, std::uint32_t* lengthScec, unsigned char* scec,
               const ExportBody& body, const ExportPrepare& prepare) noexcept {
    try {
        ExportCall call(rule, lengthScec, scec);
        try {
            if (rule.separatorFirst) g_traceLog().writeSeparator();
            call.trace(std::string("-> ") + rule.name);
            // Runs ahead of the error buffer check and the lookup, so its effects remain even when
            // the call is then refused.
            if (prepare) prepare(call);
            // Without its error buffer a call could report nothing of what it did.
            if (!lengthScec || !scec) return call.refuseInput();
            // Declared outside the branches so that it lives until the body has returned, since
            // the body gets only the raw pointer.
            SessionPtr session;
            if (rule.lookup == Lookup::CardHandle) {
                session = C_BnkSeal::getBnkSealByCardHandle(handle);
                if (!session) return call.refuseNoSession();
                if (rule.needsOpenReader && !session->isOpen()) return call.refuseNotOpen();
            } else if (rule.lookup == Lookup::CtHandle) {
                session = C_BnkSeal::getBnkSealByCtHandle(handle);
            }
            return body(call, session.get());
        } catch (...) {
            // This may throw as well, for instance while building the exit line; the outer handler
            // then catches it.
            return call.finish(C_BnkSealResult(3, bytes({0x03, 0x01})));
        }
    } catch (...) {
        // Even the trace failed (no memory): the result alone.
        return 3;
    }
}

bool validInput(int length, const void* bytes) { return length >= 0 && (length == 0 || bytes); }

C_Bytelist inputBytes(int length, const unsigned char* bytes) {
    if (length <= 0 || !bytes) return {};
    return C_Bytelist(bytes, static_cast<std::size_t>(length));
}

void copyFixed(void* field, std::size_t size, const C_Bytelist& value) {
    if (!field) return;
    // Clears what a short value leaves over: 3 bytes in a field of 8 are followed by five zeros. A
    // value of 8 or more leaves no terminating zero.
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), std::min(size, value.size()));
}

void copyFixed(void* field, std::size_t size, const std::string& value) {
    copyFixed(field, size, C_Bytelist(value.begin(), value.end()));
}

bool copyVariable(std::uint32_t* length, unsigned char* buffer, const C_Bytelist& value) {
    if (!length) return false;
    // A null buffer with a value to deliver counts as too small whatever the capacity, so a caller
    // can ask for the length that way. An empty value succeeds even without a buffer.
    if (value.size() > *length || (!buffer && !value.empty())) {
        *length = static_cast<std::uint32_t>(value.size());
        return false;
    }
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    *length = static_cast<std::uint32_t>(value.size());
    return true;
}

// Shows all the error bytes, without the cut to six that finish makes.
std::string resultText(const C_BnkSealResult& result) {
    return std::to_string(result.code) + " , " + toHexTrace(result.scec);
}

}  // namespace zv::bnkseal::api
