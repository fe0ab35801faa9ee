// The executive: IRQL and spin locks, dispatcher objects and waits, system threads, timers and
// DPCs, work items, pool, time, objects and handles, and the stop.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include "kernel_internal.h"
#include "zv/platform/clock.h"

namespace zv::kernel::detail {
namespace {

using namespace std::chrono;

// Lock order: the dispatcher lock is taken alone or before the work-queue lock; the object,
// handle and pool tables each have a lock of their own, taken alone.
std::mutex g_dispatcher;
std::condition_variable g_timerCv;  // the timer list changed, or time passed a due time
std::condition_variable g_dpcCv;    // the DPC queue changed

std::atomic<zv::platform::Clock*> g_clock{nullptr};
WakeAt g_wakeAt;  // set before start, read by the timer thread
StopHandler g_stopHandler;
std::mutex g_stopMutex;

zv::platform::Clock::Monotonic g_boot;
std::atomic<ULONG> g_increment{156250};

// ---- the thread that expires timers, the thread that runs DPCs, and the work-item pool ----
struct TimerKey {
    ULONGLONG due;
    std::uint64_t seq;
    PKTIMER timer;
    // seq breaks ties, so timers with one due time expire in the order they were set, and the set
    // does not take two of them for duplicates and drop one.
    bool operator<(const TimerKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};
std::set<TimerKey> g_timers;  // under g_dispatcher
std::uint64_t g_timerSeq = 0;
ULONGLONG g_wakeScheduled = 0;  // due time a virtual-clock wake is set for
std::deque<PKDPC> g_dpcs;       // under g_dispatcher
// True while the DPC thread runs a routine with the lock released, so that a flush does not
// mistake an empty queue for finished work.
bool g_dpcRunning = false;
std::thread g_timerThread, g_dpcThread;
bool g_executiveStop = false;

// queued is true from IoQueueWorkItem until a worker takes the item off g_work; it catches a
// second queueing and the freeing of an item the queue still points to. Guarded by g_workMutex.
struct WorkItem {
    PDEVICE_OBJECT device = nullptr;
    PIO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    bool queued = false;
};
std::mutex g_workMutex;
std::condition_variable g_workCv;
std::deque<WorkItem*> g_work;
int g_workRunning = 0;
std::vector<std::thread> g_workers;
bool g_workStop = false;

std::mutex g_threadsMutex;
std::vector<PKTHREAD> g_threads;  // system threads not yet joined

// A thread in a wait, woken only by a change of an object it waits for: with one wake-up for
// every waiter at each signal, a busy driver's threads would queue up behind each other on the
// dispatcher lock at every event. One per thread, shared, so that a wake-up given after the
// lock is released never reaches a thread that has ended.
struct Waiter {
    std::condition_variable cv;
    const void* const* objects = nullptr;  // while the thread waits; under g_dispatcher
    ULONG count = 0;
};
std::vector<std::shared_ptr<Waiter>> g_waiters;  // under g_dispatcher

// Under g_dispatcher: the calling thread waits for these objects while the scope lasts.
class WaitScope {
  public:
    // A wait inside a wait (an action the virtual clock runs while this thread moves time on)
    // gets a waiter of its own.
    WaitScope(const void* const* objects, ULONG count)
        : m_w(own()->count ? std::make_shared<Waiter>() : own()) {
        // The array is only borrowed, so it must outlive the scope. The lock must be held here and
        // in the destructor, since Wakes::add reads these fields from other threads.
        m_w->objects = objects;
        m_w->count = count;
        g_waiters.push_back(m_w);
    }
    ~WaitScope() {
        g_waiters.erase(std::find(g_waiters.begin(), g_waiters.end(), m_w));
        m_w->objects = nullptr;
        m_w->count = 0;
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    std::condition_variable& cv() { return m_w->cv; }

  private:
    static const std::shared_ptr<Waiter>& own() {
        thread_local const auto w = std::make_shared<Waiter>();
        return w;
    }
    std::shared_ptr<Waiter> m_w;
};

// The waiters of objects that may have become signalled, taken under g_dispatcher and woken
// when this goes, after the lock: a woken thread then does not block on the lock at once.
// Declared before the lock's guard.
class Wakes {
  public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() {
        // One notify per waiter is enough, since a Waiter serves a single thread. A waiter added
        // twice merely tests its condition once more.
        for (const auto& w : m_woken) w->cv.notify_one();
    }
    void add(const void* object) {
        for (const auto& w : g_waiters) {
            if (std::find(w->objects, w->objects + w->count, object) != w->objects + w->count)
                m_woken.push_back(w);
        }
    }

