// Named mutexes shared between processes, as the callers use them: opened or created by name,
// recursive for the owning thread, timed waits, and WAIT_ABANDONED for the next owner when the
// previous one (a thread or a whole process) ended while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zv/platform/lockfile.h"
#include "zv/platform/threads.h"

namespace zv::platform {

class NamedMutex {
  public:
    // Opens the mutex of that name or creates it. A "Global\" prefix asks for the machine scope,
    // a "Local\" prefix for the user scope; either is dropped from the name.
    explicit NamedMutex(std::string_view name, NamedScope scope = NamedScope::User);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False when the mutex could not be opened or created; error() tells why (errno value).
    bool isValid() const { return m_state != nullptr; }
    int error() const { return m_error; }
    // Another handle (in this or another process) had the mutex open already.
    bool alreadyExisted() const { return m_existed; }

    // WAIT_OBJECT_0 when owned (once more for the owner), WAIT_ABANDONED when owned after the
    // previous owner ended holding it, WAIT_TIMEOUT, WAIT_FAILED for an invalid handle or an
    // error of the lock file.
    std::uint32_t wait(std::chrono::milliseconds timeout = kInfinite);
    // Drops one ownership; false when the calling thread does not own the mutex.
    bool release();

    struct State;

  private:
    std::shared_ptr<State> m_state;
    int m_error = 0;
    bool m_existed = false;
};

}  // namespace zv::platform
