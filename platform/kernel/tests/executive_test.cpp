// The executive on the virtual clock: events, mutexes, semaphores, waits, timers with DPCs, work
// items, delays, pool, and the stops for IRQL faults.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "zv/kernel/wdm.h"

namespace {

using zv::kernel::testing::KernelTest;
using namespace std::chrono_literals;

// Drives the kernel calls of an executive through a fixture whose virtual clock, m_clock, moves by
// advance() or during timed waits and delays, so seconds of timeout need not pass in real time.
// Blocking is tested with real threads and short real sleeps, because a thread stuck on an object
// cannot be seen from virtual time. Thread routines, DPCs and work items are free functions that
// report through globals or a context record; the tests initialise these first and wait for the
// callbacks before the records leave scope. The deliberate misuses come last, each run in a child
// process that is expected to die.
class ExecutiveTest : public KernelTest {};

// A negative due time means relative to now, in units of 100 ns: 5000 ms becomes -50000000. A
// positive value would be read as an absolute system time.
LARGE_INTEGER relativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Three threads block without a timeout, one set follows, and the number that got through tells
// the event kinds apart. A notification event stays signalled, so even a thread that arrives after
// the set passes; a synchronization event resets itself on the first wait it satisfies.
TEST_F(ExecutiveTest, EventKindsReleaseAllOrOneWaiter) {
    struct Case {
        EVENT_TYPE type;
        int releasedByOneSet;  // of three waiters
        LONG stateAfter;       // the event's state once all have been released
    };
    for (const Case& c : {Case{NotificationEvent, 3, 1}, Case{SynchronizationEvent, 1, 0}}) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) ==
                    STATUS_WAIT_0)
                    ++released;
            });
        }
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // The poll is bounded, so a missed wake shows up as a failed count below.
        for (int i = 0; i < 5000 && released.load() < c.releasedByOneSet; ++i)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // a second release would show by now
        EXPECT_EQ(released.load(), c.releasedByOneSet) << c.type;
        // Two waiters of the synchronization event are still blocked here. Setting an event that
        // is already signalled adds nothing, so the loop sets it again until the count reaches
        // three. The joins would hang without this.
        while (released.load() < 3) {
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        for (auto& w : waiters) w.join();
        // The synchronization event is left out: its last waiter may have consumed the signal but
        // not yet counted itself, in which case the loop above sets the event once more and leaves
        // it at 1.
        if (c.type == NotificationEvent) EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter);
    }
}

TEST_F(ExecutiveTest, WaitTimesOutOnVirtualTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Measured on the virtual clock. The test does not call advance(), so the timed wait itself
    // has to bring the clock forward by 5000 ms.
    const auto before = m_clock.elapsed();
    LARGE_INTEGER t = relativeMs(5000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_GE(m_clock.elapsed() - before, 5000ms);
    // A zero timeout, unlike a null pointer, makes the wait a poll: it returns at once with
    // STATUS_TIMEOUT if the object is not signalled.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(ExecutiveTest, WaitForMultipleObjectsAnyAndAll) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    // The second event starts signalled and resets itself when a wait takes it, so its state shows
    // whether a wait consumed anything.
    KeInitializeEvent(&b, SynchronizationEvent, TRUE);
    PVOID objects[] = {&a, &b};
    LARGE_INTEGER zero{};
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&b), 1) << "a failed wait-all takes nothing";
    // The status carries the index of the object that ended the wait: b is at index 1, hence
    // STATUS_WAIT_1. This wait also resets b.
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_WAIT_1);
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    // b has to be set again because the wait-any took its signal; otherwise the next wait-all
    // would time out.
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_WAIT_0);
    // A satisfied wait-all applies each object's own rule: the notification event keeps its signal
    // and the synchronization event loses it.
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

// Shared by ownUntilTold and the cases that start it; startOwner initialises both before it
// creates the thread.
KMUTEX g_ending;
KEVENT g_endNow;

// Returns without releasing g_ending, so the end of the thread abandons the mutex. One signal of
// g_endNow thus serves both the abandoned-mutex case and the thread-ended case.
VOID ownUntilTold(PVOID) {
    KeWaitForSingleObject(&g_ending, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&g_endNow, Executive, KernelMode, FALSE, nullptr);
}