  private:
    std::vector<std::shared_ptr<Waiter>> m_woken;
};

}  // namespace

// The calling thread's own state, such as its IRQL, driver and owned mutexes. Its address doubles
// as the spin lock owner token.
ThreadState& self() {
    thread_local ThreadState state;
    return state;
}

std::mutex& dispatcherLock() { return g_dispatcher; }
// Wakes the waiting threads whatever they wait for, and they test their conditions again. The
// caller holds dispatcherLock(), which the walk over g_waiters needs.
void signalWaiters() {
    for (const auto& w : g_waiters) w->cv.notify_one();
}

zv::platform::Clock& kclock() {
    zv::platform::Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : zv::platform::currentClock();
}

ULONG timeIncrement() { return g_increment.load(); }

// Time since startExecutive in 100 ns units: 2 ms give 20000. Timer due times use this scale, so
// setting the wall clock does not move them.
ULONGLONG interruptTime() {
    const auto d = kclock().now() - g_boot;
    return static_cast<ULONGLONG>(duration_cast<nanoseconds>(d).count() / 100);
}

LONGLONG systemTime() {
    // The span from 1601, where NT system time starts, to 1970, in 100 ns units: 11644473600
    // seconds times 10000000.
    constexpr LONGLONG kEpochTo1601 = 116444736000000000LL;
    const auto since = kclock().wallNow().time_since_epoch();
    return duration_cast<nanoseconds>(since).count() / 100 + kEpochTo1601;
}

// Turns an NT timeout into milliseconds. A null pointer means a wait without end, negative values
// are relative and positive ones are points in system time. Zero, or a point already past, gives
// 0, which waitObjects treats as a poll.
std::optional<std::int64_t> timeoutMs(const LARGE_INTEGER* timeout) {
    if (!timeout) return std::nullopt;
    LONGLONG t = timeout->QuadPart;
    if (t > 0) t = std::min<LONGLONG>(0, systemTime() - t);  // absolute: the time left, negated
    // Rounded up so that a wait is not cut short: -15000 (1.5 ms) gives 24999 / 10000 = 2, and -1
    // gives 1 rather than a poll.
    return (-t + 9999) / 10000;
}

// Ends the process with a report that names the driver, taken from the calling thread when none is
// passed. Several callers hold the dispatcher lock or a table's lock at this point, so a stop
// handler must not call functions that take those locks, nor setStopHandler, as g_stopMutex is
// held around it.
[[noreturn]] void stop(const std::string& fault, DriverRecord* driver) {
    if (!driver) driver = self().driver;
    const std::string report =
        "driver host stop: " + fault + " (driver " + (driver ? driverName(driver) : "none") + ")";
    {
        std::lock_guard guard(g_stopMutex);
        if (g_stopHandler) {
            g_stopHandler(report);
        } else {
            syslog(LOG_CRIT, "%s", report.c_str());
        }
    }
    std::abort();
}

// ---- objects and handles -----------------------------------------------------------------------

namespace {
struct ObjectInfo {
    LONG refs = 1;
    std::function<void()> destroy;
};
std::mutex g_objectsMutex;
std::unordered_map<void*, ObjectInfo>& objects() {
    // Allocated once and never deleted, so the table stays usable while static objects are torn
    // down at exit; handles() and pool() do the same.
    static auto* m = new std::unordered_map<void*, ObjectInfo>;
    return *m;
}
struct HandleEntry {
    void* object;
    int kind;
    std::function<void()> close;
};
std::mutex g_handlesMutex;
std::map<std::uintptr_t, HandleEntry>& handles() {
    static auto* m = new std::map<std::uintptr_t, HandleEntry>;
    return *m;
}
// Values go 4, 8, 12 and are not given out again after a close, so a stale handle is not found; 0
// is never issued.
std::uintptr_t g_nextHandle = 4;
}  // namespace

void registerObject(void* object, std::function<void()> destroy) {
    std::lock_guard guard(g_objectsMutex);
    objects()[object] = ObjectInfo{1, std::move(destroy)};
}

void setObjectDestroy(void* object, std::function<void()> destroy) {
    std::lock_guard guard(g_objectsMutex);
    auto it = objects().find(object);
    if (it == objects().end()) stop("destroy routine for an object the kernel does not know");
    it->second.destroy = std::move(destroy);
}

bool isObject(void* object) {
    std::lock_guard guard(g_objectsMutex);
    return objects().count(object) != 0;
}

void referenceObject(void* object) {
    std::lock_guard guard(g_objectsMutex);
    auto it = objects().find(object);
    if (it == objects().end()) stop("reference to an object the kernel does not know");
    ++it->second.refs;
}

void dereferenceObject(void* object) {
    // Declared outside the locked block so that the routine runs after g_objectsMutex is released:
    // it may drop references to other objects, which takes the same mutex.
    std::function<void()> destroy;
    {
        std::lock_guard guard(g_objectsMutex);
        auto it = objects().find(object);
        if (it == objects().end()) stop("dereference of an object the kernel does not know");
        if (--it->second.refs > 0) return;
        destroy = std::move(it->second.destroy);
        // The entry goes before the routine runs, because destroy may free the memory and a new
        // object could then register at the same address.
        objects().erase(it);
    }
    if (destroy) destroy();
}

HANDLE newHandle(void* object, int kind, std::function<void()> close) {
    std::lock_guard guard(g_handlesMutex);
    const std::uintptr_t h = g_nextHandle;
    g_nextHandle += 4;
    handles()[h] = HandleEntry{object, kind, std::move(close)};
    return reinterpret_cast<HANDLE>(h);
}

void* handleObject(HANDLE h, int kind) {
    std::lock_guard guard(g_handlesMutex);
    auto it = handles().find(reinterpret_cast<std::uintptr_t>(h));
    if (it == handles().end() || it->second.kind != kind) return nullptr;
    return it->second.object;
}

// ---- pool ---------------------------------------------------------------------------------------

namespace {
struct PoolBlock {
    SIZE_T size;
    ULONG tag;
    DriverRecord* owner;
};
std::mutex g_poolMutex;
std::unordered_map<void*, PoolBlock>& pool() {
    static auto* m = new std::unordered_map<void*, PoolBlock>;
    return *m;
}
std::atomic<std::uint32_t> g_failAfter{0}, g_failCount{0};
std::atomic<ULONG> g_failTag{0};

// Uses up one step of the plan per matching request. With after 2 and count 1, the first two calls
// lower g_failAfter to 1 and 0 and return false, the third lowers g_failCount to 0 and returns
// true, and later calls return false at the first test.
bool injectedFailure(ULONG tag) {
    if (g_failCount.load() == 0) return false;
    const ULONG want = g_failTag.load();
    if (want != 0 && want != tag) return false;
    std::uint32_t after = g_failAfter.load();
    while (after > 0) {
        // A failed exchange reloads after, so the loop goes on with the current value and two
        // threads cannot use up the same step.
        if (g_failAfter.compare_exchange_weak(after, after - 1)) return false;
    }
    std::uint32_t count = g_failCount.load();
    while (count > 0) {
        if (g_failCount.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
}
}  // namespace

std::size_t poolBlocksOf(const DriverRecord* d) {
    std::lock_guard guard(g_poolMutex);
    std::size_t n = 0;
    for (const auto& [p, b] : pool()) n += (b.owner == d);
    return n;
}

std::string driverName(const DriverRecord* d) { return d ? d->service : std::string("none"); }

// ---- the executive's threads -----------------------------------------------------------------

namespace {

// DpcData doubles as the queued mark: non-null means the DPC is in g_dpcs. Callers hold
// g_dispatcher and have found it null.
void queueDpcLocked(PKDPC dpc) {
    dpc->DpcData = dpc;
    g_dpcs.push_back(dpc);
    g_dpcCv.notify_all();
}

// Signals the timers whose due time has come, queues their DPCs and puts periodic timers back.
// Waiters are only collected in wakes and are woken when the caller's object goes.
void expireTimersLocked(Wakes& wakes) {
    const ULONGLONG now = interruptTime();
    while (!g_timers.empty() && g_timers.begin()->due <= now) {
        TimerKey k = *g_timers.begin();
        g_timers.erase(g_timers.begin());
        PKTIMER t = k.timer;
        t->Header.Inserted = FALSE;
        t->Header.SignalState = 1;
        wakes.add(t);
        // A DPC still queued from an earlier expiry is not queued again, so several expiries can
        // end in one run of the routine.
        if (t->Dpc && !t->Dpc->DpcData) {
            t->Dpc->SystemArgument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(k.due));
            t->Dpc->SystemArgument2 = nullptr;
            queueDpcLocked(t->Dpc);
        }
        if (t->Period > 0) {
            // Counted from the planned time, not from now, so a late pass does not shift the
            // period. Due at 1000000 with a period of 10 ms and now at 1250000, the loop expires
            // it for 1000000, 1100000 and 1200000 and leaves it set for 1300000.
            t->DueTime.QuadPart = k.due + static_cast<ULONGLONG>(t->Period) * 10000;
            t->Header.Inserted = TRUE;
            g_timers.insert(TimerKey{t->DueTime.QuadPart, ++g_timerSeq, t});
        }
    }
}

void timerThread() {
    std::unique_lock lock(g_dispatcher);
    while (!g_executiveStop) {
        {
            Wakes wakes;  // timers are rare: woken under the lock
            expireTimersLocked(wakes);
        }
        if (g_timers.empty()) {
            g_timerCv.wait(lock);
            continue;
        }
        const ULONGLONG due = g_timers.begin()->due;
        const ULONGLONG now = interruptTime();
        // Time has moved on since expireTimersLocked looked at it; without this test the unsigned
        // subtraction below could wrap to a huge wait.
        if (due <= now) continue;
        // Rounded up to whole milliseconds: 15000 units give 2 ms. Rounding down would make the
        // thread spin through the last millisecond.
        const auto waitMs = milliseconds((due - now + 9999) / 10000);
        if (g_wakeAt) {
            // Virtual time moves only when someone advances it; it wakes us when it passes.
            if (g_wakeScheduled != due) {
                g_wakeScheduled = due;
                // The callback takes g_dispatcher, which is held here, so g_wakeAt has to keep it
                // for later and not run it at once on this thread. As the lock is held until the
                // wait below, the wake-up cannot slip in before the thread listens.
                g_wakeAt(waitMs, [] {
                    std::lock_guard guard(g_dispatcher);
                    g_timerCv.notify_all();
                });
            }
            g_timerCv.wait(lock);
        } else {
            g_timerCv.wait_for(lock, waitMs);
        }
    }
}

void dpcThread() {
    // DPC routines run at DISPATCH_LEVEL, so the IRQL checks in other calls stop one that tries to
    // block or to allocate paged pool.
    self().irql = DISPATCH_LEVEL;
    std::unique_lock lock(g_dispatcher);
    for (;;) {
        g_dpcCv.wait(lock, [] { return g_executiveStop || !g_dpcs.empty(); });
        // The queue is empty here only when stopping, so DPCs queued before the stop still run.
        if (g_dpcs.empty()) break;
        PKDPC dpc = g_dpcs.front();
        g_dpcs.pop_front();
        // Cleared, and the fields copied, before the lock goes: the routine may queue its own DPC
        // again or free the memory it lives in, so dpc is not read after the call.
        dpc->DpcData = nullptr;
        g_dpcRunning = true;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        lock.unlock();
        {
            DriverScope scope(driverOfAddress(reinterpret_cast<const void*>(routine)));
            routine(dpc, context, a1, a2);
            if (self().irql != DISPATCH_LEVEL) stop("a DPC routine returned at another IRQL");
        }
        lock.lock();
        g_dpcRunning = false;
        g_dpcCv.notify_all();
    }
}

void workerThread() {
    std::unique_lock lock(g_workMutex);
    for (;;) {
        g_workCv.wait(lock, [] { return g_workStop || !g_work.empty(); });
        if (g_work.empty()) break;
        WorkItem* item = g_work.front();
        g_work.pop_front();
        // From here on the item may be queued again or freed, even by its own routine, which is
        // why the fields are copied and item is not used after the unlock.
        item->queued = false;
        ++g_workRunning;
        PDEVICE_OBJECT device = item->device;
        PIO_WORKITEM_ROUTINE routine = item->routine;
        PVOID context = item->context;
        lock.unlock();
        {
            DriverScope scope(driverOfAddress(reinterpret_cast<const void*>(routine)));
            routine(device, context);
            if (self().irql != PASSIVE_LEVEL) stop("a work item returned above PASSIVE_LEVEL");
        }
        dereferenceObject(device);  // taken when it was queued
        lock.lock();
        --g_workRunning;
        g_workCv.notify_all();
    }
}

}  // namespace

// useClock must come before this, since g_boot is read from the clock and interrupt time counts
// from there. The stop flags are reset so that a start can follow an earlier stopExecutive.
void startExecutive(const KernelOptions& options) {
    g_increment = options.timeIncrement ? options.timeIncrement : 156250;
    g_boot = kclock().now();
    {
        std::lock_guard guard(g_dispatcher);
        g_executiveStop = false;
        g_wakeScheduled = 0;
    }
    {
        std::lock_guard guard(g_workMutex);
        g_workStop = false;
    }
    g_timerThread = std::thread(timerThread);
    g_dpcThread = std::thread(dpcThread);
    for (unsigned i = 0; i < std::max(1u, options.workerThreads); ++i) {
        g_workers.emplace_back(workerThread);
    }
}

// Stops the workers first, while the timer and DPC threads still run, so that queued work which
// waits for a timer or a DPC can finish. Workers and the DPC thread empty their queues before they
// leave; timers not yet due are dropped.
void stopExecutive() {
    {
        std::lock_guard guard(g_workMutex);
        g_workStop = true;
        g_workCv.notify_all();
    }
    for (auto& t : g_workers) t.join();
    g_workers.clear();
    {
        std::lock_guard guard(g_dispatcher);
        g_executiveStop = true;
        g_timerCv.notify_all();
        g_dpcCv.notify_all();
    }
    g_timerThread.join();
    g_dpcThread.join();
    std::lock_guard guard(g_dispatcher);
    g_timers.clear();
    g_dpcs.clear();
}

void waitForIdleQueues() {
    // A DPC may queue a work item and a work item may queue a DPC, so one pass over both queues
    // can leave new entries in the first; hence the repeats.
    for (int round = 0; round < 3; ++round) {
        {
            std::unique_lock lock(g_dispatcher);
            Wakes wakes;
            expireTimersLocked(wakes);  // what is due now, whether or not the timer thread woke yet
            g_dpcCv.wait(lock, [] { return g_dpcs.empty() && !g_dpcRunning; });
        }
        std::unique_lock lock(g_workMutex);
        g_workCv.wait(lock, [] { return g_work.empty() && g_workRunning == 0; });
    }
}

namespace {
bool routineOf(const void* routine, const DriverRecord* d) {
    return routine && driverOfAddress(routine) == d;
}
}  // namespace

// Lists what a driver has left behind, for example "a timer set; 2 pool block(s) not freed".
// Timers, DPCs and work items are only noted as present, while threads and pool blocks are
// counted. A timer is put down to a driver by its DPC routine, so one without a DPC is not
// reported.
std::string leftoversOf(const DriverRecord* d) {
    std::string left;
    {
        std::lock_guard guard(g_dispatcher);
        for (const auto& k : g_timers) {
            if (routineOf(k.timer->Dpc
                              ? reinterpret_cast<const void*>(k.timer->Dpc->DeferredRoutine)
                              : nullptr,
                          d)) {
                left += "a timer set; ";
                break;
            }
        }
        for (PKDPC dpc : g_dpcs) {
            if (routineOf(reinterpret_cast<const void*>(dpc->DeferredRoutine), d)) {
                left += "a DPC queued; ";
                break;
            }
        }
    }
    {
        std::lock_guard guard(g_workMutex);
        for (WorkItem* w : g_work) {
            if (routineOf(reinterpret_cast<const void*>(w->routine), d)) {
                left += "a work item queued; ";
                break;
            }
        }
    }
    if (d->threads.load() > 0) left += std::to_string(d->threads.load()) + " thread(s) running; ";
    if (const std::size_t n = poolBlocksOf(d); n > 0) {
        left += std::to_string(n) + " pool block(s) not freed; ";
    }
    if (!left.empty()) left.resize(left.size() - 2);
    return left;
}

// Reaps threads whose body has ended. They are joined outside g_threadsMutex, on a list moved out,
// so other threads can go on creating threads. A system thread that calls this is not finished yet
// and so does not join itself.
void joinFinishedThreads() {
    std::vector<PKTHREAD> done;
    {
        std::lock_guard guard(g_threadsMutex);
        auto it = std::partition(g_threads.begin(), g_threads.end(),
                                 [](PKTHREAD t) { return !t->finished.load(); });
        done.assign(it, g_threads.end());
        g_threads.erase(it, g_threads.end());
    }
    for (PKTHREAD t : done) {
        if (t->thread.joinable()) t->thread.join();
        dereferenceObject(t);  // the reference of the running thread
    }
}

// The list is swapped out first because a thread still running may call PsCreateSystemThread,
// which needs g_threadsMutex; holding it during the join would deadlock.
void joinAllThreads() {
    std::vector<PKTHREAD> all;
    {
        std::lock_guard guard(g_threadsMutex);
        all.swap(g_threads);
    }
    for (PKTHREAD t : all) {
        if (t->thread.joinable()) t->thread.join();
        dereferenceObject(t);
    }
}

}  // namespace zv::kernel::detail

using namespace zv::kernel::detail;

// ---- host entry points of the executive ---------------------------------------------------------

namespace zv::kernel {
void setStopHandler(StopHandler handler) {
    std::lock_guard guard(g_stopMutex);
    g_stopHandler = std::move(handler);
}
// Call before startExecutive, as g_wakeAt is stored without a lock and the timer thread reads it.
// A null clock falls back to currentClock(); an empty wakeAt makes the timer thread sleep in real
// time.
void useClock(zv::platform::Clock* c, WakeAt wakeAt) {
    g_clock.store(c, std::memory_order_release);
    g_wakeAt = std::move(wakeAt);
}
// Lets the next after matching allocations succeed and then fails count of them; tag 0 matches any
// tag. The count is stored last because a nonzero count switches the plan on.
void failPoolAllocations(std::uint32_t after, std::uint32_t count, ULONG tag) {
    g_failTag = tag;
    g_failAfter = after;
    g_failCount = count;
}
std::size_t poolBlocksInUse() {
    std::lock_guard guard(g_poolMutex);
    std::size_t n = 0;
    for (const auto& [p, b] : pool()) n += (b.owner != nullptr);
    return n;
}
}  // namespace zv::kernel

// ---- IRQL and spin locks -----------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return self().irql; }

// IRQL is a per-thread number here: raising it holds off no other thread and only feeds the checks
// in other calls.
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < self().irql) stop("KeRaiseIrql to a lower IRQL");
    *oldIrql = self().irql;
    self().irql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql) {
    if (newIrql > self().irql) stop("KeLowerIrql to a higher IRQL");
    self().irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace {
ULONG_PTR selfToken() { return reinterpret_cast<ULONG_PTR>(&self()); }

// The lock word is 0 when free and otherwise holds the owner's token. A second acquire by the
// owner would spin for ever, so it is a stop.
void spinAcquire(PKSPIN_LOCK lock) {
    auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
    const ULONG_PTR me = selfToken();
    if (word->load(std::memory_order_relaxed) == me) stop("spin lock acquired recursively");
    for (;;) {
        // Reset on each round, since a failed exchange overwrites expected with the value it
        // found.
        ULONG_PTR expected = 0;
        if (word->compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
        std::this_thread::yield();
    }
}

void spinRelease(PKSPIN_LOCK lock) {
    auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
    if (word->load(std::memory_order_relaxed) != selfToken()) {
        stop("spin lock released by a thread that does not hold it");
    }
    word->store(0, std::memory_order_release);
}
}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    if (self().irql > DISPATCH_LEVEL) stop("KeAcquireSpinLock above DISPATCH_LEVEL");
    spinAcquire(lock);
    *oldIrql = self().irql;
    self().irql = DISPATCH_LEVEL;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    spinRelease(lock);
    self().irql = newIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (self().irql < DISPATCH_LEVEL) stop("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    spinAcquire(lock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { spinRelease(lock); }

VOID KeEnterCriticalRegion() { ++self().criticalRegion; }
VOID KeLeaveCriticalRegion() {
    if (--self().criticalRegion < 0) stop("KeLeaveCriticalRegion without KeEnterCriticalRegion");
}

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    char text[128];
    std::snprintf(text, sizeof text, "bug check 0x%08X (0x%lX, 0x%lX, 0x%lX, 0x%lX)", code,
                  static_cast<unsigned long>(p1), static_cast<unsigned long>(p2),
                  static_cast<unsigned long>(p3), static_cast<unsigned long>(p4));
    stop(text);
}

// ---- pool ---------------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    if ((type & 1) == PagedPool && self().irql > APC_LEVEL)
        stop("paged pool allocated at DISPATCH_LEVEL");
    if (injectedFailure(tag)) return nullptr;
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) return nullptr;
    std::lock_guard guard(g_poolMutex);
    pool()[p] = PoolBlock{bytes, tag, self().driver};
    return p;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
    return ExAllocatePoolWithTag(type, bytes, ZvPoolTag("None"));
}

VOID ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (!block) stop("ExFreePool of a null block");
    {
        std::lock_guard guard(g_poolMutex);
        auto it = pool().find(block);
        if (it == pool().end()) stop("a block freed that is not in the pool (freed twice?)");
        if (tag != 0 && it->second.tag != tag) stop("a block freed with another tag than its own");
        // Removed before std::free: once freed, the address can be handed to another thread, whose
        // new entry this erase would then take out.
        pool().erase(it);
    }
    std::free(block);
}

