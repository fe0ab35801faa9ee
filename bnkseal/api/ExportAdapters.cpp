/*
 * Carries arguments between the raw pointers of the exported C functions and the values a session
 * works with. The session() methods hand out a reference to the adapter's own value, before()
 * checks an argument against the session, and after() writes results back to the caller's memory.
 * An empty Early lets the call go on; otherwise it carries the refusal made through ExportCall.
 */
#include "api/ExportAdapters.h"

#include <algorithm>

#include "reader/SessionServices.h"

namespace zv::bnkseal::api {
namespace {

constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kDisplaySize = 8;
constexpr std::size_t kRandomSize = 8;
constexpr std::size_t kLongestCryptogram = 254;
constexpr std::size_t kResponseSize = sizeof(BnkSealResponse::data);

const C_BnkSealResult kTooSmall(3, bytes({0x00, 0x01}));

// From the first zero byte of the 8 on, blanks.
void blankFromFirstZero(unsigned char* field) {
    unsigned char* end = field + kDisplaySize;
    // The bytes 41 42 00 43 and so on become "AB" and six blanks, so what follows the zero is lost
    // too. Without a zero nothing changes.
    std::fill(std::find(field, end, 0), end, ' ');
}

}  // namespace

void TracedLowBytesArg::prepare(ExportCall& call) {
    (void)call;
    for (const auto& [name, value] : values) {
        g_traceLog().logAPI(std::string("BNKSEAL_API in ") + name,
                            toHexTrace(C_Bytelist(1, static_cast<std::uint8_t>(value & 0xFF))));
    }
}

std::tuple<C_Bytelist&> DisplayInArg::session() {
    unsigned char copy[kDisplaySize];
    // Blanking works on a copy, so the caller's field stays as it was. Eight bytes are read even
    // for a shorter text.
    std::memcpy(copy, field, kDisplaySize);
    blankFromFirstZero(copy);
    value.assign(copy, kDisplaySize);
    return {value};
}

Early CryptogramArg::before(ExportCall& call, C_BnkSeal* session) {
    // Both limits count: 256 bytes are refused even if the session's modulus is that long.
    if (length != session->modLengthSKCHKE() || length > kLongestCryptogram) {
        return call.refuseInput();
    }
    return {};
}

Early CryptogramArg::after(ExportCall&, const C_BnkSealResult& result) {
    g_traceLog().logAPI("C_BNKSEAL DECRYPT - result", resultText(result));
    return {};
}

bool CommandsArg::valid() const {
    // With a count of zero the commands pointer may be null.
    if (count == 0) return true;
    if (!commands) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (commands[i].length > 0 && !commands[i].command) return false;
    }
    return true;
}

std::tuple<std::vector<C_Bytelist>&> CommandsArg::session() {
    // Cleared first so that a second call does not append the commands again. The pointers are
    // used unchecked here, so valid() must have passed.
    value.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        // An empty command may come without its pointer.
        const BnkSealCommand& c = commands[i];
        value.push_back(c.length > 0 ? C_Bytelist(c.command, c.length) : C_Bytelist());
    }
    return {value};
}

Early VarOutArg::after(ExportCall& call, const C_BnkSealResult&) {
    if (copyVariable(length, buffer, value)) return {};
    if (tooSmallTrace) {
        // The trace text is itself the format string: it must take exactly one int, the size
        // needed.
        call.trace(formatTrace(kTraceSize, tooSmallTrace, static_cast<int>(value.size())));
        if (separatorBeforeExit) g_traceLog().writeSeparator();
    }
    return call.refuseTooSmall(length, value.size());
}

VarOutArg separated(VarOutArg arg) {
    // Works on a by-value copy, so a temporary can be wrapped; the flag matters only when a
    // too-small trace text is set.
    arg.separatorBeforeExit = true;
    return arg;
}

