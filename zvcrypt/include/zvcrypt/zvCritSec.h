// An in-process lock, recursive for the thread that holds it, and the scope holder that enters
// and leaves it.
#pragma once

#include <cstdint>
#include <memory>

namespace zvcrypt {

class zvCritSec {
  public:
    zvCritSec();  // throws std::bad_alloc when the lock cannot be made
    virtual ~zvCritSec();
    zvCritSec(const zvCritSec&) = delete;
    zvCritSec& operator=(const zvCritSec&) = delete;

    int enter();  // the status word (0)
    int leave();  // 0

  private:
    struct Record;
    std::unique_ptr<Record> m_record;
};

template <class Lock>
class SyncObjectLocker {
  public:
    explicit SyncObjectLocker(Lock& lock) : m_lock(lock) { m_lock.enter(); }
    virtual ~SyncObjectLocker() { m_lock.leave(); }
    SyncObjectLocker(const SyncObjectLocker&) = delete;
    SyncObjectLocker& operator=(const SyncObjectLocker&) = delete;

  private:
    Lock& m_lock;
};

}  // namespace zvcrypt