VOID ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

// ---- dispatcher objects and waits ------------------------------------------------------------

namespace {

// Tells whether the calling thread could take the object now. A mutex is also open to its owner
// whatever its count, which makes it recursive. Called under g_dispatcher.
bool signalled(PVOID object) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (h->Type == kMutant) {
        auto* m = static_cast<PKMUTEX>(object);
        return m->Header.SignalState > 0 || m->OwnerThread == KeGetCurrentThread();
    }
    return h->SignalState > 0;
}

// Takes what a satisfied wait takes; true when the object was an abandoned mutex.
bool acquire(PVOID object) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    switch (h->Type) {
        case kEventSynchronization:
        case kTimerSynchronization:
            h->SignalState = 0;
            return false;
        case kSemaphore:
            --h->SignalState;
            return false;
        case kMutant: {
            auto* m = static_cast<PKMUTEX>(object);
            const bool abandoned = m->Abandoned;
            m->Abandoned = FALSE;
            // Only a first acquire records the owner and enters the mutex in the thread's list;
            // recursive ones just lower the count further: 1, 0, -1.
            if (m->Header.SignalState > 0) {
                m->OwnerThread = KeGetCurrentThread();
                self().mutexes.push_back(m);
            }
            --m->Header.SignalState;
            return abandoned;
        }
        // Notification events, notification timers and threads stay signalled, so one signal can
        // satisfy many waits.
        default:
            return false;
    }
}

