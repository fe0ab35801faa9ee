/*
 * Repairs the smart-card base when the device tree changes and ends the program on request. A
 * watcher thread turns kernel events and signals into messages for the main thread, where Run
 * passes each one to MainWndProc. A device change leads to Repair, which sets the busy flag; a
 * second thread clears it 8 seconds later, and changes in between are dropped. The message queue
 * has to exist before the watcher starts, since the watcher posts to it.
 */
#include "Bridge98.h"

#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zv/platform/clock.h"
#include "zv/setup/tool_ui.h"

namespace p = zv::platform;
using namespace smartcardbase;

namespace bridge98 {
namespace {

// Runs on window.hold and keeps a reference to the window's flag, so the window has to outlive it.
void HoldBusyThread(BusyFlag& busy) {
    busy.set(1);
    p::currentClock().sleepFor(std::chrono::milliseconds(8000));
    busy.set(0);
}

void StartHoldThread(Window& window) {
    // A thread that cannot be started is tried again after 100 ms, which spreads the 13 attempts
    // over about 1.3 seconds.
    for (int attempt = 0; attempt < 13; ++attempt) {
        try {
            window.hold = p::Thread([&window] { HoldBusyThread(window.busy); });
            return;
        } catch (...) {
            p::currentClock().sleepFor(std::chrono::milliseconds(100));
        }
    }
}

// The device tree's changes as the kernel reports them, and the requests to end the program,
// turned into the window's messages.
class Notifications {
  public:
    bool open(p::ThreadId loop) {
        m_uevents = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (m_uevents < 0) return false;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own events
        if (bind(m_uevents, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGHUP);
        // signalfd delivers only signals that are blocked; otherwise their default action would
        // end the process. Blocking them before the watcher starts lets it inherit the mask.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        m_signals = signalfd(-1, &signals, SFD_CLOEXEC);
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_signals < 0 || m_stop < 0) return false;
        m_thread = p::Thread([this, loop] { watch(loop); });
        return true;
    }
    // The order matters: the stop event wakes the watcher from its endless poll, the join waits
    // for it, and only then are the descriptors it polls closed. This also cleans up after an
    // open() that failed halfway.
    ~Notifications() {
        if (m_stop >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = write(m_stop, &one, sizeof one);
        }
        if (m_thread.joinable()) m_thread.join();
        for (int fd : {m_uevents, m_signals, m_stop}) {
            if (fd >= 0) close(fd);
        }
    }

  private:
    void watch(p::ThreadId loop) {
        for (;;) {
            pollfd fds[3] = {{m_uevents, POLLIN, 0}, {m_signals, POLLIN, 0}, {m_stop, POLLIN, 0}};
            // An interrupted poll is simply repeated.
            if (poll(fds, 3, -1) < 0) continue;
            if (fds[2].revents) return;
            if (fds[0].revents) {
                char buffer[8192];
                // The event's text is not examined; each datagram received becomes one message.
                // MSG_DONTWAIT keeps the watcher from blocking when poll woke it without data to
                // read.
                if (recv(m_uevents, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    p::postThreadMessage(loop, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED);
            }
            if (fds[1].revents) {
                signalfd_siginfo info{};
                if (read(m_signals, &info, sizeof info) == sizeof info)
                    p::postThreadMessage(loop, WM_CLOSE);
            }
        }
    }
    // -1 marks a descriptor that was never opened, which the destructor skips.
    int m_uevents = -1;
    int m_signals = -1;
    int m_stop = -1;
    p::Thread m_thread;
};

}  // namespace

int Repair(Window& window) {
    // IsWin98OrMe answers 0 for yes; any other value means there is nothing to repair.
    if (IsWin98OrMe() != 0) return -1;
    if (window.busy.get() == 1) return 0;
    window.busy.set(1);
    // A library that fails to load leaves the flag set: later changes wait for a restart.
    if (!RefitSmartCardBase(kBridge98Timings)) return 0;
    StartHoldThread(window);
    return 0;
}

Next MainWndProc(Window& window, std::uint32_t message, std::uintptr_t wParam) {
    switch (message) {
        case WM_DEVICECHANGE:
            if (wParam == DBT_DEVNODES_CHANGED) Repair(window);
            return Next::Continue;
        case WM_COMMAND:
            if (wParam == IDM_ABOUT) zv::setup::ShowMessage(kInfoText, "Info");
            if (wParam == IDM_EXIT) p::postThreadMessage(window.loop, WM_DESTROY);
            return Next::Continue;
        case WM_DESTROY:
        case WM_CLOSE:
        case p::WM_QUIT:
            // While registered, the first closing message ends the process. Otherwise WM_DESTROY
            // and WM_CLOSE post WM_QUIT, and that message then ends the loop with its wParam as
            // exit code.
            if (window.registered) {
                window.registered = false;
                return Next::EndProcess;
            }
            if (message == WM_DESTROY || message == WM_CLOSE) {
                p::postThreadMessage(window.loop, p::WM_QUIT);
                return Next::Continue;
            }
            return Next::Quit;
        default:
            return Next::Continue;
    }
}

int Run() {
    Window window;
    p::createMessageQueue();
    window.loop = p::currentThreadId();
    // No task list to leave here, and RegisterServiceProcess is gone since Windows ME.
    Notifications notifications;
    if (!notifications.open(window.loop)) {
        zv::setup::ShowMessage(
            "RegisterDeviceNotification failed: GetLastError=" + std::to_string(errno) + "\n",
            "RegisterDeviceNotification");
        return 0;
    }
    window.registered = true;
    for (;;) {
        const auto m = p::getMessage();
        // getMessage can come back without a message; the loop then waits again.
        if (!m) continue;
        const Next next = MainWndProc(window, m->message, m->wParam);
        if (next == Next::EndProcess) return 0;
        if (next == Next::Quit) return static_cast<int>(m->wParam);
    }
}

}  // namespace bridge98
