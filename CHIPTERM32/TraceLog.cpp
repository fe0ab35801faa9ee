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
#include "zv/platform/path.h"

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

// The trace may show what a user did with the card: readable by its owner only. And it is
// opened, emptied and created only as a file of the user's own: a link or another user's file
// under the configured name (say in a shared folder) is never written or cleared.
FILE* openAppend(const std::string& path) {
    const int fd = zv::platform::openOwnFile(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a+");
    if (!f) close(fd);
    return f;
}

bool exists(const std::string& path) {
    const int fd = zv::platform::openOwnFile(path, O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool truncateFile(const std::string& path) {
    const int fd = zv::platform::openOwnFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

}  // namespace

namespace {
int create(const void* module, const char* path, bool mayClear);
}  // namespace

int LogCreate(const void* module, const char* path) { return create(module, path, true); }

int LogReload(const void* module) { return create(module, nullptr, false); }

namespace {

int create(const void* module, const char* path, bool mayClear) {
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
        if (mayClear && RegistryGetClearLogOnStart(&clear) && clear) clearLocked(messages);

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

}  // namespace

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

namespace {

bool IsPinCommand(const std::uint8_t* command, std::size_t len) {
    if (!command || len < 4) return false;
    const std::uint8_t cla = command[0], ins = command[1];
    // Any class, proprietary too; an odd instruction carries its data as BER-TLV.
    const std::uint8_t even = ins & 0xFE;
    return even == 0x20 || even == 0x24 || even == 0x2C ||
           (cla == 0x20 && (ins == 0x18 || ins == 0x19));
}

// The trailing bytes an Le may take behind the data: one in the short form; in the extended
// form two, or the three of "00 Le Le".
bool IsLeForm(const std::uint8_t* trailing, std::size_t n, bool extended) {
    if (n == 0) return true;
    if (!extended) return n == 1;
    return n == 2 || (n == 3 && trailing[0] == 0x00);
}

}  // namespace

TraceMask TracePinApduMask(const std::uint8_t* apdu, std::size_t len) {
    constexpr std::size_t kHeader = 4;
    if (!apdu || len <= kHeader + 1) return {};  // header and at most one length byte
    const bool extended = apdu[4] == 0 && len >= 7;
    const std::size_t start = extended ? 7 : 5;
    const std::size_t lc = extended ? (static_cast<std::size_t>(apdu[5]) << 8 | apdu[6]) : apdu[4];
    const std::size_t after = len - start;
    if (lc != 0 && lc <= after && IsLeForm(apdu + start + lc, after - lc, extended)) {
        return {start, lc};
    }
    // Lengths that do not describe the command: nothing behind the header can be trusted to be
    // a length, so none of it is shown.
    return {kHeader + 1, len - kHeader - 1};
}

TraceMask TraceCommandMask(const std::uint8_t* command, std::size_t len) {
    return IsPinCommand(command, len) ? TracePinApduMask(command, len) : TraceMask{};
}

TraceMask TraceAnswerMask(const std::uint8_t* command, std::size_t commandLen,
                          std::size_t answerLen) {
    const bool input = command && commandLen >= 2 && command[0] == 0x20 && command[1] == 0x16;
    if (!input || answerLen <= 2) return {};
    return {0, answerLen - 2};
}

std::string TraceHex(const std::uint8_t* bytes, std::size_t len, TraceMask mask,
                     TraceHexStyle style) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    if (!bytes) return text;
    text.reserve(len * 3);
    for (std::size_t i = 0; i < len; ++i) {
        if (style == TraceHexStyle::SpaceBefore) text += ' ';
        if (mask.Hides(i)) {
            text += "**";
        } else {
            text += kDigits[bytes[i] >> 4];
            text += kDigits[bytes[i] & 0xF];
        }
        if (style == TraceHexStyle::SpaceAfter) text += ' ';
    }
    return text;
}

TraceMask TraceBytesMask(const TraceBytes& what, const std::uint8_t* bytes, std::size_t len) {
    switch (what.kind) {
        case TraceBytes::Kind::Command:
            return TraceCommandMask(bytes, len);
        case TraceBytes::Kind::Answer:
            return TraceAnswerMask(what.command, what.commandLen, len);
        case TraceBytes::Kind::PinApdu:
            return TracePinApduMask(bytes, len);
        case TraceBytes::Kind::PinStructure: {
            if (len <= what.head) return {};
            TraceMask mask = TracePinApduMask(bytes + what.head, len - what.head);
            mask.first += what.head;
            return mask;
        }
        case TraceBytes::Kind::Frame:
            return what.secret;
        case TraceBytes::Kind::Plain:
            break;
    }
    return {};
}

int LogDump(unsigned level, const char* source, const char* lead, const std::uint8_t* bytes,
            std::size_t len, const TraceBytes& what, TraceHexStyle style, const char* tail) {
    {
        // Card commands run at full speed without a trace: nothing is formatted for it.
        std::lock_guard lock(g_mutex);
        if (!writable(level)) return 0;
    }
    const std::string hex =
        bytes ? TraceHex(bytes, len, TraceBytesMask(what, bytes, len), style) : std::string();
    return LogPrint(level, source, "%s%s%s", lead ? lead : "", hex.c_str(), tail ? tail : "");
}