// Tests and takes the objects in one hold of g_dispatcher, so no other thread can take one in
// between. Wait-all takes nothing until the objects are all signalled together. Wait-any takes the
// lowest signalled index and adds it to the status: with objects 1 and 2 signalled, the result is
// STATUS_WAIT_0 + 1.
NTSTATUS waitObjects(ULONG count, PVOID* objects, bool waitAll, PLARGE_INTEGER timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) stop("a wait for no or too many objects");
    const auto ms = timeoutMs(timeout);
    if (self().irql >= DISPATCH_LEVEL && !(ms && *ms == 0)) stop("a wait at DISPATCH_LEVEL");
    std::unique_lock lock(g_dispatcher);
    auto ready = [&] {
        if (waitAll) {
            for (ULONG i = 0; i < count; ++i) {
                if (!signalled(objects[i])) return false;
            }
            return true;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (signalled(objects[i])) return true;
        }
        return false;
    };
    bool ok;
    if (ms && *ms == 0) {
        ok = ready();
    } else {
        // Registered only for a wait that can block, so that Wakes::add finds this thread by its
        // objects. The scope ends while the lock is still held.
        WaitScope scope(objects, count);
        if (!ms) {
            scope.cv().wait(lock, ready);
            ok = true;
        } else {
            ok = kclock().waitFor(lock, scope.cv(), milliseconds(*ms), ready);
        }
    }
    if (!ok) return STATUS_TIMEOUT;
    if (waitAll) {
        bool abandoned = false;
        for (ULONG i = 0; i < count; ++i) abandoned |= acquire(objects[i]);
        return abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (signalled(objects[i])) {
            return (acquire(objects[i]) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) +
                   static_cast<NTSTATUS>(i);
        }
    }
    return STATUS_TIMEOUT;  // not reached: ready() held under the lock
}

