#include "zv/platform/dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "zv/platform/clock.h"
#include "zv/platform/dialog_protocol.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"

extern char** environ;

namespace zv::platform {
namespace {

using namespace std::chrono_literals;
using dialog::formatLine;

// Longest real wait inside one poll, so that a virtual clock sees time pass while we wait.
constexpr std::chrono::milliseconds kSlice = 20ms;
// A helper that takes no line for this long is stuck; it is ended.
constexpr std::chrono::milliseconds kWriteLimit = 2s;
// A helper that would not start is not tried again before this, so that a host without a
// working helper does not pay a start for every window.
constexpr std::chrono::milliseconds kRetryAfterFailedStart = 10s;
// A modal answer may come this much after the window's own time-out.
constexpr std::chrono::milliseconds kModalGrace = 2s;
// A modal question without a time-out still gets one: the caller must not hang for ever on a
// helper that stopped reading.
constexpr std::chrono::milliseconds kModalLimit = 10min;

// A form that reports faster than its caller reads loses its oldest reports beyond this.
constexpr std::size_t kMaxQueuedReports = 1024;

struct WindowState {
    bool cancelled = false;
    bool gone = false;  // the helper has no such window
    std::optional<ModalResult> result;
    std::deque<FormReport> reports;
};

// The one helper of the process. Every field is guarded by mutex; the socket is only read and
// written with it held.
struct Helper {
    std::mutex mutex;
    int fd = -1;
    pid_t pid = -1;
    std::uint64_t generation = 0;
    bool ready = false;
    dialog::LineBuffer input;
    std::map<std::uint32_t, WindowState> windows;
    std::optional<Clock::Monotonic> failedStart;
    std::uint32_t nextId = 1;
    std::uint64_t nextPing = 1;
    std::uint64_t lastPong = 0;
    bool disabled = false;  // a forked child's: no helper is started
};

// Never destroyed: a helper still running at exit sees its socket close and ends itself. Made on
// first use, so that loading a library starts nothing.
std::atomic<Helper*> g_helper{nullptr};

// A forked child's helper, and the parent's, which the child keeps (reachable) but never uses.
Helper g_childHelper;
Helper* g_parentHelper = nullptr;

// A child made by fork (a probe, say) must never write into its parent's helper socket, and
// another thread may have held the helper's lock at the fork: the child gets a helper of its own
// that shows nothing. The parent's state is left where it was, unused.
void forgetHelperInChild() {
    Helper* old = g_helper.load();
    if (old == &g_childHelper) return;
    if (old && old->fd >= 0) ::close(old->fd);
    g_parentHelper = old;
    g_childHelper.disabled = true;
    g_helper.store(&g_childHelper);
}

Helper& helper() {
    static std::once_flag once;
    std::call_once(once, [] {
        Helper* none = nullptr;
        auto* made = new Helper;
        if (!g_helper.compare_exchange_strong(none, made)) delete made;
    });
    return *g_helper.load();
}

// The child handler is in place before any fork of the host.
[[maybe_unused]] const bool g_forkHandlerInstalled =
    (::pthread_atfork(nullptr, nullptr, forgetHelperInChild), true);

bool executable(const std::string& path) {
    struct stat st {};
    return !path.empty() && isAbsolutePath(path) && ::stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isWord(std::string_view w) {
    if (w.empty() || w.size() > 64) return false;
    for (char c : w) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

void reap(pid_t pid) {
    if (pid <= 0) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void endLocked(Helper& h) {
    if (h.fd < 0) return;
    ::close(h.fd);
    h.fd = -1;
    reap(h.pid);
    h.pid = -1;
    if (!h.ready) h.failedStart = currentClock().now();
    for (auto& [id, w] : h.windows) w.gone = true;
}

void handleLineLocked(Helper& h, const std::string& line) {
    const auto r = dialog::parseHelperReport(line);
    if (!r) return;
    if (r->verb == "READY") {
        h.ready = r->number == std::uint64_t{dialog::kProtocolVersion};
        if (!h.ready) endLocked(h);
        return;
    }
    if (r->verb == "PONG") {
        if (*r->number > h.lastPong) h.lastPong = *r->number;
        return;
    }
    const auto it = h.windows.find(static_cast<std::uint32_t>(*r->number));
    if (it == h.windows.end()) return;
    WindowState& w = it->second;
    if (r->verb == "CANCEL") {
        w.cancelled = true;
    } else if (r->verb == "GONE") {
        w.gone = true;
    } else if (r->verb == "RESULT") {
        ModalResult result;
        result.answer = r->answer == "ok"        ? ModalAnswer::Ok
                        : r->answer == "timeout" ? ModalAnswer::TimedOut
                                                 : ModalAnswer::Cancelled;
        if (result.answer == ModalAnswer::Ok) result.text = r->text;
        w.result = std::move(result);
    } else if (r->verb == "EVENT") {
        if (w.reports.size() >= kMaxQueuedReports) w.reports.pop_front();
        w.reports.push_back(FormReport{r->control, r->answer, r->text});
    }
}

// Takes what the helper has sent, without waiting; a closed or broken socket ends the helper.
void readAvailableLocked(Helper& h) {
    char buffer[4096];
    while (h.fd >= 0) {
        const ssize_t n = ::recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            h.input.feed(buffer, static_cast<std::size_t>(n));
            while (auto line = h.input.next()) handleLineLocked(h, *line);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        endLocked(h);
    }
}

// Waits until the socket is ready for events or the deadline passes. Unless keepLock, the lock
// is let go while polling so that other threads can update their windows meanwhile; false when
// the deadline passed or the helper run changed.
bool waitSocket(Helper& h, std::unique_lock<std::mutex>& lock, short events,
                Clock::Monotonic deadline, bool keepLock = false) {
    using std::chrono::ceil;
    using std::chrono::milliseconds;
    Clock& clock = currentClock();
    const std::uint64_t generation = h.generation;
    bool virtualTime = false;
    for (;;) {
        if (h.fd < 0 || h.generation != generation) return false;
        const auto now = clock.now();
        if (now >= deadline) return false;
        const milliseconds slice =
            std::min<milliseconds>(kSlice, ceil<milliseconds>(deadline - now));
        pollfd p{h.fd, events, 0};
        if (!keepLock) lock.unlock();
        const int r = ::poll(&p, 1, virtualTime ? 1 : static_cast<int>(slice.count()));
        const int error = errno;
        if (!keepLock) lock.lock();
        if (r > 0 || (r < 0 && error != EINTR)) return h.fd >= 0 && h.generation == generation;
        // A clock that does not follow real time (a test's) moves on by the slice instead,
        // and from then on we look at the socket often rather than long.
        const auto spent = clock.now() - now;
        if (r == 0 && spent < slice / 2) {
            virtualTime = true;
            clock.sleepFor(ceil<milliseconds>(slice - spent));
        }
    }
}

bool sendLocked(Helper& h, std::unique_lock<std::mutex>& lock, std::string line) {
    if (h.fd < 0) return false;
    line += '\n';
    std::size_t done = 0;
    const auto deadline = currentClock().now() + kWriteLimit;
    while (done < line.size()) {
        // MSG_NOSIGNAL: a helper that is gone must not end the host with SIGPIPE.
        const ssize_t n =
            ::send(h.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The helper is slow to read: take its reports meanwhile, so that it never waits
            // for us while we wait for it.
            readAvailableLocked(h);
            const std::uint64_t generation = h.generation;
            // The lock stays: another thread's line must not land inside this one.
            if (h.fd >= 0 && waitSocket(h, lock, POLLOUT, deadline, true)) continue;
            if (h.fd >= 0 && h.generation == generation) endLocked(h);
            return false;
        }
        // Gone: what it said before it went (its READY above all) is still to be read.
        readAvailableLocked(h);
        endLocked(h);
        return false;
    }
    return true;
}

bool startLocked(Helper& h, std::unique_lock<std::mutex>& lock) {
    if (h.fd >= 0) return true;
    if (h.disabled) return false;
    if (!dialogDisplayAvailable()) return false;
    Clock& clock = currentClock();
    if (h.failedStart && clock.now() - *h.failedStart < kRetryAfterFailedStart) return false;
    const auto path = dialogHelperPath();
    if (!path) {
        h.failedStart = clock.now();
        return false;
    }

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        h.failedStart = clock.now();
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The helper reads and writes its end as stdin and stdout; what it prints goes nowhere,
    // since the host's stderr is not ours to write.
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The helper starts with default signals, whatever the host blocks or ignores.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = *path;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        h.failedStart = clock.now();
        return false;
    }
    h.fd = sv[0];
    h.pid = pid;
    h.ready = false;
    h.input = dialog::LineBuffer{};
    ++h.generation;
    return sendLocked(h, lock, formatLine("HELLO", {std::to_string(dialog::kProtocolVersion)}));
}

// The window's entry when it belongs to the running helper and the helper still shows it.
WindowState* liveLocked(Helper& h, std::uint32_t id, std::uint64_t generation) {
    if (id == 0 || h.fd < 0 || generation != h.generation) return nullptr;
    const auto it = h.windows.find(id);
    if (it == h.windows.end() || it->second.gone) return nullptr;
    return &it->second;
}

// Waits until done() holds, the helper goes, or the deadline passes; returns done().
bool waitForLocked(Helper& h, std::unique_lock<std::mutex>& lock, Clock::Monotonic deadline,
                   const std::function<bool()>& done) {
    const std::uint64_t generation = h.generation;
    for (;;) {
        readAvailableLocked(h);
        if (done()) return true;
        if (h.fd < 0 || h.generation != generation) return false;
        if (!waitSocket(h, lock, POLLIN, deadline)) {
            readAvailableLocked(h);
            return done();
        }
    }
}

}  // namespace

bool dialogDisplayAvailable() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (auto v = env(var); v && !v->empty()) return true;
    }
    return false;
}

std::optional<std::string> dialogHelperPath() {
    // A relative setting would start whatever the working folder holds: it is not honoured.
    if (auto set = secureEnv("ZV_DIALOG_HELPER"); set && executable(*set)) return *set;
    const std::string own = ownModulePath();
    if (const auto slash = own.rfind('/'); slash != std::string::npos) {
        const std::string beside = joinPath(own.substr(0, slash), "zvdialog");
        if (executable(beside)) return beside;
    }
#ifdef ZV_DIALOG_HELPER_BUILD_PATH
    if (executable(ZV_DIALOG_HELPER_BUILD_PATH)) return std::string(ZV_DIALOG_HELPER_BUILD_PATH);
#endif
    return std::nullopt;
}

DialogWindow DialogWindow::open(std::string_view kind) {
    if (!isWord(kind)) return {};
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!startLocked(h, lock)) return {};
    const std::uint32_t id = h.nextId++;
    if (h.nextId == 0) h.nextId = 1;
    h.windows[id] = WindowState{};
    if (!sendLocked(h, lock, formatLine("OPEN", {std::to_string(id), kind}))) {
        h.windows.erase(id);
        return {};
    }
    return DialogWindow(id, h.generation);
}

