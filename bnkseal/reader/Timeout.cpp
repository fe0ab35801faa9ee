/*
 * Measures a wait from its latest start; until start is called the limit is zero seconds, so it
 * expires almost immediately.
 */
#include "reader/Timeout.h"

namespace zv::bnkseal {

using zv::platform::currentClock;

C_Timeout::C_Timeout() : m_start(currentClock().now()) {}

void C_Timeout::start(unsigned seconds) {
    m_start = currentClock().now();
    m_seconds = seconds;
}

bool C_Timeout::expired() const {
    return currentClock().now() - m_start > std::chrono::seconds(m_seconds);
}

}  // namespace zv::bnkseal