void checkWaitable(PVOID object) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    switch (h->Type) {
        case kEventNotification:
        case kEventSynchronization:
        case kMutant:
        case kSemaphore:
        case kThread:
        case kTimerNotification:
        case kTimerSynchronization:
            return;
        default:
            stop("a wait for something that is no dispatcher object");
    }
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    checkWaitable(object);
    return waitObjects(1, &object, false, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlocks) {
    if (count > THREAD_WAIT_OBJECTS && !waitBlocks)
        stop("more than three objects without wait blocks");
    for (ULONG i = 0; i < count; ++i) checkWaitable(objects[i]);
    return waitObjects(count, objects, type == WaitAll, timeout);
}

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = type == NotificationEvent ? kEventNotification : kEventSynchronization;
    event->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    // Declared before the guard so that it is destroyed after it, and the wake-ups go out once the
    // lock is free. By then a waiter may already have freed the event, so nothing may touch it
    // after the unlock.
    Wakes wakes;
    std::lock_guard guard(g_dispatcher);
    const LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    wakes.add(event);
    return old;
}

VOID KeClearEvent(PRKEVENT event) {
    std::lock_guard guard(g_dispatcher);
    event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard guard(g_dispatcher);
    const LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard guard(g_dispatcher);
    return event->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
    semaphore->Header.Type = kSemaphore;
    semaphore->Header.SignalState = count;
    semaphore->Limit = limit;
    InitializeListHead(&semaphore->Header.WaitListHead);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    Wakes wakes;
    std::lock_guard guard(g_dispatcher);
    const LONG old = semaphore->Header.SignalState;
    // Written as a subtraction because old + adjustment could overflow. With limit 5 and count 3,
    // an adjustment of 2 passes (3 > 3 is false) and one of 3 stops (3 > 2).
    if (adjustment <= 0 || old > semaphore->Limit - adjustment)
        stop("semaphore released over its limit");
    semaphore->Header.SignalState += adjustment;
    wakes.add(semaphore);
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
    std::lock_guard guard(g_dispatcher);
    return semaphore->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    mutex->Header.Type = kMutant;
    mutex->Header.SignalState = 1;
    InitializeListHead(&mutex->Header.WaitListHead);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    Wakes wakes;
    std::lock_guard guard(g_dispatcher);
    if (mutex->Header.SignalState > 0 || mutex->OwnerThread != KeGetCurrentThread()) {
        stop("a mutex released by a thread that does not own it");
    }
    const LONG old = mutex->Header.SignalState;
    // Only the release that matches the first acquire frees the mutex. From -1, one release gives
    // 0 and keeps ownership, the next gives 1 and wakes the waiters.
    if (++mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        auto& owned = self().mutexes;
        owned.erase(std::remove(owned.begin(), owned.end(), mutex), owned.end());
        wakes.add(mutex);
    }
    return old;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    std::lock_guard guard(g_dispatcher);
    return mutex->Header.SignalState;
}