DialogWindow::~DialogWindow() { close(); }

DialogWindow::DialogWindow(DialogWindow&& other) noexcept
    : m_id(other.m_id), m_generation(other.m_generation) {
    other.m_id = 0;
}

DialogWindow& DialogWindow::operator=(DialogWindow&& other) noexcept {
    if (this != &other) {
        close();
        m_id = other.m_id;
        m_generation = other.m_generation;
        other.m_id = 0;
    }
    return *this;
}

bool DialogWindow::isOpen() const {
    if (m_id == 0) return false;
    Helper& h = helper();
    std::lock_guard lock(h.mutex);
    readAvailableLocked(h);
    return liveLocked(h, m_id, m_generation) != nullptr;
}

void DialogWindow::set(std::string_view field, std::string_view text) {
    if (m_id == 0 || !isWord(field)) return;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!liveLocked(h, m_id, m_generation)) return;
    sendLocked(h, lock, formatLine("SET", {std::to_string(m_id), field}, text));
}

void DialogWindow::set(std::string_view field, long number) { set(field, std::to_string(number)); }

void DialogWindow::key(KeyEcho echo) {
    if (m_id == 0) return;
    const std::string_view op = echo == KeyEcho::Mark    ? "mark"
                                : echo == KeyEcho::Erase ? "erase"
                                                         : "clear";
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!liveLocked(h, m_id, m_generation)) return;
    sendLocked(h, lock, formatLine("KEY", {std::to_string(m_id), op}));
}

