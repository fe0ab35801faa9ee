// The reader scan: every port string the port enumeration lists is probed as port index 99 with
// CT_init, RESET CT and CT_close, each probe in a child process of its own with a time limit.
// The options that make CT_init open exactly that string, and the scan log's trace settings,
// are bent for this process only, for the scan's life.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PortEnumeration.h"
#include "PortTypes.h"
#include "Settings.h"
#include "TmKit.h"
#include "TmKitDialogs.h"
#include "TraceLog.h"
#include "zv/platform/clock.h"
#include "zv/platform/dialog.h"

namespace tmkit {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr const char* kSource = "TmKit";
constexpr std::size_t kPortListSize = 16384;
constexpr std::size_t kResultListSize = 49152;
constexpr std::size_t kStaticListSize = 32000;
constexpr std::size_t kDeviceSize = 256;
constexpr uint32_t kScanLogLevel = 0x1FFFFFFF;
// The parent looks at its child this often; a clock that does not follow real time moves on by
// as much, so that a probe's limit means the same on either.
constexpr milliseconds kProbeSlice = 10ms;

void log(const char* format, const std::string& text) {
    LogPrint(TraceLevelNone, kSource, format, text.c_str());
}

std::string fieldOf(const char* portName, int n) {
    char buffer[kDeviceSize];
    PortNameGetField(n, portName, buffer, sizeof buffer);
    return buffer;
}

// The trace as one entry point keeps it: open for the scan's own lines.
class TraceOpen {
  public:
    TraceOpen() { LogOpen(); }
    ~TraceOpen() { LogClose(); }
    TraceOpen(const TraceOpen&) = delete;
    TraceOpen& operator=(const TraceOpen&) = delete;
};

// A list of NUL-terminated entries; the final empty entry is added by end().
class ResultList {
  public:
    explicit ResultList(std::size_t limit) : m_limit(limit) {}
    void add(const std::string& entry) {
        // A list that would not fit its limit with its end takes no more.
        if (m_bytes.size() + entry.size() + 2 > m_limit) return;
        m_bytes.insert(m_bytes.end(), entry.begin(), entry.end());
        m_bytes.push_back('\0');
    }
    std::vector<char> end() const {
        std::vector<char> all = m_bytes;
        all.push_back('\0');
        return all;
    }

  private:
    std::size_t m_limit;
    std::vector<char> m_bytes;
};

// Waits for the child's answer on fd until the limit; nothing on a time-out.
std::optional<ProbeResult> awaitChild(int fd, milliseconds limit) {
    zv::platform::Clock& clock = zv::platform::currentClock();
    const auto deadline = clock.now() + limit;
    for (;;) {
        const auto now = clock.now();
        if (now >= deadline) return std::nullopt;
        const auto slice =
            std::min<milliseconds>(kProbeSlice, std::chrono::ceil<milliseconds>(deadline - now));
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (r > 0) {
            uint8_t answer[2] = {};
            ssize_t n;
            do {
                n = ::read(fd, answer, sizeof answer);
            } while (n < 0 && errno == EINTR);
            ProbeResult result;
            if (n == 2) {
                result.answered = answer[0] != 0;
                result.matched = answer[1] != 0;
            }
            return result;  // a child that ended without its answer found no reader
        }
        if (r < 0 && errno != EINTR) return ProbeResult{};
        if (clock.now() - now < slice / 2) clock.sleepFor(slice);
    }
}

}  // namespace

ProbeResult RunProbe(uint16_t port) {
    ProbeResult r;
    r.answered = true;
    // A terminal 1 that did not open here is not ours to close: the caller may have it open.
    if (CT_init(1, port) != CTAPI_OK) return ProbeResult{};
    uint8_t command[] = {0x20, 0x11, 0x00, 0x00};
    uint8_t dad = 1;
    uint8_t sad = 2;
    uint8_t answer[256];
    unsigned short length = sizeof answer;
    const char rc = CT_data(1, &dad, &sad, sizeof command, command, &length, answer);
    if (rc != CTAPI_OK) {
        r.answered = false;
    } else if (length >= 2 && answer[length - 2] == 0x90 && answer[length - 1] == 0x00) {
        r.matched = true;
    }
    CT_close(1);
    return r;
}