VOID ExInitializeFastMutex(PFAST_MUTEX mutex) {
    mutex->Count = 1;
    mutex->Owner = nullptr;
    mutex->Contention = 0;
    KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX mutex) {
    if (self().irql > APC_LEVEL) stop("ExAcquireFastMutex above APC_LEVEL");
    std::unique_lock lock(g_dispatcher);
    if (mutex->Owner == KeGetCurrentThread() && mutex->Count == 0)
        stop("fast mutex acquired recursively");
    // The mutex address itself is the key that ExReleaseFastMutex passes to Wakes::add.
    const void* const objects[] = {mutex};
    WaitScope scope(objects, 1);
    scope.cv().wait(lock, [&] { return mutex->Count == 1; });
    mutex->Count = 0;
    mutex->Owner = KeGetCurrentThread();
    mutex->OldIrql = self().irql;
    self().irql = APC_LEVEL;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
    std::lock_guard guard(g_dispatcher);
    if (mutex->Count != 1) return FALSE;
    mutex->Count = 0;
    mutex->Owner = KeGetCurrentThread();
    mutex->OldIrql = self().irql;
    self().irql = APC_LEVEL;
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX mutex) {
    Wakes wakes;
    std::lock_guard guard(g_dispatcher);
    if (mutex->Count != 0 || mutex->Owner != KeGetCurrentThread())
        stop("a fast mutex released by a thread that does not own it");
    mutex->Count = 1;
    mutex->Owner = nullptr;
    // Read before the guard goes, as the next owner overwrites OldIrql with its own level.
    self().irql = static_cast<KIRQL>(mutex->OldIrql);
    wakes.add(mutex);
}

// ---- timers and DPCs ----------------------------------------------------------------------------

VOID KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

// The timer must not be set at this point: clearing Inserted would leave its entry in g_timers,
// where removeTimerLocked would no longer look for it.
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    timer->Header.Type = type == NotificationTimer ? kTimerNotification : kTimerSynchronization;
    timer->Header.SignalState = 0;
    timer->Header.Inserted = FALSE;
    InitializeListHead(&timer->Header.WaitListHead);
    timer->DueTime.QuadPart = 0;
    timer->Dpc = nullptr;
    timer->Period = 0;
}