Early CertificateOutArg::after(ExportCall& call, const C_BnkSealResult& result) {
    call.trace(formatTrace(kTraceSize, "  read_certificate - returned (%d, %s)", result.code,
                           toHexTrace(result.scec).c_str()));
    if (copyVariable(length, buffer, value)) return {};
    // Comes before the exit line, which reads errorLength() from the call.
    call.refuseQuietly(kTooSmall);
    return call.exitWith(
        3, formatTrace(kTraceSize, "<-%s - ** cert.length() > *length_certificate (%d, %d, %s)",
                       call.rule().name, 3, static_cast<int>(call.errorLength()),
                       toHexTrace(kTooSmall.scec).c_str()));
}

void KeyInfoOutArg::prepare(ExportCall&) {
    // Takes *length as the buffer's capacity, so the caller must have set it.
    if (length && buffer) std::memset(buffer, 0, *length);
}

Early KeyInfoOutArg::after(ExportCall& call, const C_BnkSealResult& result) {
    if (result.code != 0) return {};
    return VarOutArg::after(call, result);
}

Early RandomOutArg::after(ExportCall& call, const C_BnkSealResult& result) {
    if (result.code != 0) return {};
    // A shorter value is refused as well; the copy below always reads eight bytes.
    if (value.size() != kRandomSize) {
        return withExitLine ? call.finishRefusal(kTooSmall) : call.refuseQuietly(kTooSmall);
    }
    std::memcpy(field, value.data(), kRandomSize);
    return {};
}

Early TokenOutArg::after(ExportCall& call, const C_BnkSealResult& result) {
    if (result.code != 0) return {};
    // The sign is tested before the cast, which would turn -1 into a huge size.
    if (expected < 0 || value.size() != static_cast<std::size_t>(expected)) {
        return call.refuseQuietly(kTooSmall);
    }
    if (!value.empty()) std::memcpy(field, value.data(), value.size());
    return {};
}

Early RandomInOutArg::after(ExportCall& call, const C_BnkSealResult&) {
    if (value.size() != kRandomSize) return call.finishRefusal(kTooSmall);
    std::memcpy(field, value.data(), kRandomSize);
    return {};
}

Early DisplayOutArg::after(ExportCall& call, const C_BnkSealResult&) {
    // A value of 10 bytes still leaves its first 8 in the field before the refusal.
    std::memcpy(field, value.data(), std::min(value.size(), kDisplaySize));
    if (value.size() > kDisplaySize) return call.finishRefusal(kTooSmall);
    blankFromFirstZero(field);
    return {};
}

Early ResponsesArg::after(ExportCall& call, const C_BnkSealResult&) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The length is set before the check, so an oversized response reports its real size while
        // its data stays untouched. Earlier entries are already filled by then. The caller's array
        // needs an entry for each value.
        responses[i].length = static_cast<std::uint32_t>(value[i].size());
        if (value[i].size() > kResponseSize) return call.finishRefusal(kTooSmall);
        std::memcpy(responses[i].data, value[i].data(), value[i].size());
    }
    return {};
}

Early PaddingArg::before(ExportCall& call, C_BnkSeal* session) {
    const int count = C_BnkSeal::getSupportedPaddingCount(*session);
    for (int i = 0; i < count; ++i) {
        if (C_BnkSeal::getSupportedPadding(*session, static_cast<unsigned>(i)) == padding) {
            return {};
        }
    }
    call.trace(
        fixed ? std::string("**** Padding mode '05' not supported ")
              : formatTrace(kTraceSize, "** Padding mode (algref) %d not supported ", padding));
    return call.finish(C_BnkSealResult(3, bytes({0x00, 0x03})));
}

Early AutSignatureArg::before(ExportCall& call, C_BnkSeal* session) {
    // On a refusal the caller's length is replaced by the session's own, so a second call can
    // bring a fitting buffer.
    const C_BnkSealResult checked = session->CHECK_LENGTHSKCHAUT(*length);
    if (checked.code == 0) return {};
    *length = session->modLengthSKCHAUT();
    return call.finish(checked);
}

int refuseNotBuilt(ExportCall& call) {
    call.trace("** not available in this build");
    return call.finish(C_BnkSealResult(3, bytes({0x03, 0x01})));
}

}  // namespace zv::bnkseal::api
