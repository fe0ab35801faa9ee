/*
 * Opens the process's handle to the global mutex at most once and turns waits on it, or on a
 * session's recursive mutex, into holds. Until openApiMutex has run, the handle is null and a
 * global hold comes back not held. A failed wait does not throw, so callers must check held().
 */
#include "session/SessionLocks.h"

#include <atomic>
#include <mutex>

namespace zv::bnkseal {
namespace {

namespace pf = zv::platform;

// Never closed while the library is loaded: the system drops it with the process.
std::atomic<pf::NamedMutex*> g_handle{nullptr};
std::atomic<ApiMutexState> g_state{ApiMutexState::Missing};
std::mutex g_openMutex;
bool g_opened = false;

}  // namespace

ApiMutexState openApiMutex() {
    std::lock_guard guard(g_openMutex);
    if (g_opened) return g_state;
    // Set before the attempt, so a failed open counts too: later calls return Missing without
    // retrying until resetApiMutex.
    g_opened = true;
    auto mutex = std::make_unique<pf::NamedMutex>(kApiMutexName, pf::NamedScope::User);
    if (!mutex->isValid()) {
        g_state = ApiMutexState::Missing;
        return g_state;
    }
    g_state = mutex->alreadyExisted() ? ApiMutexState::Opened : ApiMutexState::Created;
    g_handle = mutex.release();
    return g_state;
}

pf::NamedMutex* g_apiMutex() { return g_handle.load(); }

void resetApiMutex() {
    std::lock_guard guard(g_openMutex);
    // Holds keep the raw pointer, so none on the global mutex may be alive here.
    delete g_handle.exchange(nullptr);
    g_state = ApiMutexState::Missing;
    g_opened = false;
}

LockHold LockHold::global() {
    LockHold h;
    h.m_named = g_apiMutex();
    if (!h.m_named) return h;  // no global mutex: every wait fails at once
    h.m_waitResult = h.m_named->wait(kGlobalLockWait);
    h.m_held = h.m_waitResult == pf::WAIT_OBJECT_0 || h.m_waitResult == pf::WAIT_ABANDONED;
    return h;
}

LockHold LockHold::session(pf::RecursiveMutex& mutex) {
    LockHold h;
    h.m_recursive = &mutex;
    h.m_waitResult = mutex.wait(kSessionLockWait);
    h.m_held = h.m_waitResult == pf::WAIT_OBJECT_0;
    return h;
}

LockHold::LockHold(LockHold&& other) noexcept
    : m_named(other.m_named),
      m_recursive(other.m_recursive),
      m_waitResult(other.m_waitResult),
      m_held(other.m_held) {
    // The source keeps its pointers but no longer releases, so one wait gets one release.
    other.m_held = false;
}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
    if (this != &other) {
        // Gives back the lock held so far before its pointer is overwritten; otherwise it would
        // stay taken.
        release();
        m_named = other.m_named;
        m_recursive = other.m_recursive;
        m_waitResult = other.m_waitResult;
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

LockHold::~LockHold() { release(); }

void LockHold::release() {
    if (!m_held) return;
    // Cleared first, so the destructor after an explicit release() does nothing.
    m_held = false;
    if (m_named) m_named->release();
    if (m_recursive) m_recursive->release();
}

}  // namespace zv::bnkseal
