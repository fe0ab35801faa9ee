// The login-manager back end against a real bus daemon of our own, with a stand-in for the
// login manager on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "zv/platform/power.h"
#include "zv/platform/threads.h"
#include "zv/testsupport/bus_daemon.h"

using namespace zv::platform;
using zv::testsupport::BusDaemon;

namespace {

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Serves Inhibit and sends PrepareForSleep, on a thread of its own.
class FakeLogin {
  public:
    // Joins the private bus as an ordinary client, publishes the object and only then starts the
    // serving thread. From there until the destructor has joined that thread, sd-bus calls on
    // m_bus are made by serve() alone.
    explicit FakeLogin(const std::string& address) {
        m_wake = eventfd(0, EFD_CLOEXEC);
        if (sd_bus_new(&m_bus) < 0) return;
        sd_bus_set_address(m_bus, address.c_str());
        sd_bus_set_bus_client(m_bus, 1);
        // Descriptor passing has to be agreed when the connection is set up; the Inhibit reply
        // carries one (type "h").
        sd_bus_negotiate_fds(m_bus, 1);
        if (sd_bus_start(m_bus) < 0) return;
        // Static because sd-bus keeps a reference to the table instead of copying it.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogin::onInhibit, 0),
            SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
            SD_BUS_VTABLE_END,
        };
        // The object goes up before the name is claimed, so whoever finds the name also finds
        // Inhibit behind it.
        m_ok = sd_bus_add_object_vtable(m_bus, nullptr, kPath, kManager, vtable, this) >= 0 &&
               sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) >= 0;
        m_thread = Thread([this] { serve(); });
    }
    ~FakeLogin() {
        // The flag is set before the wake-up, so serve() sees it when poll returns. Descriptors
        // and bus are released only after the join, when nothing uses them.
        m_quit = true;
        poke();
        m_thread.join();
        for (int fd : m_lockReadEnds) close(fd);
        sd_bus_flush_close_unref(m_bus);
        close(m_wake);
    }
    bool ok() const { return m_ok; }

    // Waits until the back end has asked for n delay locks; returns the read end of the n-th.
    int waitForInhibit(std::size_t n) {
        // n counts from 1. The returned descriptor stays owned by this object, which closes it in
        // the destructor.
        std::unique_lock lock(m_mutex);
        clockWait(lock, m_cv, kInfinite, [&] { return m_lockReadEnds.size() >= n; });
        return m_lockReadEnds[n - 1];
    }
    std::vector<std::string> inhibitArgs() {
        std::lock_guard g(m_mutex);
        return m_args;
    }
    void prepareForSleep(bool sleeping) {
        std::lock_guard g(m_mutex);
        // Called on the test's thread, so the signal is only queued here; serve() emits it on the
        // thread that owns the bus.
        m_pending.push_back(sleeping);
        poke();
    }

  private:
    void poke() {
        // The eventfd stays readable until it is read, so a wake-up sent before serve() reaches
        // poll is not lost.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(m_wake, &one, sizeof one);
    }

    static int onInhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* me = static_cast<FakeLogin*>(self);
        const char *what, *who, *why, *mode;
        sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        int lock[2];
        // The pipe plays the lock: the back end gets the write end, and end of file on the read
        // end shows that it let go.
        if (pipe2(lock, O_CLOEXEC) != 0) return -errno;
        const int r = sd_bus_reply_method_return(m, "h", lock[1]);
        close(lock[1]);  // the reply carries its own copy
        std::lock_guard g(me->m_mutex);
        me->m_args = {what, who, why, mode};
        // Recorded after the reply was handed to sd-bus, so waitForInhibit() cannot return before
        // that. m_args holds the latest call only.
        me->m_lockReadEnds.push_back(lock[0]);
        me->m_cv.notify_all();
        return r;
    }

    void serve() {
        while (!m_quit) {
            // Drained before polling: sd-bus may hold messages it has already read from the
            // socket, and poll would not report those.
            while (sd_bus_process(m_bus, nullptr) > 0) {
            }
            std::vector<bool> pending;
            {
                std::lock_guard g(m_mutex);
                // Taken in one swap so the mutex is not held while signals go out; their order is
                // kept.
                pending.swap(m_pending);
            }
            for (bool sleeping : pending) {
                // The bool is promoted to int in the variable arguments, the type sd-bus reads for
                // "b".
                sd_bus_emit_signal(m_bus, kPath, kManager, "PrepareForSleep", "b", sleeping);
                sd_bus_flush(m_bus);
            }
            pollfd fds[2] = {
                {sd_bus_get_fd(m_bus), static_cast<short>(sd_bus_get_events(m_bus)), 0},
                {m_wake, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                // Reading sets the counter back to zero; otherwise the next poll would return at
                // once.
                std::uint64_t v;
                [[maybe_unused]] auto n = read(m_wake, &v, sizeof v);
            }
        }
    }

    sd_bus* m_bus = nullptr;
    int m_wake = -1;
    bool m_ok = false;
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_lockReadEnds;
    std::vector<std::string> m_args;
    std::vector<bool> m_pending;
    Thread m_thread;
};

