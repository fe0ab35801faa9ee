#include "TraceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Settings.h"
#include "zv/platform/clock.h"
#include "zv/platform/msgbox.h"

namespace {

constexpr const char* kCaption = "CHIPTERM32.DLL Message";
constexpr std::size_t kPathSize = 256;

// Recursive: LogCreate reads the settings under the lock, and the settings may trace.
std::recursive_mutex g_mutex;
unsigned g_level = 0;
std::string g_path;
FILE* g_file = nullptr;
std::chrono::system_clock::time_point g_mark{};
// A log that cannot be made or opened is reported once, not at every call.
bool g_failureReported = false;
// Whether this thread is inside an entry point (from LogOpen to LogClose). An entry point on
// another thread may close the shared file meanwhile; this thread's entries then reopen it
// instead of being lost.
thread_local bool t_inCall = false;

// The trace may show what a user did with the card: readable by its owner only.
FILE* openAppend(const std::string& path) {
    if (path.empty()) return nullptr;
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a+");
    if (!f) close(fd);
    return f;
}

bool exists(const std::string& path) {
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool truncateFile(const std::string& path) {
    const int fd =
        path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void closeFile() {
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
}

// Messages are shown after the lock is released, so that no caller waits on a message box
// while another thread traces.
void show(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) {
        zv::platform::messageBox(m, kCaption, zv::platform::MessageIcon::Warning);
    }
}

bool clearLocked(std::vector<std::string>& messages) {
    closeFile();
    if (truncateFile(g_path)) return true;
    messages.push_back("Can't clear logfile <" + g_path + ">");
    return false;
}

// Level 4 sets the time mark, level 5 reports the time since it.
int writeTimeMark(unsigned level) {
    using namespace std::chrono;
    const auto now = zv::platform::currentClock().wallNow();
    if (level == TraceLevelTime) {
        g_mark = now;
        const auto ms = duration_cast<milliseconds>(now.time_since_epoch());
        const std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(ms).count());
        std::tm utc{};
        gmtime_r(&secs, &utc);
        return std::fprintf(g_file, " at %02d:%02d:%02d %04d ms", utc.tm_hour, utc.tm_min,
                            utc.tm_sec, static_cast<int>(ms.count() % 1000));
    }
    if (level == TraceLevelTimeDiff) {
        const long long since = duration_cast<milliseconds>(now - g_mark).count();
        return std::fprintf(g_file, " at %lld ms", since);
    }
    return 0;
}

bool writable(unsigned level) {
    if (g_level == TraceLevelNone || level > g_level) return false;
    if (!g_file && t_inCall) g_file = openAppend(g_path);
    return g_file != nullptr;
}

int writeBytes(unsigned level, const std::uint8_t* bytes, std::size_t len, std::size_t hideFrom,
               std::size_t hideCount) {
    std::lock_guard lock(g_mutex);
    if (!writable(level) || !bytes) return 0;
    int written = writeTimeMark(level);
    for (std::size_t i = 0; i < len; ++i) {
        const bool hidden = i >= hideFrom && i - hideFrom < hideCount;
        written += hidden ? std::fprintf(g_file, "** ") : std::fprintf(g_file, "%02x ", bytes[i]);
    }
    std::fflush(g_file);
    return written;
}

}  // namespace

int LogCreate(const void* module, const char* path) {
    std::vector<std::string> messages;
    int result = 1;
    {
        std::lock_guard lock(g_mutex);
        closeFile();
        g_failureReported = false;
        std::uint32_t level = 0;
        RegistryGetLogLevel(&level);
        g_level = level;
        if (g_level == TraceLevelNone) return 1;

        if (path && *path) {
            g_path = path;
        } else {
            char buf[kPathSize];
            RegistryGetLogfileName(module, buf, sizeof buf, 0);
            g_path = buf;
        }
        std::uint32_t clear = 0;
        if (RegistryGetClearLogOnStart(&clear) && clear) clearLocked(messages);

        if (!exists(g_path)) {
            if (FILE* f = openAppend(g_path)) {
                std::fclose(f);
            } else {
                // Say a folder that is gone: fall back to the profile folder, and remember it.
                char buf[kPathSize];
                RegistryGetLogfileName(module, buf, sizeof buf, 1);
                g_path = buf;
                g_file = openAppend(g_path);
                if (!g_file) {
                    messages.push_back("Can't create logfile");
                    g_failureReported = true;
                    result = 0;
                }
            }
        }
    }
    show(messages);
    return result;
}

int LogOpen() {
    std::vector<std::string> messages;
    int result = 0;
    {
        std::lock_guard lock(g_mutex);
        if (g_level == TraceLevelNone) {
            closeFile();
            return 0;
        }
        if (!g_file) {
            g_file = openAppend(g_path);
            if (!g_file && !g_failureReported) {
                g_failureReported = true;
                messages.push_back("Can't open logfile <" + g_path + ">");
            }
        }
        result = g_file ? 1 : 0;
        t_inCall = result == 1;
    }
    show(messages);
    return result;
}

void LogClose() {
    std::lock_guard lock(g_mutex);
    t_inCall = false;
    closeFile();
}

int LogPrint(unsigned level, const char* source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = LogPrintV(level, source, format, args);
    va_end(args);
    return written;
}

int LogPrintV(unsigned level, const char* /*source*/, const char* format, va_list args) {
    std::lock_guard lock(g_mutex);
    if (!writable(level)) return 0;
    int written = writeTimeMark(level);
    if (format) {
        const int n = std::vfprintf(g_file, format, args);
        if (n > 0) written += n;
    }
    std::fflush(g_file);
    return written;
}

int LogTimeMark(unsigned level) {
    std::lock_guard lock(g_mutex);
    if (!writable(level)) return 0;
    const int written = writeTimeMark(level);
    std::fflush(g_file);
    return written;
}

void LogClear() {
    std::vector<std::string> messages;
    {
        std::lock_guard lock(g_mutex);
        if (g_path.empty()) return;
        clearLocked(messages);
    }
    show(messages);
}

int LogBytes(unsigned level, const std::uint8_t* bytes, std::size_t len) {
    return writeBytes(level, bytes, len, 0, 0);
}

int LogCommandBytes(unsigned level, const std::uint8_t* bytes, std::size_t len) {
    std::size_t first = 0, count = 0;
    PinDataRange(bytes, len, &first, &count);
    return writeBytes(level, bytes, len, first, count);
}

bool PinDataRange(const std::uint8_t* command, std::size_t len, std::size_t* first,
                  std::size_t* count) {
    *first = 0;
    *count = 0;
    if (!command || len < 4) return false;
    const std::uint8_t cla = command[0], ins = command[1];
    const bool iso = ins == 0x20 || ins == 0x24 || ins == 0x2C;  // any class: proprietary too
    const bool ctbcs = cla == 0x20 && (ins == 0x18 || ins == 0x19);
    if (!iso && !ctbcs) return false;
    if (len <= 5) return true;  // header and at most Le: nothing secret

    std::size_t start = 5, lc = command[4], leBytes = 1;
    if (command[4] == 0 && len >= 7) {  // extended length
        start = 7;
        lc = static_cast<std::size_t>(command[5]) << 8 | command[6];
        leBytes = 2;
    }
    const std::size_t after = len - start;
    // Lc that does not describe the command: hide all of it after the header.
    if (lc == 0 || lc > after || after - lc > leBytes) lc = after;
    *first = start;
    *count = lc;
    return true;
}
