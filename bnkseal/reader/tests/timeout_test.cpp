#include "reader/Timeout.h"

#include <gtest/gtest.h>

namespace zv::bnkseal {
namespace {

using namespace std::chrono_literals;
using zv::platform::ScopedClock;
using zv::platform::VirtualClock;

TEST(Timeout, ExpiresOnlyAfterMoreThanItsSeconds) {
    VirtualClock clock;
    ScopedClock use(clock);
    C_Timeout t;
    t.start(20);
    EXPECT_FALSE(t.expired());
    clock.advance(20s);
    EXPECT_FALSE(t.expired());  // exactly 20 s is not yet more than 20 s
    clock.advance(1s);
    EXPECT_TRUE(t.expired());

    // A new start begins a new count.
    t.start(2);
    EXPECT_FALSE(t.expired());
    clock.advance(2500ms);
    EXPECT_TRUE(t.expired());
}

TEST(Timeout, ZeroSecondsExpiresAtOnceTimeMoves) {
    VirtualClock clock;
    ScopedClock use(clock);
    C_Timeout t;
    t.start(0);
    EXPECT_FALSE(t.expired());
    clock.advance(1ms);
    EXPECT_TRUE(t.expired());
}

}  // namespace
}  // namespace zv::bnkseal