// A waiter sleeps until a change of an object it waits for: every way an object becomes
// signalled must reach a thread blocked on it (a missed one leaves a driver's thread asleep).
TEST_F(ExecutiveTest, EverySignalWakesAThreadBlockedOnItsObject) {
    // Built anew for each case, so no signal left by one case can satisfy the next. A non-null
    // thread is a reference that the end of the loop has to drop.
    struct Objects {
        KEVENT a, b;
        KSEMAPHORE semaphore;
        KMUTEX mutex;
        KTIMER timer;
        FAST_MUTEX fast;
        PVOID thread = nullptr;
    };
    // wait runs on the waiter's thread and signal on the test's thread. A case passes when signal
    // makes wait return the expected status.
    struct Case {
        const char* name;
        std::function<void(Objects&)> prepare;  // on the test's thread, before the waiter
        std::function<NTSTATUS(Objects&)> wait;
        std::function<void(Objects&)> signal;
        NTSTATUS expected;
    };
    // No timeout is given, so the wait can end only through a change of the object.
    auto one = [](PVOID object) {
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    };
    auto both = [](Objects& o, WAIT_TYPE type) {
        PVOID objects[] = {&o.a, &o.b};
        return KeWaitForMultipleObjects(2, objects, type, Executive, KernelMode, FALSE, nullptr,
                                        nullptr);
    };
    auto set = [](KEVENT& e) { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); };
    // A system thread that owns g_ending until g_endNow is set.
    auto startOwner = [](Objects& o) {
        KeInitializeMutex(&g_ending, 0);
        KeInitializeEvent(&g_endNow, NotificationEvent, FALSE);
        HANDLE h;
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       ownUntilTold, nullptr),
                  STATUS_SUCCESS);
        // The reference is taken before the handle is closed, which keeps the thread object
        // available for waiting after the thread has ended.
        ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &o.thread, nullptr);
        ZwClose(h);
    };
    const Case cases[] = {
        {"event set", nullptr, [&](Objects& o) { return one(&o.a); }, [&](Objects& o) { set(o.a); },
         STATUS_WAIT_0},
        {"second of any", nullptr, [&](Objects& o) { return both(o, WaitAny); },
         [&](Objects& o) { set(o.b); }, STATUS_WAIT_1},
        {"all, one after the other", nullptr, [&](Objects& o) { return both(o, WaitAll); },
         [&](Objects& o) {
             set(o.a);
             // The pause gives the waiter time to look while a alone is set. It must not consume a
             // then: a resets itself when taken, and the wait-all could not complete once b is
             // set.
             std::this_thread::sleep_for(5ms);
             set(o.b);
         },
         STATUS_WAIT_0},
        {"semaphore released", nullptr, [&](Objects& o) { return one(&o.semaphore); },
         [](Objects& o) { KeReleaseSemaphore(&o.semaphore, IO_NO_INCREMENT, 1, FALSE); },
         STATUS_WAIT_0},
        {"mutex released by its owner", [&](Objects& o) { one(&o.mutex); },
         [&](Objects& o) { return one(&o.mutex); },
         [](Objects& o) { KeReleaseMutex(&o.mutex, FALSE); }, STATUS_WAIT_0},
        {"mutex abandoned by an ending thread",
         [&](Objects& o) {
             // Wait until the owner really holds the mutex, when its state falls from 1 to 0.
             // Otherwise the waiter could take the free mutex first and see STATUS_WAIT_0.
             startOwner(o);
             while (KeReadStateMutex(&g_ending) > 0) std::this_thread::sleep_for(1ms);
         },
         [&](Objects&) {
             const NTSTATUS s = one(&g_ending);
             // An abandoned mutex is still granted to the waiter, and it has to be released on the
             // thread that took it, so this cannot be left to the test's thread.
             KeReleaseMutex(&g_ending, FALSE);
             return s;
         },
         [&](Objects&) { set(g_endNow); }, STATUS_ABANDONED_WAIT_0},
        {"thread ended", startOwner, [&](Objects& o) { return one(o.thread); },
         [&](Objects&) { set(g_endNow); }, STATUS_WAIT_0},
        {"timer due",
         [](Objects& o) {
             KeInitializeTimer(&o.timer);
             // Due at 100 ms of virtual time, exactly what the signal step advances, so the timer
             // stays unsignalled until then.
             KeSetTimer(&o.timer, relativeMs(100), nullptr);
         },
         [&](Objects& o) { return one(&o.timer); }, [&](Objects&) { advance(100ms); },
         STATUS_WAIT_0},
        {"fast mutex released", [](Objects& o) { ExAcquireFastMutex(&o.fast); },
         [](Objects& o) {
             // The acquire gives no status, so returning from it is the proof; the constant below
             // merely fits the common signature.
             ExAcquireFastMutex(&o.fast);
             ExReleaseFastMutex(&o.fast);
             return STATUS_WAIT_0;
         },
         [](Objects& o) { ExReleaseFastMutex(&o.fast); }, STATUS_WAIT_0},
    };
    for (const Case& c : cases) {
        Objects o;
        KeInitializeEvent(&o.a, SynchronizationEvent, FALSE);
        KeInitializeEvent(&o.b, NotificationEvent, FALSE);
        // Count 0 makes the waiter block, and the release of one unit reaches the limit of 1
        // exactly.
        KeInitializeSemaphore(&o.semaphore, 0, 1);
        KeInitializeMutex(&o.mutex, 0);
        ExInitializeFastMutex(&o.fast);
        // Cases without preparation pass nullptr, which leaves the function empty; calling it
        // would throw. Mutexes taken here belong to the test's thread, the same one that later
        // runs signal.
        if (c.prepare) c.prepare(o);
        std::atomic<bool> woken{false};
        // A plain variable is enough, as it is read only after the join.
        NTSTATUS status = STATUS_PENDING;
        std::thread waiter([&] {
            status = c.wait(o);
            woken = true;
        });
        std::this_thread::sleep_for(20ms);  // most likely asleep by now; early is no fault
        c.signal(o);
        // Real time: a timed wait on the virtual clock would look again on its own.
        for (int i = 0; i < 30000 && !woken; ++i) std::this_thread::sleep_for(1ms);
        if (!woken) {
            ADD_FAILURE() << c.name << ": the waiter was not woken";
            waiter.detach();
            return;
        }
        waiter.join();
        EXPECT_EQ(status, c.expected) << c.name;
        // The owner may still be ending when the abandoned mutex wakes the waiter. Waiting for it
        // here keeps it from touching the globals when the next case initialises them again. An
        // ended thread stays signalled, so the second wait in the thread-ended case returns at
        // once.
        if (o.thread) {
            one(o.thread);
            ObDereferenceObject(o.thread);
        }
    }
}

