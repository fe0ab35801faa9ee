/*
 * Answers questions about the running program and its surroundings: module paths, the files mapped
 * into a process, the time as text, elapsed time and heap use. zvProcessModules() and
 * zvFileVersion() return pointers into scratch Blobs taken from a ring, so their text is
 * overwritten once the ring comes round and must be copied to be kept. zvNowText() uses one buffer
 * per thread instead, which its next call there overwrites.
 */
#include "zvcrypt/zvModule.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "LogInit.h"
#include "zv/platform/clock.h"

namespace zvcrypt {
namespace {

double tickMs() {
    using namespace std::chrono;
    return static_cast<double>(
        duration_cast<milliseconds>(zv::platform::currentClock().now().time_since_epoch()).count());
}

Blob& textBlob(const std::string& s) {
    Blob& b = zvScratchBlob(512);
    if (!s.empty()) b.assign(s.data(), static_cast<uint32_t>(s.size()));
    b.setType(BLOB_NARROW);
    return b;
}

}  // namespace

IOBlob zvModuleFileName(const void* module, bool withoutFolder) {
    std::string path;
    Dl_info info{};
    if (module && dladdr(module, &info) && info.dli_fname) {
        path = info.dli_fname;
    } else {
        char buffer[4096];
        // readlink() adds no terminator, so the path is taken by the returned length.
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n > 0) path.assign(buffer, static_cast<size_t>(n));
    }
    if (path.size() > 260) path.resize(260);
    if (withoutFolder) {
        if (auto pos = path.find_last_of('/'); pos != std::string::npos) path.erase(0, pos + 1);
    }
    // The path is an argument, so a % in it is not read as a format.
    return IOBlob("%s", path.c_str());
}

const char* zvProcessModules(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return textBlob("").text();
    std::string out;
    std::set<std::string> seen;
    std::string line;
    while (std::getline(maps, line) && seen.size() < 1024) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        // A file has one line for each mapped region; only the first is used.
        if (!seen.insert(path).second) continue;
        // The version text is copied at once, since each call takes another scratch Blob and a
        // long list runs the ring round.
        out += "[" + path + " (Ver - " + zvFileVersion(path.c_str(), 1, nullptr) + ")]\r\n";
    }
    return textBlob(out).text();
}

const char* zvFileVersion(const char* path, int mode, const char* extra) {
    std::string out;
    if (mode == 2) {
        out += path ? path : "";
        out += " Version: ";
        out += "\r\n\t";
        out += extra ? extra : "";
        out += "\r\n\t";
        out += "[zvcrypt Module][compile time: " __DATE__ " " __TIME__
               " taken from header: include/zvcrypt/Version.h]$";
    }
    return textBlob(out).text();
}

const char* zvModuleInfoText() { return "-"; }

const char* zvNowText() {
    static thread_local char text[128];
    static const double firstTick = tickMs();
    const std::time_t t =
        std::chrono::system_clock::to_time_t(zv::platform::currentClock().wallNow());
    std::tm tm{};
    // These texts stay in the result if localtime_r() fails.
    char date[32] = "Error in NowTime()";
    char time[32] = "Error in NowTime()";
    char dateText[32];
    char timeText[48];
    if (localtime_r(&t, &tm)) {
        std::strftime(date, sizeof date, "%y%m%d", &tm);
        std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    }
    std::snprintf(dateText, sizeof dateText, "%s", date);
    // The three digits after the seconds count milliseconds since the first call, modulo 1000:
    // 2345 ms after it they are 345.
    std::snprintf(timeText, sizeof timeText, "%s:%03ld", time,
                  static_cast<long>(static_cast<int64_t>(tickMs() - firstTick) % 1000));
    std::snprintf(text, sizeof text, "[%s %s] ", dateText, timeText);
    return text;
}

void zvStopwatch::start() { m_startTick = tickMs(); }
// Ticks are milliseconds and the result is in seconds, so 2500 ticks give 2.5.
void zvStopwatch::stop() { m_elapsed = (tickMs() - m_startTick) * 0.001; }
double zvStopwatch::total() {
    m_elapsed += (tickMs() - m_startTick) * 0.001;
    return m_elapsed;
}

zvHeapStats::zvHeapStats() : m_base(static_cast<int64_t>(busyBytes())) {}
zvHeapStats::~zvHeapStats() { std::remove("heap.out"); }
uint64_t zvHeapStats::busyBytes() const { return mallinfo2().uordblks; }

}  // namespace zvcrypt