ProbeResult ProbePort(uint16_t port, milliseconds limit) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a forked child that starts threads (each terminal starts
    // its power thread): under it the probe runs here, without a limit.
    (void)limit;
    return RunProbe(port);
#endif
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return RunProbe(port);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return RunProbe(port);
    }
    if (child == 0) {
        ::close(fds[0]);
        const ProbeResult r = RunProbe(port);
        const uint8_t answer[2] = {static_cast<uint8_t>(r.answered ? 1 : 0),
                                   static_cast<uint8_t>(r.matched ? 1 : 0)};
        [[maybe_unused]] const ssize_t n = ::write(fds[1], answer, sizeof answer);
        ::_exit(0);
    }
    ::close(fds[1]);
    LogPrint(TraceLevelNone, kSource,
             "\r\n//(TmKit_EnumerateReaderEx): creating scan thread handle = %ld\r\n",
             static_cast<long>(child));
    std::optional<ProbeResult> r = awaitChild(fds[0], limit);
    ::close(fds[0]);
    if (!r) {
        // The probe ends with its process: whatever it held goes with it.
        ::kill(child, SIGKILL);
        LogPrint(TraceLevelNone, kSource,
                 "\r\n//(TmKit_EnumerateReaderEx): waiting for thread = %ld timed out after %ld "
                 "msec\r\nso call TerminateThread\r\n",
                 static_cast<long>(child), static_cast<long>(limit.count()));
        r = ProbeResult{false, false, true};
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return *r;
}

namespace {
std::atomic<ProbeFunction> g_probe{nullptr};
}  // namespace

void SetProbeFunction(ProbeFunction probe) { g_probe.store(probe); }

namespace {

// What TmKit_EnumRdrStatic found last, for TmKit_GetFromEnumRdrStatic.
std::mutex g_staticMutex;
std::vector<char>& staticList() {
    static auto* list = new std::vector<char>(kStaticListSize, '\0');
    return *list;
}

int enumerate(int portClass, char* buffer, int size, int* sizeInOut, void* parent,
              const char* title, int flags) {
    const std::size_t bufferSize = size > 0 ? static_cast<std::size_t>(size) : 0;
    // The scan log: the trace settings of this process point at it while the scan runs.
    std::optional<SettingsOverride> logSettings;
    if (flags & TMKIT_SCAN_LOG) {
        LogClose();
        if (DllParamText(ParamLogFileName).empty()) {
            DllParamSetText(ParamLogFileName, DefaultScanLogPath());
        }
        const std::string path = DllParamText(ParamLogFileName);
        logSettings.emplace();
        logSettings->logfileName(path.c_str());
        logSettings->logLevel(kScanLogLevel);
        logSettings->clearLogOnStart(0);
        LogCreate(nullptr, path.c_str());
        LogClear();
        TraceOpen trace;
        char when[64];
        const std::time_t now =
            std::chrono::system_clock::to_time_t(zv::platform::currentClock().wallNow());
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(when, sizeof when, "%d.%m.%y %H:%M h", &local);
        log("\r\n//(TmKit_EnumerateReaderEx): entering at  %s\r\n", when);
    }
    TraceOpen trace;

    ProgressWindow* progress = nullptr;
    if (flags & TMKIT_SCAN_PROGRESS) {
        progress = ProgressWindowOpen(parent);
        if (title) ProgressSetTitle(progress, title);
        ProgressSetPos(progress, 0);
        ProgressSetText(progress, "");
        if (flags & TMKIT_SCAN_CANCEL) ProgressShowCancel(progress);
    }
    ProgressClearCancel();
    if (buffer && bufferSize) std::memset(buffer, 0, bufferSize);

    // CT_init of the probes takes the port name of index 99 as it stands, stores none and tries
    // no other protocol type.
    SettingsOverride options;
    options.option(OptionGetPortType, 0);
    options.option(OptionSetPortType, 2);
    options.option(OptionUseOnlyDefaultProtocoll, 1);

    std::vector<int> classes;
    if (portClass >= PORT_COM && portClass <= PORT_PCSC) classes = {portClass};
    if (portClass == TMKIT_CLASS_ALL) classes = {PORT_COM, PORT_USB, PORT_PCSC};
    const int classShare = classes.empty() ? 0 : 100 / static_cast<int>(classes.size());

    ResultList results(kResultListSize);
    int result = TMKIT_OK;
    int position = 0;
    int classesDone = 0;
    for (int c : classes) {
        bool lastMatch = false;
        std::string lastDevice;
        options.option(OptionDefaultPortType, static_cast<uint32_t>(c));
        std::vector<char> ports(kPortListSize);
        TmKit_EnumeratePorts(c, TmKit_GetBasicPortName(c), ports.data(),
                             static_cast<int>(ports.size()), nullptr, 0, 0);
        const std::size_t count = PortListCount(ports.data(), ports.size());
        const int portShare = count ? classShare / static_cast<int>(count) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char* p = PortListEntry(ports.data(), ports.size(), i);
            const std::string device = fieldOf(p, 1);
            if (flags & TMKIT_SCAN_PROGRESS) {
                if (flags & TMKIT_SCAN_DEVICE) ProgressSetText(progress, device);
                position += portShare;
                ProgressSetPos(progress, position);
            }
            // A cancel ends the scan after the class; its remaining probes are not made.
            if (ProgressCancelled()) break;
            if (lastMatch && device == lastDevice) continue;
            const int type = ParseDecimal(fieldOf(p, 2).c_str());
            if (type == PROTOCOL_UNKNOWN || type == PROTOCOL_NO_READER) continue;
            options.option(OptionDefaultProtocollType, static_cast<uint32_t>(type));
            RegistrySetPortName(kScanPortIndex, p);
            log("\r\n//(TmKit_EnumerateReaderEx): scanning on %s\r\n", p);
            const ProbeFunction probe = g_probe.load();
            const ProbeResult r = (probe ? probe : ProbePort)(
                kScanPortIndex, milliseconds(DllParamNumber(ParamPortScanTimeoutMSec)));
            lastMatch = r.matched;
            if (r.matched) lastDevice = device;
            if (r.answered) {
                results.add(p);
                log("\r\n//(TmKit_EnumerateReaderEx): reader %s detected\r\n", p);
            } else {
                log("\r\n//(TmKit_EnumerateReaderEx): no reader detected on %s\r\n", p);
            }
        }
        ++classesDone;
        if (flags & TMKIT_SCAN_PROGRESS) {
            position = classesDone * classShare;
            ProgressSetPos(progress, position);
        }
        if (ProgressCancelled()) {
            result = TMKIT_CANCELLED;
            break;
        }
    }