namespace {
// Walks the set because it is ordered by due time and seq, not by timer; Inserted saves the walk
// for a timer that is not set. Needs g_dispatcher.
bool removeTimerLocked(PKTIMER timer) {
    if (!timer->Header.Inserted) return false;
    for (auto it = g_timers.begin(); it != g_timers.end(); ++it) {
        if (it->timer == timer) {
            g_timers.erase(it);
            break;
        }
    }
    timer->Header.Inserted = FALSE;
    return true;
}
}  // namespace

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

// Sets the timer anew; TRUE means an earlier setting was still pending and has been replaced. A
// negative due time is relative and others are points in system time, but the stored one is
// interrupt time: with now at 1000000, -50000 gives 1050000.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    if (self().irql > DISPATCH_LEVEL) stop("KeSetTimer above DISPATCH_LEVEL");
    if (periodMs < 0) stop("KeSetTimerEx with a negative period");
    std::lock_guard guard(g_dispatcher);
    const bool was = removeTimerLocked(timer);
    const ULONGLONG now = interruptTime();
    ULONGLONG due;
    if (dueTime.QuadPart < 0) {
        due = now + static_cast<ULONGLONG>(-dueTime.QuadPart);
    } else {
        // An absolute time is turned into a distance once, here, so a later change of the wall
        // clock does not move the timer. One already past is due at once.
        const LONGLONG left = dueTime.QuadPart - systemTime();
        due = left > 0 ? now + static_cast<ULONGLONG>(left) : now;
    }
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = periodMs;
    timer->DueTime.QuadPart = due;
    timer->Header.Inserted = TRUE;
    g_timers.insert(TimerKey{due, ++g_timerSeq, timer});
    // The new timer may come before the one the timer thread sleeps for, so the thread has to look
    // again.
    g_timerCv.notify_all();
    return was ? TRUE : FALSE;
}

// Takes back only the pending expiry: a DPC already queued by an earlier one still runs unless
// KeRemoveQueueDpc removes it.
BOOLEAN KeCancelTimer(PKTIMER timer) {
    std::lock_guard guard(g_dispatcher);
    return removeTimerLocked(timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    std::lock_guard guard(g_dispatcher);
    return timer->Header.SignalState > 0;
}

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;
    dpc->Importance = 1;
    dpc->Number = 0;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->DpcData = nullptr;
}

// Returns FALSE when the DPC is already queued; the arguments given first then stay in force.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID a1, PVOID a2) {
    std::lock_guard guard(g_dispatcher);
    if (dpc->DpcData) return FALSE;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    queueDpcLocked(dpc);
    return TRUE;
}

// A run already under way is not affected, since dpcThread clears DpcData before the call;
// KeFlushQueuedDpcs waits for such a run.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    std::lock_guard guard(g_dispatcher);
    if (!dpc->DpcData) return FALSE;
    g_dpcs.erase(std::remove(g_dpcs.begin(), g_dpcs.end(), dpc), g_dpcs.end());
    dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs() {
    // This also keeps a DPC routine, which runs at DISPATCH_LEVEL, from waiting here for its own
    // end.
    if (self().irql != PASSIVE_LEVEL) stop("KeFlushQueuedDpcs above PASSIVE_LEVEL");
    std::unique_lock lock(g_dispatcher);
    g_dpcCv.wait(lock, [] { return g_dpcs.empty() && !g_dpcRunning; });
}

// ---- delays and time ----------------------------------------------------------------------------

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (self().irql > APC_LEVEL) stop("KeDelayExecutionThread above APC_LEVEL");
    if (!interval) stop("KeDelayExecutionThread without an interval");
    LONGLONG t = interval->QuadPart;
    if (t > 0) t = std::min<LONGLONG>(0, systemTime() - t);
    // A delay lasts whole clock ticks, as the system's timer resolution makes it.
    const ULONGLONG inc = timeIncrement();
    // With 156250 units a tick, a delay of 1 ms (10000 units) becomes one tick, and its 15.625 ms
    // round up to 16 ms. A delay of 20 ms takes two ticks and comes to 32 ms.
    const ULONGLONG ticks = (static_cast<ULONGLONG>(-t) + inc - 1) / inc;
    const auto ms = static_cast<std::int64_t>((ticks * inc + 9999) / 10000);
    if (ms > 0) kclock().sleepFor(milliseconds(ms));
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG microseconds) {
    if (microseconds >= 1000) {
        kclock().sleepFor(milliseconds(microseconds / 1000));
        return;
    }
    // Short stalls spin on the real steady clock, not on kclock(), so they end even if nobody
    // advances virtual time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

VOID KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = systemTime(); }
VOID KeQueryTickCount(PLARGE_INTEGER ticks) {
    ticks->QuadPart = static_cast<LONGLONG>(interruptTime() / timeIncrement());
}
ULONG KeQueryTimeIncrement() { return timeIncrement(); }
ULONGLONG KeQueryInterruptTime() { return interruptTime(); }
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    // Interrupt time counts 100 ns units, hence 10000000 a second.
    if (frequency) frequency->QuadPart = 10000000;
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(interruptTime());
    return v;
}

// ---- system threads
// ------------------------------------------------------------------------------

