/*
 * Wraps a recursive mutex, so a thread already inside may enter again, provided it leaves as often
 * as it entered.
 */
#include "zvcrypt/zvCritSec.h"

#include <mutex>

namespace zvcrypt {

struct zvCritSec::Record {
    std::recursive_mutex mutex;
    uint32_t status = 0;
};

zvCritSec::zvCritSec() : m_record(std::make_unique<Record>()) {}

zvCritSec::~zvCritSec() = default;

int zvCritSec::enter() {
    m_record->mutex.lock();
    return static_cast<int>(m_record->status);
}

int zvCritSec::leave() {
    m_record->mutex.unlock();
    return 0;
}

}  // namespace zvcrypt