    if (result == TMKIT_OK) {
        const std::vector<char> list = results.end();
        std::size_t delivered = list.size();
        // The limit is the size the caller gave, and never more than the buffer holds.
        std::size_t limit = buffer ? bufferSize : list.size();
        if (sizeInOut) limit = std::min(limit, static_cast<std::size_t>(std::max(*sizeInOut, 0)));
        if (limit < list.size()) {
            delivered = limit > 0 ? limit - 1 : 0;
            result = TMKIT_BUFFER_TOO_SMALL;
        }
        if (sizeInOut) *sizeInOut = static_cast<int>(delivered);
        if (buffer && delivered) {
            std::memcpy(buffer, list.data(), delivered);
            if (result == TMKIT_BUFFER_TOO_SMALL) buffer[delivered - 1] = '\0';
        }
    }

    RegistryDeletePortName(kScanPortIndex);
    if (progress) {
        ProgressSetPos(progress, 100);
        zv::platform::currentClock().sleepFor(100ms);
        ProgressWindowClose(progress);
    }
    if (logSettings) {
        LogClose();
        logSettings.reset();
        LogReload(nullptr);
    }
    return result;
}

}  // namespace
}  // namespace tmkit

using namespace tmkit;

extern "C" {

TMKIT_EXPORT int TmKit_EnumerateReaderEx(int portClass, char* buffer, int size, int* sizeInOut,
                                         void* parent, const char* title, int flags) {
    try {
        return enumerate(portClass, buffer, size, sizeInOut, parent, title, flags);
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

TMKIT_EXPORT int TmKit_EnumerateReader(int portClass, char* buffer, int size, int* sizeInOut,
                                       int flags) {
    try {
        const std::string title = DllParamText(ParamTitleEnumReaders);
        void* parent =
            reinterpret_cast<void*>(static_cast<uintptr_t>(DllParamNumber(ParamHandleMainWindow)));
        return enumerate(portClass, buffer, size, sizeInOut, parent, title.c_str(), flags);
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

TMKIT_EXPORT int TmKit_EnumRdrStatic(int portClass, int flags, void*) {
    try {
        std::lock_guard guard(g_staticMutex);
        std::vector<char>& list = staticList();
        std::fill(list.begin(), list.end(), '\0');
        int size = static_cast<int>(list.size());
        if (TmKit_EnumerateReader(portClass, list.data(), size, &size, flags) != TMKIT_OK) {
            return 0;
        }
        return static_cast<int>(PortListCount(list.data(), list.size()));
    } catch (...) {
        return 0;
    }
}

TMKIT_EXPORT int TmKit_GetFromEnumRdrStatic(int n, char* buffer, int size) {
    try {
        std::lock_guard guard(g_staticMutex);
        const std::vector<char>& list = staticList();
        const char* entry =
            n >= 0 ? PortListEntry(list.data(), list.size(), static_cast<std::size_t>(n)) : nullptr;
        if (!entry) return TMKIT_NOT_FOUND;
        const std::size_t length = std::strlen(entry);
        if (size <= 0 || static_cast<std::size_t>(size) - 1 < length) return TMKIT_BUFFER_TOO_SMALL;
        if (!buffer) return TMKIT_NOT_FOUND;
        std::memcpy(buffer, entry, length + 1);
        return TMKIT_OK;
    } catch (...) {
        return TMKIT_NOT_FOUND;
    }
}

}  // extern "C"