// Two waits by the owner need two releases. Other threads poll in between, since the owner's own
// wait would succeed and prove nothing.
TEST_F(ExecutiveTest, MutexIsRecursiveForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    NTSTATUS other = STATUS_SUCCESS;
    // Joined on the spot, so the result can be read without further synchronisation and the two
    // probes do not overlap.
    std::thread([&] {
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    // One of two holds has been given back, so ownership must not have passed on yet.
    std::thread([&] {
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT) << "still held once";
    KeReleaseMutex(&mutex, FALSE);
    // State 1 means the mutex is free, so the second release ended the ownership.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

KMUTEX g_abandoned;
KEVENT g_owning;

// Ends while it owns the mutex; the missing release is what the test needs.
VOID ownAndEnd(PVOID) {
    KeWaitForSingleObject(&g_abandoned, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&g_owning, IO_NO_INCREMENT, FALSE);
}

TEST_F(ExecutiveTest, MutexOfAnEndedThreadIsAbandoned) {
    KeInitializeMutex(&g_abandoned, 0);
    KeInitializeEvent(&g_owning, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ownAndEnd,
                                   nullptr),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    ZwClose(handle);
    // The end of the thread is awaited first, so the mutex has certainly been taken and abandoned.
    // Without this the test could win the mutex before the thread does.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);
    // The abandoned status still grants ownership, so this wait needs a release like a normal one.
    EXPECT_EQ(KeWaitForSingleObject(&g_abandoned, Executive, KernelMode, FALSE, nullptr),
              STATUS_ABANDONED_WAIT_0);
    KeReleaseMutex(&g_abandoned, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&g_abandoned, Executive, KernelMode, FALSE, nullptr),
              STATUS_WAIT_0)
        << "the abandonment is reported once";
    KeReleaseMutex(&g_abandoned, FALSE);
}

TEST_F(ExecutiveTest, SemaphoreCountsAndRefusesItsLimit) {
    KSEMAPHORE s;
    // Starts empty with a limit of 2, so the first poll has to time out.
    KeInitializeSemaphore(&s, 0, 2);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // Raises the count from 0 to the limit in one step; the single wait that follows takes one
    // unit and leaves 1.
    KeReleaseSemaphore(&s, IO_NO_INCREMENT, 2, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateSemaphore(&s), 1);
}

// The fields are atomic because the DPC runs on another thread. An irql of -1 means that no DPC
// has written to the record.
struct DpcRecord {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
};

VOID recordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<DpcRecord*>(context);
    // The level is stored before the count goes up, so a reader that sees the new count sees the
    // level as well.
    r->irql = KeGetCurrentIrql();
    ++r->runs;
}

TEST_F(ExecutiveTest, TimersFireTheirDpcWhenVirtualTimePassesThem) {
    struct Case {
        const char* name;
        LONG periodMs;
        bool cancelAt50;
        // In the cancelled case this comes on top of the 50 ms already advanced, 1050 ms in total.
        std::chrono::milliseconds advanceBy;
        int runs;
    };
    // The first due time is 100 ms in each case, so 99 ms falls just short and 100 ms just reaches
    // it. The periodic timer passes 100, 150, 200, 250 and 300 ms, five runs.
    const Case cases[] = {
        {"one-shot, not yet due", 0, false, 99ms, 0}, {"one-shot, due", 0, false, 100ms, 1},
        {"one-shot, long past", 0, false, 1000ms, 1}, {"cancelled before due", 0, true, 1000ms, 0},
        {"periodic 50 ms", 50, false, 300ms, 5},
    };
    for (const Case& c : cases) {
        KTIMER timer;
        KDPC dpc;
        DpcRecord record;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, recordDpc, &record);
        KeSetTimerEx(&timer, relativeMs(100), c.periodMs, &dpc);
        if (c.cancelAt50) {
            advance(50ms);
            // The return value tells that the timer was still pending: 50 ms is before its due
            // time.
            EXPECT_TRUE(KeCancelTimer(&timer)) << c.name;
        }
        // In steps, as a periodic timer fires once per due time it passes.
        for (auto left = c.advanceBy; left > 0ms;
             left -= std::min(left, std::chrono::milliseconds(10))) {
            // The last step may be shorter: 99 ms becomes nine steps of 10 ms and one of 9 ms, so
            // the total is exact.
            advance(std::min(left, std::chrono::milliseconds(10)));
        }
        EXPECT_EQ(record.runs.load(), c.runs) << c.name;
        if (c.runs) EXPECT_EQ(record.irql.load(), DISPATCH_LEVEL) << c.name;
        // An expired one-shot timer stays signalled until it is set again. The periodic one is
        // left out, as it goes on being rearmed.
        if (c.runs && !c.periodMs) EXPECT_TRUE(KeReadStateTimer(&timer)) << c.name;
        // The timer, DPC and record are locals of this loop. Cancelling first stops a periodic
        // timer from queuing more, and the flush then waits for a DPC already queued, so nothing
        // uses them after they are gone.
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();
    }
}

// A handshake with blockerDpc: the first flag says it has started, the second lets it return.
std::atomic<bool> g_blockerRunning{false}, g_releaseBlocker{false};

// Occupies the DPC thread by spinning, so that whatever is queued behind it stays queued.
VOID blockerDpc(PKDPC, PVOID, PVOID, PVOID) {
    g_blockerRunning = true;
    while (!g_releaseBlocker) std::this_thread::yield();
}

TEST_F(ExecutiveTest, DpcQueuedTwiceRunsOnce) {
    KDPC blocker, dpc;
    DpcRecord record;
    KeInitializeDpc(&blocker, blockerDpc, nullptr);
    KeInitializeDpc(&dpc, recordDpc, &record);
    // Both flags are cleared before the blocker is queued; a release flag left from an earlier run
    // would let it return at once.
    g_blockerRunning = false;
    g_releaseBlocker = false;
    ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    while (!g_blockerRunning) std::this_thread::yield();  // the one DPC thread is busy now
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "still queued";
    // Must come before the flush, which waits for the blocker too and would otherwise not return.
    g_releaseBlocker = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.runs.load(), 1);
}

