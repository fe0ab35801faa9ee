// Locks, per-thread scratch texts and per-thread error texts under real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zvcrypt/Blob.h"
#include "zvcrypt/zvCritSec.h"
#include "zvcrypt/zvError.h"

using namespace zvcrypt;

// Four threads add 2000 each, so the total must be 4 * 2000 = 8000. An update lost between two
// threads would leave it lower.
TEST(Locks, CritSecExcludesOtherThreads) {
    zvCritSec lock;
    long counter = 0;  // unguarded but for the lock: TSan reports any gap in it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                SyncObjectLocker<zvCritSec> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

// The owner enters twice and leaves once, so the lock is still held and the other thread has to
// wait for the second leave.
TEST(Locks, CritSecIsRecursiveForItsOwner) {
    zvCritSec lock;
    EXPECT_EQ(lock.enter(), 0);
    EXPECT_EQ(lock.enter(), 0);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        SyncObjectLocker<zvCritSec> guard(lock);
        entered = true;
    });
    EXPECT_EQ(lock.leave(), 0);
    EXPECT_FALSE(entered.load());  // still held once by this thread
    // This second leave has to come before the join: the other thread is waiting for the lock, and
    // joining first would block both threads for good.
    lock.leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(Locks, LockerLeavesOnException) {
    zvCritSec lock;
    try {
        SyncObjectLocker<zvCritSec> guard(lock);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    bool taken = false;
    // The probe runs in a second thread because the lock is recursive: this thread could enter
    // again even if the guard had failed to leave. A plain bool is enough, since it is read after
    // the join.
    std::thread other([&] {
        SyncObjectLocker<zvCritSec> guard(lock);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(ScratchRingThreads, TextsOfOneThreadSurviveOtherThreads) {
    // Each thread keeps a text while the others churn through far more than 200 hand-outs.
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string mine = "thread-" + std::to_string(t);
            Blob& kept = zvScratchBlob(512);
            formatBlob(kept, "%s", mine.c_str());
            const uint8_t data[] = {uint8_t(t), 0xAB};
            for (int i = 0; i < 90; ++i) {  // 180 own hand-outs: the kept text stays
                const char* hex = blobToHex(Blob(data, 2));
                // Two data bytes give four hex digits, so any other length means the text was
                // damaged.
                if (std::strlen(hex) != 4) ++broken;
                IOBlob io("%d", i);
                if (std::string(io.text()) != std::to_string(i)) ++broken;
                if (std::string(kept.text()) != mine) ++broken;
            }
            // The kept text is not read after this point, so this thread may now run its own ring
            // round. The 1000 hand-outs put load on threads still checking theirs.
            for (int i = 0; i < 1000; ++i) zvScratchBlob(512).assign("zz", 2);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(broken.load(), 0);
}

TEST(ErrorTextThreads, TextsArePerThread) {
    zvSetLastError(183);
    const char* mine = zvLastErrorText("x");
    // A copy is needed for the comparison, since the pointer would show changed text on both sides
    // if the other thread wrote into the same buffer.
    const std::string before = mine;
    std::thread other([] {
        zvSetLastError(2);
        for (int i = 0; i < 100; ++i) zvLastErrorText("y");
        EXPECT_EQ(zvGetLastError(), 2);
    });
    other.join();
    EXPECT_EQ(std::string(mine), before);
    EXPECT_EQ(zvGetLastError(), 183);
}