// True when the other side of the delay lock has closed it.
bool released(int readEnd) {
    char c;
    return read(readEnd, &c, 1) == 0;  // blocks until the last copy of the write end is gone
}

}  // namespace

TEST(PowerLogind, SleepAndWakeFromTheLoginManagerWithADelayLock) {
    char tmpl[] = "/tmp/zv-bus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        // Declared before the login manager, so the client disconnects before the daemon ends, and
        // both are gone before the folder is removed.
        BusDaemon daemon(dir);
        ASSERT_TRUE(daemon.ready());
        FakeLogin login(daemon.address());
        ASSERT_TRUE(login.ok());
        // Must precede subscribePower: the first subscription in the process starts the listener,
        // which looks up the bus address then.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);

        std::mutex m;
        std::condition_variable cv;
        std::vector<std::uint32_t> events;
        // Declared after m, cv and events, so it is destroyed first; that waits for a running
        // handler, and the references stay valid.
        auto sub = subscribePower([&](std::uint32_t e, std::uintptr_t) {
            std::lock_guard g(m);
            events.push_back(e);
            cv.notify_all();
            return false;
        });
        auto waitForEvents = [&](std::size_t n) {
            std::unique_lock lock(m);
            clockWait(lock, cv, kInfinite, [&] { return events.size() >= n; });
            // A copy made under the lock. The list accumulates: one suspend event, then two for
            // the resume, hence 3 further down.
            return events;
        };

        // The back end registers its signal match before it asks for the lock, so once this
        // returns PrepareForSleep cannot be missed.
        const int firstLock = login.waitForInhibit(1);
        const std::vector<std::string> args = login.inhibitArgs();
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[0], "sleep");
        EXPECT_EQ(args[3], "delay");

        login.prepareForSleep(true);
        EXPECT_EQ(waitForEvents(1), std::vector<std::uint32_t>{PBT_APMSUSPEND});
        EXPECT_TRUE(released(firstLock));  // after the subscribers heard of it

        login.prepareForSleep(false);
        EXPECT_EQ(waitForEvents(3),
                  (std::vector<std::uint32_t>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC,
                                              PBT_APMRESUMESUSPEND}));
        login.waitForInhibit(2);  // awake again: a new delay lock for the next suspension
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::filesystem::remove_all(dir);
}

TEST(PowerLogind, NoSystemBusMeansNoEventsAndNoError) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    int calls = 0;
    auto sub = subscribePower([&](std::uint32_t, std::uintptr_t) {
        ++calls;
        return true;
    });
    EXPECT_TRUE(injectQuerySuspend());
    // Two calls for one query: the question, then the failure notice that follows the denial. The
    // answer to the notice is ignored. Both run on this thread, so a plain int is enough.
    EXPECT_EQ(calls, 2);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
