#include "zv/platform/namedmutex.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "zv/platform/clock.h"

namespace zv::platform {

// Bytes of the lock file: one whose write lock is the ownership, one that every open handle
// holds shared so that a new opener can tell whether the mutex exists already. The owner marker
// says that the byte-0 lock is held by someone who has not released it; a next owner that
// finds it set knows the last owner died holding the mutex.
namespace {
constexpr std::uint32_t kOwnershipByte = 0;
constexpr std::uint32_t kPresenceByte = 1;
constexpr off_t kMarkerOffset = 64;
constexpr std::size_t kBootIdLength = 36;
}  // namespace

struct NamedMutex::State {
    pid_t pid = 0;
    LockFile file;

    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id owner;
    unsigned count = 0;
    bool acquiring = false;  // a thread of ours waits for the lock of the file
    bool fileLocked = false;
    bool abandoned = false;  // a thread of ours ended holding it; the file lock is still ours
};

namespace {

using State = NamedMutex::State;

// Handles of one process share one state per name. Lock order: g_statesMutex, then a
// State::mutex.
std::mutex g_statesMutex;
std::unordered_map<std::string, std::weak_ptr<State>>& states() {
    static auto* map = new std::unordered_map<std::string, std::weak_ptr<State>>;
    return *map;
}

// A forked child must not act on the lock files through the parent's open descriptions: that
// would hold or release the parent's locks. It lets go of them and opens its own.
void atforkPrepare() { g_statesMutex.lock(); }
void atforkParent() { g_statesMutex.unlock(); }
void atforkChild() {
    for (auto& [path, weak] : states()) {
        if (auto s = weak.lock()) {
            if (s->file.fd() >= 0) ::close(s->file.fd());
            s->file.abandonDescriptor();
        }
    }
    states().clear();
    g_statesMutex.unlock();
}

void installForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(atforkPrepare, atforkParent, atforkChild); });
}

std::string bootId() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string s;
        std::getline(in, s);
        s.resize(kBootIdLength, ' ');
        return s;
    }();
    return id;
}

// A marker from an earlier boot is no abandonment: that owner ended with the machine.
bool markerSet(int fd) {
    char buf[1 + kBootIdLength] = {};
    const ssize_t n = pread(fd, buf, sizeof buf, kMarkerOffset);
    return n == static_cast<ssize_t>(sizeof buf) && buf[0] == '1' &&
           std::memcmp(buf + 1, bootId().data(), kBootIdLength) == 0;
}

void writeMarker(int fd, bool owned) {
    const std::string text = (owned ? "1" : "0") + bootId();
    [[maybe_unused]] auto n = pwrite(fd, text.data(), text.size(), kMarkerOffset);
}

// Held by the calling thread; abandoned when the thread ends before releasing.
struct HeldByThread {
    std::vector<std::shared_ptr<State>> list;
    ~HeldByThread() {
        const auto self = std::this_thread::get_id();
        for (auto& s : list) {
            std::lock_guard guard(s->mutex);
            if (s->count > 0 && s->owner == self) {
                s->owner = {};
                s->count = 0;
                s->abandoned = true;
                s->cv.notify_all();
            }
        }
    }
};
thread_local HeldByThread t_held;

std::string_view stripPrefix(std::string_view name, NamedScope& scope) {
    constexpr std::string_view kGlobal = "Global\\";
    constexpr std::string_view kLocal = "Local\\";
    if (name.substr(0, kGlobal.size()) == kGlobal) {
        scope = NamedScope::Machine;
        return name.substr(kGlobal.size());
    }
    if (name.substr(0, kLocal.size()) == kLocal) {
        scope = NamedScope::User;
        return name.substr(kLocal.size());
    }
    return name;
}

}  // namespace

NamedMutex::NamedMutex(std::string_view name, NamedScope scope) {
    name = stripPrefix(name, scope);
    if (name.empty()) {
        m_error = EINVAL;
        return;
    }
    installForkHandlers();
    const std::string path = lockFilePath("mutex", name, scope);
    std::lock_guard guard(g_statesMutex);
    if (auto s = states()[path].lock(); s && s->pid == getpid()) {
        m_state = std::move(s);
        m_existed = true;
        return;
    }
    auto s = std::make_shared<State>();
    s->pid = getpid();
    if (int err = s->file.open(path, scope); err != 0) {
        m_error = err;
        return;
    }
    // Taking the presence byte exclusively works only while no other handle exists; the
    // conversion to shared is atomic, so no second creator slips in between.
    const int r = s->file.tryLock(kPresenceByte, LockFile::Mode::Exclusive);
    if (r != 0 && r != EAGAIN) {
        m_error = r;
        return;
    }
    m_existed = (r == EAGAIN);
    if (int err = s->file.lockWait(kPresenceByte, LockFile::Mode::Shared); err != 0) {
        m_error = err;
        return;
    }
    states()[path] = s;
    m_state = std::move(s);
}

NamedMutex::~NamedMutex() = default;

std::uint32_t NamedMutex::wait(std::chrono::milliseconds timeout) {
    if (!m_state) return WAIT_FAILED;
    State& s = *m_state;
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(s.mutex);
    if (s.count > 0 && s.owner == self) {
        ++s.count;
        return WAIT_OBJECT_0;
    }
    if (s.file.fd() < 0) return WAIT_FAILED;
    Clock& clock = currentClock();
    const auto start = clock.now();
    if (!clockWait(lock, s.cv, timeout, [&] { return s.count == 0 && !s.acquiring; })) {
        return WAIT_TIMEOUT;
    }
    bool abandoned = false;
    if (s.fileLocked) {  // left to us by a thread of this process that ended holding it
        abandoned = s.abandoned;
        s.abandoned = false;
    } else {
        auto left = timeout;
        if (timeout != kInfinite) {
            left = std::max(std::chrono::milliseconds(0),
                            timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          clock.now() - start));
        }
        s.acquiring = true;
        lock.unlock();
        const int r = s.file.lockFor(kOwnershipByte, LockFile::Mode::Exclusive, left);
        if (r == 0) {
            abandoned = markerSet(s.file.fd());
            writeMarker(s.file.fd(), true);
        }
        lock.lock();
        s.acquiring = false;
        if (r != 0) {
            s.cv.notify_all();
            return r == EAGAIN ? WAIT_TIMEOUT : WAIT_FAILED;
        }
        s.fileLocked = true;
    }
    s.owner = self;
    s.count = 1;
    t_held.list.push_back(m_state);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

bool NamedMutex::release() {
    if (!m_state) return false;
    State& s = *m_state;
    std::lock_guard guard(s.mutex);
    if (s.count == 0 || s.owner != std::this_thread::get_id()) return false;
    if (--s.count > 0) return true;
    writeMarker(s.file.fd(), false);
    s.file.unlock(kOwnershipByte);
    s.fileLocked = false;
    s.owner = {};
    auto& held = t_held.list;
    held.erase(std::find(held.begin(), held.end(), m_state));
    s.cv.notify_all();
    return true;
}

}  // namespace zv::platform