namespace {
// Thrown by PsTerminateSystemThread and caught in threadBody, so ending a thread unwinds its stack
// and runs C++ destructors on the way.
struct ThreadExit {
    NTSTATUS status;
};

// A start routine may return or leave through ThreadExit, which also sets exitStatus. Both ways
// then meet the same checks, give up owned mutexes and signal the thread object.
void threadBody(PKTHREAD t) {
    ThreadState& st = self();
    st.thread = t;
    st.driver = t->owner;
    try {
        t->start(t->context);
    } catch (const ThreadExit& e) {
        t->exitStatus = e.status;
    }
    if (st.irql != PASSIVE_LEVEL) stop("a system thread ended above PASSIVE_LEVEL", t->owner);
    if (st.criticalRegion != 0) stop("a system thread ended inside a critical region", t->owner);
    {
        Wakes wakes;
        std::lock_guard guard(g_dispatcher);
        for (PKMUTEX m : st.mutexes) {  // abandoned: the next owner learns of it
            m->OwnerThread = nullptr;
            // Back to 1 from any recursion depth, as the owner will not release it any more.
            m->Header.SignalState = 1;
            m->Abandoned = TRUE;
            wakes.add(m);
        }
        st.mutexes.clear();
        // Counted out before the signal: a driver that waited for its thread may unload at once.
        if (t->owner) --t->owner->threads;
        t->Header.SignalState = 1;
        wakes.add(t);
    }
    t->finished = true;
}
}  // namespace

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE start, PVOID context) {
    if (self().irql != PASSIVE_LEVEL) stop("PsCreateSystemThread above PASSIVE_LEVEL");
    if (!threadHandle || !start) return STATUS_INVALID_PARAMETER;
    // Ended threads are reaped here, so a driver that starts many short threads does not pile them
    // up.
    joinFinishedThreads();
    auto* t = new _KTHREAD;
    t->Header.Type = kThread;
    t->Header.SignalState = 0;
    InitializeListHead(&t->Header.WaitListHead);
    // The thread counts against the driver whose code holds the start routine, or else against the
    // caller's.
    t->owner = driverOfAddress(reinterpret_cast<const void*>(start));
    if (!t->owner) t->owner = self().driver;
    t->start = start;
    t->context = context;
    // The first reference stands for the running thread and is dropped after its join; the second
    // goes with the handle, so the object lives until both are gone.
    registerObject(t, [t] { delete t; });
    referenceObject(t);  // the handle's
    *threadHandle = newHandle(t, kHandleThread, [t] { dereferenceObject(t); });
    // Counted before the thread starts, since threadBody may count it down at once.
    if (t->owner) ++t->owner->threads;
    {
        std::lock_guard guard(g_threadsMutex);
        g_threads.push_back(t);
    }
    t->thread = std::thread(threadBody, t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    if (!self().thread) stop("PsTerminateSystemThread outside a system thread");
    throw ThreadExit{exitStatus};
}

PKTHREAD KeGetCurrentThread() {
    // Threads the kernel did not start get a thread object of their own at first use, so that
    // mutex ownership works for host threads too.
    ThreadState& st = self();
    if (!st.thread) {
        // One per host thread, gone when that thread ends. It is not registered here, so
        // referenceObject would not know it.
        thread_local _KTHREAD foreign;
        foreign.Header.Type = kThread;
        st.thread = &foreign;
    }
    return st.thread;
}

// The priority is only recorded; the scheduling of the host thread does not change.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    const KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(KeGetCurrentThread()); }

// ---- objects and handles, exported
// ------------------------------------------------------------------

namespace {
struct _OBJECT_TYPE_STUB {
    int kind;
};
_OBJECT_TYPE_STUB g_threadType{kHandleThread}, g_fileType{3}, g_eventType{4};
POBJECT_TYPE g_threadTypePtr = reinterpret_cast<POBJECT_TYPE>(&g_threadType);
POBJECT_TYPE g_fileTypePtr = reinterpret_cast<POBJECT_TYPE>(&g_fileType);
POBJECT_TYPE g_eventTypePtr = reinterpret_cast<POBJECT_TYPE>(&g_eventType);
}  // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
    // Without a type, the handle is taken for a thread's.
    const int kind = type ? reinterpret_cast<_OBJECT_TYPE_STUB*>(type)->kind : kHandleThread;
    void* p = handleObject(handle, kind);
    if (!p) return STATUS_INVALID_HANDLE;
    // The caller owns this reference and gives it back with ObfDereferenceObject; closing the
    // handle does not drop it.
    referenceObject(p);
    *object = p;
    return STATUS_SUCCESS;
}

VOID ObfReferenceObject(PVOID object) { referenceObject(object); }
VOID ObfDereferenceObject(PVOID object) { dereferenceObject(object); }

NTSTATUS ZwClose(HANDLE handle) {
    // Run after the lock is released, because a close routine may drop the last reference and so
    // reach a destroy routine.
    std::function<void()> close;
    {
        std::lock_guard guard(g_handlesMutex);
        auto it = handles().find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles().end()) return STATUS_INVALID_HANDLE;
        close = std::move(it->second.close);
        handles().erase(it);
    }
    if (close) close();
    return STATUS_SUCCESS;
}

// ---- work items
// -----------------------------------------------------------------------------------

struct _IO_WORKITEM {
    WorkItem item;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    if (!device) stop("IoAllocateWorkItem without a device");
    // A simulated allocation failure, set up by failPoolAllocations with this tag or with tag 0.
    if (injectedFailure(ZvPoolTag("IoWk"))) return nullptr;
    auto* w = new _IO_WORKITEM;
    w->item.device = device;
    return w;
}

VOID IoFreeWorkItem(PIO_WORKITEM item) {
    {
        std::lock_guard guard(g_workMutex);
        // Only an item still in g_work is refused. A routine may free its own item, as
        // workerThread has cleared queued by then.
        if (item->item.queued) stop("a work item freed while it is queued");
    }
    delete item;
}

VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
    if (self().irql > DISPATCH_LEVEL) stop("IoQueueWorkItem above DISPATCH_LEVEL");
    std::lock_guard guard(g_workMutex);
    if (item->item.queued) stop("a work item queued twice");
    referenceObject(item->item.device);  // the device stays while its work is queued
    item->item.routine = routine;
    item->item.context = context;
    item->item.queued = true;
    g_work.push_back(&item->item);
    g_workCv.notify_one();
}
