// Power events from the login manager on the system bus: PrepareForSleep(true) is the
// suspension, PrepareForSleep(false) the resume. A delay inhibitor held while awake gives the
// subscribers the moment between the two. No system bus or no login manager: no events, no
// error.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <mutex>

#include "power_backend.h"
#include "zv/platform/power.h"
#include "zv/platform/threads.h"

namespace zv::platform::detail {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

class LogindListener {
  public:
    ~LogindListener() {
        if (m_stop >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = write(m_stop, &one, sizeof one);
        }
        m_thread.join();
        if (m_stop >= 0) close(m_stop);
    }

    void start() {
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_stop < 0) return;
        // The bus connection lives and dies on the listener's thread: sd-bus objects are not
        // shared between threads.
        m_thread = Thread([this] { run(); });
    }

  private:
    void run() {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) return;
        if (sd_bus_match_signal(bus, nullptr, kLogin, kPath, kManager, "PrepareForSleep",
                                &LogindListener::onPrepareForSleep, this) >= 0) {
            takeDelayLock(bus);
            loop(bus);
        }
        releaseDelayLock();
        sd_bus_flush_close_unref(bus);
    }

    void loop(sd_bus* bus) {
        m_bus = bus;
        for (;;) {
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) return;  // the bus went away
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                             {m_stop, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
        }
    }

    static int onPrepareForSleep(sd_bus_message* m, void* self, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
        auto* me = static_cast<LogindListener*>(self);
        if (sleeping) {
            injectSuspend();
            me->releaseDelayLock();  // the subscribers are done: let the machine sleep
        } else {
            injectResume();
            me->takeDelayLock(me->m_bus);
        }
        return 0;
    }

    void takeDelayLock(sd_bus* bus) {
        if (!bus || m_delayLock >= 0) return;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus, kLogin, kPath, kManager, "Inhibit", &error, &reply, "ssss",
                               "sleep", "ZORVA chip-card terminals",
                               "Card terminals are re-initialised after the suspension",
                               "delay") >= 0) {
            int fd = -1;
            if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
                m_delayLock = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the reply owns fd
            }
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }

    void releaseDelayLock() {
        if (m_delayLock >= 0) close(m_delayLock);
        m_delayLock = -1;
    }

    Thread m_thread;
    int m_stop = -1;
    int m_delayLock = -1;
    sd_bus* m_bus = nullptr;
};

}  // namespace

void startPowerBackend() {
    static std::once_flag once;
    std::call_once(once, [] {
        static LogindListener listener;  // stopped and joined at exit
        listener.start();
    });
}

}  // namespace zv::platform::detail