// The thread id needs no atomic: it is written before done is set and read after the wait for
// done.
struct WorkRecord {
    std::atomic<int> irql{-1};
    std::thread::id thread;
    KEVENT done;
};

VOID recordWork(PDEVICE_OBJECT, PVOID context) {
    auto* r = static_cast<WorkRecord*>(context);
    r->irql = KeGetCurrentIrql();
    r->thread = std::this_thread::get_id();
    // Set last, as it tells the test that the other fields are ready.
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(ExecutiveTest, WorkItemRunsAtPassiveLevelOnAPoolThread) {
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    WorkRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    KIRQL old;
    // Queued from DISPATCH_LEVEL on purpose: the routine has to run at PASSIVE_LEVEL whatever the
    // level of the thread that queued it.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(item, recordWork, DelayedWorkQueue, &record);
    // The level has to drop before the wait below, since a blocking wait at DISPATCH_LEVEL stops
    // the process.
    KeLowerIrql(old);
    KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
    // The event is set inside the routine, which may not have returned yet. Idle is awaited before
    // the item, the device and the record on the stack go away.
    zv::kernel::waitForIdle();
    EXPECT_EQ(record.irql.load(), PASSIVE_LEVEL);
    EXPECT_NE(record.thread, std::this_thread::get_id());
    IoFreeWorkItem(item);
    IoDeleteDevice(device);
}

TEST_F(ExecutiveTest, DelayLastsWholeClockTicks) {
    // Delays round up to ticks of 156250 units: 1 unit and 156250 both give one tick, 156251 needs
    // two (31.25 ms), and 10000000 is exactly 64 ticks, or 1000 ms. The bounds drop the fraction.
    struct Case {
        LONGLONG units;  // 100 ns
        std::chrono::milliseconds atLeast;
    };
    // One tick is 15.625 ms: the shortest delay lasts one tick, as the timer resolution makes it.
    for (const Case& c :
         {Case{1, 15ms}, Case{156250, 15ms}, Case{156251, 31ms}, Case{10000000, 1000ms}}) {
        const auto before = m_clock.elapsed();
        LARGE_INTEGER t;
        t.QuadPart = -c.units;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        const auto took = m_clock.elapsed() - before;
        EXPECT_GE(took, c.atLeast) << c.units;
        // The margin leaves room for one extra tick but not for two: after 15 ms the limit is 32
        // ms, which admits 31.25 ms and rejects 46.875 ms.
        EXPECT_LT(took, c.atLeast + 17ms) << c.units;
    }
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
}

TEST_F(ExecutiveTest, TickCountFollowsTheClock) {
    LARGE_INTEGER a, b;
    KeQueryTickCount(&a);
    // A whole number of ticks, so the difference is the same wherever within a tick the first
    // reading falls.
    advance(1000ms);
    KeQueryTickCount(&b);
    EXPECT_EQ(b.QuadPart - a.QuadPart, 64);  // 1 s in ticks of 15.625 ms
}

TEST_F(ExecutiveTest, PoolAllocationsFailWhenInjected) {
    // Let one allocation pass, then fail two; the fourth shows that the injection ends by itself.
    zv::kernel::failPoolAllocations(1, 2);
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 8, ZvPoolTag("Test"));
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 8, ZvPoolTag("Test"));
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 8, ZvPoolTag("Test"));
    PVOID d = ExAllocatePoolWithTag(NonPagedPool, 8, ZvPoolTag("Test"));
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    ExFreePoolWithTag(a, ZvPoolTag("Test"));
    ExFreePoolWithTag(d, ZvPoolTag("Test"));
}

