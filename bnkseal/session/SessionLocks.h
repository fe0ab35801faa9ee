// The two locks of the signature sessions. The global lock g_apiMutex, the user's named mutex
// "ZORVA_BnkSealApi_Static_Mutex", serialises open, close, get-info, init and fini across every
// process that loads the library (20 s); each session's own recursive mutex serialises the card
// operations of that session within the process (10 s). Both wait on the process clock.
//
// Lock order: the global lock, then a session lock, then the session list's own mutex (held only
// while the list is read or changed, never around a call out). Nothing takes them in another
// order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "zv/platform/namedmutex.h"
#include "zv/platform/threads.h"

namespace zv::bnkseal {

inline constexpr const char* kApiMutexName = "ZORVA_BnkSealApi_Static_Mutex";
inline constexpr std::chrono::milliseconds kGlobalLockWait{20000};
inline constexpr std::chrono::milliseconds kSessionLockWait{10000};

// How the library's start found the global mutex.
enum class ApiMutexState { Opened, Created, Missing };

// Opens the named mutex, or creates it when no handle to it exists yet; a failure leaves the
// global lock missing, and every wait on it then fails at once. The library's start calls it
// once; later calls keep the first handle.
ApiMutexState openApiMutex();
// The handle, or nullptr when it is missing.
zv::platform::NamedMutex* g_apiMutex();
// Drops the handle: for tests that start over as a fresh load would.
void resetApiMutex();

// One hold of a lock, released at the end of the scope or by release(). A wait that ends with
// the previous owner gone without releasing (WAIT_ABANDONED) holds the lock like any other:
// the lock must be released again, or it would stay taken for every later caller.
class LockHold {
  public:
    static LockHold global();
    static LockHold session(zv::platform::RecursiveMutex& mutex);

    LockHold(LockHold&& other) noexcept;
    LockHold& operator=(LockHold&& other) noexcept;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold();

    bool held() const { return m_held; }
    // What the wait returned (WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, WAIT_FAILED).
    std::uint32_t waitResult() const { return m_waitResult; }
    void release();

  private:
    LockHold() = default;
    zv::platform::NamedMutex* m_named = nullptr;
    zv::platform::RecursiveMutex* m_recursive = nullptr;
    std::uint32_t m_waitResult = zv::platform::WAIT_FAILED;
    bool m_held = false;
};

}  // namespace zv::bnkseal