void DialogWindow::raise() {
    if (m_id == 0) return;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!liveLocked(h, m_id, m_generation)) return;
    sendLocked(h, lock, formatLine("RAISE", {std::to_string(m_id)}));
}

bool DialogWindow::cancelled() {
    if (m_id == 0) return false;
    Helper& h = helper();
    std::lock_guard lock(h.mutex);
    readAvailableLocked(h);
    // A cancel reported before the helper went still counts.
    const auto it = h.windows.find(m_id);
    return it != h.windows.end() && it->second.cancelled;
}

ModalResult DialogWindow::ask(std::chrono::milliseconds timeout) {
    const ModalResult atOnce{timeout > 0ms ? ModalAnswer::TimedOut : ModalAnswer::Cancelled, {}};
    if (m_id == 0) return atOnce;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    WindowState* w = liveLocked(h, m_id, m_generation);
    if (!w) return atOnce;
    w->result.reset();
    if (!sendLocked(h, lock,
                    formatLine("ASK", {std::to_string(m_id),
                                       std::to_string(std::max(timeout, 0ms).count())}))) {
        return atOnce;
    }
    const auto deadline =
        currentClock().now() + (timeout > 0ms ? timeout + kModalGrace : kModalLimit);
    const std::uint32_t id = m_id;
    const std::uint64_t generation = m_generation;
    const bool answered = waitForLocked(h, lock, deadline, [&h, id, generation] {
        WindowState* s = liveLocked(h, id, generation);
        return !s || s->result.has_value();
    });
    if (WindowState* s = liveLocked(h, id, generation); s && s->result) {
        ModalResult r = std::move(*s->result);
        s->result.reset();
        return r;
    }
    // Still no answer: the helper is stuck in the question.
    if (!answered && h.generation == generation) endLocked(h);
    return atOnce;
}