// This and the next three functions each commit one misuse and are run in a child process, so they
// clean up nothing.
void recursiveSpinLock() {
    KSPIN_LOCK lock;
    KIRQL a, b;
    KeInitializeSpinLock(&lock);
    KeAcquireSpinLock(&lock, &a);
    KeAcquireSpinLock(&lock, &b);
}

void waitAtDispatchLevel() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Nobody sets the event: without the stop, the child would hang here.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

void releaseMutexNotOwned() {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    // The mutex was initialised free and has not been waited for, so the calling thread cannot be
    // its owner.
    KeReleaseMutex(&m, FALSE);
}

void freeTwice() {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, ZvPoolTag("Test"));
    ExFreePool(p);
    ExFreePool(p);
}

using ExecutiveDeathTest = ExecutiveTest;

TEST_F(ExecutiveDeathTest, FaultsStopWithAReport) {
    // The threadsafe style runs the test program anew for each child instead of continuing from a
    // bare fork, which matters in a process that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched against the child's error output, so dying for another reason does not
    // pass.
    EXPECT_DEATH(recursiveSpinLock(), "stop: spin lock acquired recursively");
    EXPECT_DEATH(waitAtDispatchLevel(), "stop: a wait at DISPATCH_LEVEL");
    EXPECT_DEATH(releaseMutexNotOwned(), "does not own it");
    EXPECT_DEATH(freeTwice(), "not in the pool");
}

}  // namespace
