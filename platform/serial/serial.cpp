/*
 * Resolves COM names to serial ports, over two back ends. A name is parsed to its number first; a
 * number with an in-memory line plugged in is served by that line, and otherwise the number's tty
 * device is opened or probed. Plugged lines live in one process-wide map behind a mutex, so a line
 * must be plugged before the open that should find it.
 */
#include "zv/platform/serial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "zv/platform/device.h"
#include "zv/platform/memory_serial.h"

namespace zv::platform {
namespace {

// Lines plugged in under COM numbers. Lock order: this lock alone; a line's own lock is taken
// only after it is released.
std::mutex g_linesMutex;
// Allocated once and not freed, so the map stays usable while other static objects are destroyed
// at exit.
std::map<int, std::shared_ptr<MemorySerialLine>>& lines() {
    static auto* m = new std::map<int, std::shared_ptr<MemorySerialLine>>;
    return *m;
}

// Returns a shared copy, so the line outlives an unplug that happens after the lock is released.
std::shared_ptr<MemorySerialLine> lineFor(int n) {
    std::lock_guard guard(g_linesMutex);
    auto it = lines().find(n);
    return it == lines().end() ? nullptr : it->second;
}

std::optional<int> comNumber(std::string_view name) {
    const auto parsed = parseDeviceName(name);
    if (!parsed || parsed->kind != DeviceKind::ComPort) return std::nullopt;
    return parsed->number;
}

// A 16550-style port the kernel knows but found no UART for reports type 0.
bool uartMissing(const std::string& path) {
    // "/dev/ttyS3" gives "ttyS3", whose type file is then read. Names such as "ttyUSB0" skip the
    // check, and an unreadable type file counts as a UART being present.
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.rfind("ttyS", 0) != 0) return false;
    std::ifstream type("/sys/class/tty/" + base + "/type");
    int value = -1;
    return type >> value && value == 0;
}

}  // namespace

std::string describeSettings(const SerialSettings& s) {
    const char parity = s.parity == Parity::None ? 'N' : s.parity == Parity::Odd ? 'O' : 'E';
    char text[48];
    std::snprintf(text, sizeof text, "%u,%c,%u,%u", s.baud, parity, s.dataBits, s.stopBits);
    return text;
}

// A null line unplugs the number, and succeeds even when nothing was plugged there.
bool plugMemorySerialLine(int n, std::shared_ptr<MemorySerialLine> line) {
    if (n < kMinComPort || n > kMaxComPort) return false;
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    std::shared_ptr<MemorySerialLine> gone;  // released outside the lock
    std::lock_guard guard(g_linesMutex);
    auto it = lines().find(n);
    if (it != lines().end()) gone = std::move(it->second);
    if (line) {
        lines()[n] = std::move(line);
    } else if (it != lines().end()) {
        lines().erase(it);
    }
    return true;
}

void unplugAllMemorySerialLines() {
    std::map<int, std::shared_ptr<MemorySerialLine>> gone;
    std::lock_guard guard(g_linesMutex);
    gone.swap(lines());
}

std::uint32_t openSerialPort(std::string_view name, std::unique_ptr<SerialPort>& out) {
    out.reset();
    const auto n = comNumber(name);
    if (!n) return ERROR_FILE_NOT_FOUND;
    if (auto line = lineFor(*n)) return line->open(out);
    Device device;
    if (const std::uint32_t err = Device::open(name, device); err != ERROR_SUCCESS) return err;
    // From here the descriptor belongs to the port object, which closes it.
    const int fd = device.releaseFd();
    if (fd < 0) return ERROR_FILE_NOT_FOUND;
    out = ttySerialPort(fd);
    return ERROR_SUCCESS;
}

std::uint32_t probeSerialPort(std::string_view name) {
    const auto n = comNumber(name);
    if (!n) return ERROR_FILE_NOT_FOUND;
    if (auto line = lineFor(*n)) return line->isOpen() ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    const auto path = comPortPath(*n);
    if (!path) return ERROR_FILE_NOT_FOUND;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || uartMissing(*path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (::access(path->c_str(), R_OK | W_OK) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace zv::platform
