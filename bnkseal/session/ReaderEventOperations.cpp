// Waiting for a card to come into or go out of a named reader, and ending such waits from
// another thread. No session and no lock: a wait blocks on a PC/SC context of its own (the
// reader access class keeps one per wait), so sessions go on meanwhile.
#include <optional>

#include "access/PCSCReader.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/OperationFrame.h"
#include "session/ReaderAccess.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;

// The reader a wait or a cancel names, listed on the process's context (opened first when no
// session has: a cancel may come before any wait opened it); nothing and the refusal otherwise.
std::optional<C_BnkSealResult> findReader(const char* operation, const std::string& readerName,
                                          std::string& name) {
    if (C_PCSCReader::contextHandle() == 0 &&
        readerAccess().openContext() != bytes({0x00, 0x00, 0x00})) {
        g_traceLog().logKT("C_BnkSeal", std::string(" <- ") + operation + " ** Error openContext");
        return C_BnkSealResult(1, bytes({0xFF}));
    }
    if (readerAccess().searchReader(name, readerName) == 0) {
        traceSession(formatTrace(kTraceSize, " <- %s - ** Did not find reader : %s ", operation,
                                 readerName.c_str()));
        return C_BnkSealResult(3, bytes({0x00, 0x04}));
    }
    return std::nullopt;
}

}  // namespace

C_BnkSealResult C_BnkSeal::wait_reader_event(const std::string& readerName, std::uint32_t timeoutMs,
                                             std::uint32_t& state) {
    traceSession(" -> wait_reader_event - " + readerName);
    try {
        std::string name;
        if (auto refused = findReader("wait_reader_event", readerName, name)) return *refused;
        // The raw states the reader reports fit an int; larger inputs only ask for the state.
        int event = state > 0x7FFFFFFF ? 2 : static_cast<int>(state);
        C_PCSCReader::waitReaderEvent(name, timeoutMs, event);
        state = static_cast<std::uint32_t>(event);
        traceSession(
            formatTrace(kTraceSize, " <- wait_reader_event (%d)", static_cast<int>(state)));
        return C_BnkSealResult();
    } catch (const C_BnkSealException& e) {
        traceSession(" <- wait_reader_event - ** C_BnkSealException");
        return C_BnkSealResult(e.code, e.scec);
    } catch (...) {
        traceSession(" <- wait_reader_event - ** exception");
        return C_BnkSealResult(3, bytes({0x03, 0x01}));
    }
}

C_BnkSealResult C_BnkSeal::cancel_wait_reader_event(const std::string& readerName) {
    traceSession(" -> cancel_wait_reader_event - " + readerName);
    try {
        std::string name;
        if (auto refused = findReader("cancel_wait_reader_event", readerName, name)) {
            return *refused;
        }
        C_PCSCReader::cancelWaitReaderEvent();
        traceSession(" <- cancel_wait_reader_event - ok");
        return C_BnkSealResult();
    } catch (const C_BnkSealException& e) {
        traceSession(" <- cancel_wait_reader_event - ** C_BnkSealException ");
        return C_BnkSealResult(e.code, e.scec);
    } catch (...) {
        traceSession(" <- cancel_wait_reader_event - ** NO exception was thrown - very bad");
        return C_BnkSealResult(3, bytes({0x03, 0x01}));
    }
}

}  // namespace zv::bnkseal