void DialogWindow::close() {
    if (m_id == 0) return;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (liveLocked(h, m_id, m_generation)) {
        sendLocked(h, lock, formatLine("CLOSE", {std::to_string(m_id)}));
    }
    h.windows.erase(m_id);
    m_id = 0;
}

void DialogWindow::addControl(int control, std::string_view kind, int x, int y, int width,
                              int height, std::string_view text) {
    if (m_id == 0 || !isWord(kind)) return;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!liveLocked(h, m_id, m_generation)) return;
    sendLocked(h, lock,
               formatLine("CONTROL",
                          {std::to_string(m_id), std::to_string(control), kind, std::to_string(x),
                           std::to_string(y), std::to_string(width), std::to_string(height)},
                          text));
}

void DialogWindow::addItem(int control, std::string_view text) {
    if (m_id == 0) return;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!liveLocked(h, m_id, m_generation)) return;
    sendLocked(h, lock, formatLine("ITEM", {std::to_string(m_id), std::to_string(control)}, text));
}

void DialogWindow::run() {
    if (m_id == 0) return;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (!liveLocked(h, m_id, m_generation)) return;
    sendLocked(h, lock, formatLine("RUN", {std::to_string(m_id)}));
}

std::optional<FormReport> DialogWindow::nextReport(std::chrono::milliseconds timeout) {
    if (m_id == 0) return std::nullopt;
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    const std::uint32_t id = m_id;
    const std::uint64_t generation = m_generation;
    if (!liveLocked(h, id, generation)) return std::nullopt;
    waitForLocked(h, lock, currentClock().now() + std::max(timeout, 0ms), [&h, id, generation] {
        WindowState* s = liveLocked(h, id, generation);
        return !s || !s->reports.empty();
    });
    WindowState* s = liveLocked(h, id, generation);
    if (!s || s->reports.empty()) return std::nullopt;
    FormReport r = std::move(s->reports.front());
    s->reports.pop_front();
    return r;
}

void pumpDialogEvents() {
    Helper& h = helper();
    std::lock_guard lock(h.mutex);
    readAvailableLocked(h);
}

bool syncDialogHelper(std::chrono::milliseconds timeout) {
    Helper& h = helper();
    std::unique_lock lock(h.mutex);
    if (h.fd < 0) return false;
    const std::uint64_t n = h.nextPing++;
    if (!sendLocked(h, lock, formatLine("PING", {std::to_string(n)}))) return false;
    return waitForLocked(h, lock, currentClock().now() + timeout,
                         [&h, n] { return h.lastPong >= n; });
}

bool dialogHelperRunning() {
    Helper& h = helper();
    std::lock_guard lock(h.mutex);
    readAvailableLocked(h);
    return h.fd >= 0;
}

void shutdownDialogHelper() {
    Helper& h = helper();
    std::lock_guard lock(h.mutex);
    h.ready = true;  // an orderly end is no failed start
    endLocked(h);
    h.windows.clear();
    h.failedStart.reset();
}

}  // namespace zv::platform
