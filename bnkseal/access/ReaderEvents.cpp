// Waiting for a card to come into or go out of a reader, and cancelling such waits from another
// thread. Each wait blocks on a PC/SC context of its own: pcsc-lite serialises the calls of one
// context, so a wait on the process context would stall every reader object behind it. A cancel
// ends every wait pending in the process.
//
// The time-out is measured on the process clock: the status query blocks in slices, between
// which the clock decides, so that a cancel that falls between two slices is seen at the next.
#include <algorithm>
#include <mutex>
#include <vector>

#include "access/PCSCReader.h"
#include "reader/CardTrace.h"
#include "zv/platform/clock.h"

namespace zv::bnkseal {
namespace {

namespace pcsc = zv::platform::pcsc;
using pcsc::ScResult;

constexpr const char* kClass = "C_PCSCReader";
constexpr std::size_t kTraceSize = 1024;
constexpr std::uint32_t kStateEmpty = 0x0010;
constexpr auto kSlice = std::chrono::milliseconds(200);

struct PendingWait {
    pcsc::ScContext context = 0;
    bool cancelled = false;  // under g_waitsMutex
};

// The waits now pending; a wait takes itself out before its context goes.
std::mutex g_waitsMutex;
std::vector<PendingWait*> g_waits;

// A context for one wait, known to the cancel while it lives.
class WaitContext {
  public:
    WaitContext() {
        const pcsc::EntryPoints& fn = pcscCalls();
        if (!fn.SCardEstablishContext ||
            fn.SCardEstablishContext(pcsc::kScopeUser, nullptr, nullptr, &m_wait.context) !=
                pcsc::kScardSuccess) {
            m_wait.context = 0;
            return;
        }
        std::lock_guard lock(g_waitsMutex);
        g_waits.push_back(&m_wait);
    }
    ~WaitContext() {
        if (m_wait.context == 0) return;
        {
            std::lock_guard lock(g_waitsMutex);
            std::erase(g_waits, &m_wait);
        }
        if (pcscCalls().SCardReleaseContext) pcscCalls().SCardReleaseContext(m_wait.context);
    }
    WaitContext(const WaitContext&) = delete;
    WaitContext& operator=(const WaitContext&) = delete;

    bool ok() const { return m_wait.context != 0; }
    pcsc::ScContext context() const { return m_wait.context; }
    bool cancelled() const {
        std::lock_guard lock(g_waitsMutex);
        return m_wait.cancelled;
    }

  private:
    PendingWait m_wait;
};

[[noreturn]] void failWith(int code, C_Bytelist error) {
    throw C_BnkSealException(code, std::move(error));
}

void check(ScResult rc) {
    if (rc == pcsc::kScardSuccess) return;
    if (rc == pcsc::kScardETimeout) failWith(3, bytes({0x03, 0x02}));
    if (rc == pcsc::kScardECancelled) failWith(3, bytes({0x03, 0x03}));
    failWith(1, bytes({0xFF}));
}

}  // namespace

void C_PCSCReader::waitReaderEvent(std::string readerName, std::uint32_t timeoutMs, int& event) {
    getTraceLog().logKT(kClass, formatTrace(kTraceSize, " -> waitReaderEvent (%d, %d)",
                                            static_cast<int>(timeoutMs), event));
    if (m_pcscHandle.load() == 0 && openContext() != bytes({0x00, 0x00, 0x00})) {
        failWith(1, bytes({0xFF}));
    }
    const WaitContext wait;
    if (!wait.ok()) failWith(1, bytes({0xFF}));
    const pcsc::EntryPoints& fn = pcscCalls();
    if (!fn.SCardGetStatusChangeA) failWith(1, bytes({0xFF}));
    zv::platform::Clock& clock = zv::platform::currentClock();
    const bool bounded = timeoutMs != 0;
    const auto deadline = clock.now() + std::chrono::milliseconds(timeoutMs);

    pcsc::ReaderState state{};
    state.reader = readerName.c_str();
    state.currentState = pcsc::kStateUnaware;
    auto query = [&]() -> ScResult {
        for (;;) {
            if (wait.cancelled()) return pcsc::kScardECancelled;
            auto slice = kSlice;
            if (bounded) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
                if (left.count() <= 0) return pcsc::kScardETimeout;
                slice = std::min(slice, left);
            }
            const ScResult rc = fn.SCardGetStatusChangeA(
                wait.context(), static_cast<std::uint32_t>(slice.count()), &state, 1);
            // A slice that passes without a change is no time-out yet: the clock says.
            if (rc != pcsc::kScardETimeout) return rc;
        }
    };

    check(query());
    std::uint32_t s = state.eventState;
    state.currentState = s;
    if ((event == 0 && (s & pcsc::kStatePresent)) || (event == 1 && (s & kStateEmpty))) {
        check(query());
        s = state.eventState;
    }
    if (s & pcsc::kStatePresent) {
        event = 0;
    } else if (s & kStateEmpty) {
        event = 1;
    } else {
        event = s <= 1 ? 2 : static_cast<int>(s);
    }
}

void C_PCSCReader::cancelWaitReaderEvent() {
    // Every wait of the process, each on its own context; the process context has none.
    std::lock_guard lock(g_waitsMutex);
    for (PendingWait* w : g_waits) {
        w->cancelled = true;
        if (pcscCalls().SCardCancel) pcscCalls().SCardCancel(w->context);
    }
}

}  // namespace zv::bnkseal
