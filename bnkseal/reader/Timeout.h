// The seconds timer of the reader's retry loops. It runs on the process clock's monotonic time,
// so a change of the wall clock neither ends nor stretches a wait, and tests run it on virtual
// time.
#pragma once

#include "zv/platform/clock.h"

namespace zv::bnkseal {

class C_Timeout {
  public:
    C_Timeout();
    void start(unsigned seconds);
    // True once more than the started number of seconds have passed.
    bool expired() const;

  private:
    zv::platform::Clock::Monotonic m_start;
    unsigned m_seconds = 0;
};

}  // namespace zv::bnkseal
