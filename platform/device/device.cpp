/*
 * Opens devices by their Windows names and carries reads, writes and control requests over one of
 * three ways: a tty's descriptor, a back end registered in this process, or a client of the driver
 * host. Opening parses the name, finds a COM port's tty among the set paths or in the registry,
 * and for other names tries a registered back end before the driver host. An open Device holds
 * exactly one of the three, and each transfer picks its way by which one is set. The path and
 * back-end maps are shared by the whole process, each under its own mutex.
 */
#include "zv/platform/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "zv/drvhost/client.h"
#include "zv/drvhost/protocol.h"
#include "zv/platform/registry.h"

namespace zv::platform {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Consumes prefix (compared without case) from the front of s.
bool takePrefix(std::string_view& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != lower(prefix[i])) return false;
    }
    // Reached only on a full match. A failed try leaves s whole, which lets parseDeviceName test
    // for VRDBUS after USBVEDA.
    s.remove_prefix(prefix.size());
    return true;
}

// A number as "%i" prints it: digits only, no leading zero, within [min, max].
std::optional<int> exactNumber(std::string_view s, int min, int max) {
    // Three digits at most keep v below 1000, so the sum cannot overflow. "0" passes, "07" does
    // not.
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

// Lock order: each map's mutex alone; none is held while calling a back end.
std::mutex g_comMutex;
std::map<int, std::string>& comPorts() {
    // Allocated once and never freed, so the map stays usable while other static objects are
    // destroyed at exit.
    static auto* m = new std::map<int, std::string>;
    return *m;
}

using BackendKey = std::pair<DeviceKind, int>;
std::mutex g_backendMutex;
std::map<BackendKey, std::shared_ptr<DeviceBackend>>& backends() {
    static auto* m = new std::map<BackendKey, std::shared_ptr<DeviceBackend>>;
    return *m;
}

// The tty the machine's serial device map names for COM<n>; only absolute paths count.
std::optional<std::string> mappedComPort(int n) {
    HKEY key{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, kSerialDeviceMapKey, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::string wanted = "COM" + std::to_string(n);
    std::optional<std::string> found;
    for (std::uint32_t i = 0;; ++i) {
        char name[512];
        std::uint8_t data[32];
        std::uint32_t nameSize = sizeof name;
        // One byte of data is held back for the terminator written below.
        std::uint32_t dataSize = sizeof data - 1;
        std::uint32_t type = 0;
        const std::uint32_t rc = regEnumValue(key, i, name, &nameSize, &type, data, &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // The map runs from tty to port: the value's name is the path and its text the COM name,
        // so "/dev/ttyS0" with the text "COM1" answers n = 1. Values that cannot be read into
        // these buffers, or are no strings, are passed over.
        if (rc != ERROR_SUCCESS || type != REG_SZ || name[0] != '/') continue;
        // The stored text may lack its terminator; the limit keeps the index at 31 or less.
        data[std::min<std::size_t>(dataSize, sizeof data - 1)] = 0;
        std::string com(reinterpret_cast<const char*>(data));
        while (!com.empty() && com.back() == '\0') com.pop_back();
        std::string upper = com;
        for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        if (upper == wanted) {
            found = name;
            break;
        }
    }
    regCloseKey(key);
    return found;
}

// Sets fdOut only on success; every failure after the open closes the descriptor first. O_NOCTTY
// keeps the port from becoming the process's controlling terminal.
std::uint32_t openTty(const std::string& path, int& fdOut) {
    // Without O_NONBLOCK the open would wait for a carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return winErrorFromErrno(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        ::close(fd);
        return ERROR_FILE_NOT_FOUND;  // a map entry that is no serial device names no port
    }
    // A port belongs to one opener at a time, as without sharing.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    // Not blocking was wanted for the open alone. The flag is cleared and the others are kept, so
    // that later reads and writes may wait.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // Taken before the close, which may change errno.
        const std::uint32_t err = winErrorFromErrno(errno);
        ::close(fd);
        return err;
    }
    fdOut = fd;
    return ERROR_SUCCESS;
}

}  // namespace

// A name that starts with "COM" is decided by its number alone and tried as nothing else. Case
// does not matter, but the number must be in its printed form: "com3" can match, "COM03" cannot.
std::optional<DeviceName> parseDeviceName(std::string_view name) {
    std::string_view s = name;
    if (takePrefix(s, "COM")) {
        if (auto n = exactNumber(s, kMinComPort, kMaxComPort)) {
            return DeviceName{DeviceKind::ComPort, *n};
        }
        return std::nullopt;
    }
    s = name;
    if (!takePrefix(s, "\\\\.\\")) return std::nullopt;
    if (takePrefix(s, "USBVEDA")) {
        if (auto n = exactNumber(s, 0, kMaxConverter)) return DeviceName{DeviceKind::Converter, *n};
        return std::nullopt;
    }
    // Nothing may follow the name, so "VRDBUS1" is refused.
    if (takePrefix(s, "VRDBUS") && s.empty()) return DeviceName{DeviceKind::VirtualReaderBus, 0};
    return std::nullopt;
}

// A path set here wins over the registry's map, and an empty one removes it again. The path itself
// is not checked until the port is opened.
bool setComPortPath(int n, std::string path) {
    if (n < kMinComPort || n > kMaxComPort) return false;
    std::lock_guard guard(g_comMutex);
    if (path.empty()) {
        comPorts().erase(n);
    } else {
        comPorts()[n] = std::move(path);
    }
    return true;
}

std::optional<std::string> comPortPath(int n) {
    {
        // The lock ends with this block, so the registry is read without it.
        std::lock_guard guard(g_comMutex);
        auto it = comPorts().find(n);
        if (it != comPorts().end()) return it->second;
    }
    return mappedComPort(n);
}

void clearComPortPaths() {
    std::lock_guard guard(g_comMutex);
    comPorts().clear();
}

// COM names are refused because ports are opened by tty path and never looked up in this map.
// Registering a name again replaces the back end for later opens; a Device already open keeps its
// own reference to the former one.
bool registerDeviceBackend(std::string_view name, std::shared_ptr<DeviceBackend> backend) {
    auto parsed = parseDeviceName(name);
    if (!parsed || parsed->kind == DeviceKind::ComPort || !backend) return false;
    std::lock_guard guard(g_backendMutex);
    backends()[{parsed->kind, parsed->number}] = std::move(backend);
    return true;
}

void unregisterDeviceBackend(std::string_view name) {
    auto parsed = parseDeviceName(name);
    if (!parsed) return;
    std::shared_ptr<DeviceBackend> gone;  // released outside the lock
    // Locals are destroyed in reverse order, so the guard unlocks before gone lets go. Declared
    // the other way round, the back end's destructor could run under the mutex.
    std::lock_guard guard(g_backendMutex);
    auto it = backends().find({parsed->kind, parsed->number});
    if (it != backends().end()) {
        gone = std::move(it->second);
        backends().erase(it);
    }
}

// ---- Device -------------------------------------------------------------------------------

Device::Device() = default;
Device::~Device() { close(); }

// The source is left with -1 and empty pointers. If it kept the descriptor, both destructors would
// close the same number, which might belong to another file by then.
Device::Device(Device&& other) noexcept
    : m_kind(other.m_kind),
      m_fd(std::exchange(other.m_fd, -1)),
      m_backend(std::move(other.m_backend)),
      m_host(std::move(other.m_host)) {}

Device& Device::operator=(Device&& other) noexcept {
    // Without this check, assigning a Device to itself would close it.
    if (this != &other) {
        close();
        m_kind = other.m_kind;
        m_fd = std::exchange(other.m_fd, -1);
        m_backend = std::move(other.m_backend);
        m_host = std::move(other.m_host);
    }
    return *this;
}

namespace {

// The DOS name the driver host knows the device by.
std::string hostName(const DeviceName& d) {
    return d.kind == DeviceKind::Converter ? "USBVEDA" + std::to_string(d.number)
                                           : std::string("VRDBUS");
}

// Sets out only after the host has opened the device, so a failed try leaves the Device closed. A
// host that cannot be reached looks the same as a missing device.
std::uint32_t openThroughHost(const DeviceName& d, std::unique_ptr<zv::drvhost::HostClient>& out) {
    auto client = std::make_unique<zv::drvhost::HostClient>();
    if (!client->connect(zv::drvhost::socketPath(zv::drvhost::defaultSocketDir())))
        return ERROR_FILE_NOT_FOUND;
    const std::int32_t status = client->open(hostName(d), 3);
    if (status != zv::drvhost::kStatusSuccess) return zv::drvhost::win32FromNtStatus(status);
    out = std::move(client);
    return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t Device::open(std::string_view name, Device& out) {
    // Whatever out held is closed first, even if the new name is then refused; after an error out
    // is closed.
    out.close();
    auto parsed = parseDeviceName(name);
    if (!parsed) return ERROR_FILE_NOT_FOUND;
    if (parsed->kind == DeviceKind::ComPort) {
        auto path = comPortPath(parsed->number);
        if (!path) return ERROR_FILE_NOT_FOUND;
        int fd = -1;
        if (std::uint32_t err = openTty(*path, fd); err != ERROR_SUCCESS) return err;
        out.m_kind = DeviceKind::ComPort;
        out.m_fd = fd;
        return ERROR_SUCCESS;
    }
    std::shared_ptr<DeviceBackend> backend;
    {
        // The reference is copied under the lock and used after it. The back end's open may
        // therefore take its time or use the registration functions, and unregistering it
        // meanwhile does not destroy it.
        std::lock_guard guard(g_backendMutex);
        auto it = backends().find({parsed->kind, parsed->number});
        if (it != backends().end()) backend = it->second;
    }
    if (!backend) {
        // No back end in this process: the driver host's device of that name, if there is one.
        if (std::uint32_t err = openThroughHost(*parsed, out.m_host); err != ERROR_SUCCESS)
            return err;
        out.m_kind = parsed->kind;
        return ERROR_SUCCESS;
    }
    // The back end is stored only once its open succeeded, so close() is never called on one that
    // refused.
    if (std::uint32_t err = backend->open(); err != ERROR_SUCCESS) return err;
    out.m_kind = parsed->kind;
    out.m_backend = std::move(backend);
    return ERROR_SUCCESS;
}

// Takes the name without the "\\.\" prefix and allows 1 to 64 letters, digits and underscores, so
// no path can be slipped in.
std::uint32_t Device::openBusDevice(std::string_view dosName, Device& out) {
    out.close();
    if (dosName.empty() || dosName.size() > 64) return ERROR_FILE_NOT_FOUND;
    for (char c : dosName) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return ERROR_FILE_NOT_FOUND;
    }
    const std::string name(dosName);
    // The bus's own name, in any case, goes through open(), where a registered back end comes
    // first. Other names are asked of the driver host only.
    if (parseDeviceName("\\\\.\\" + name) == DeviceName{DeviceKind::VirtualReaderBus, 0})
        return open("\\\\.\\" + name, out);
    auto client = std::make_unique<zv::drvhost::HostClient>();
    if (!client->connect(zv::drvhost::socketPath(zv::drvhost::defaultSocketDir())))
        return ERROR_FILE_NOT_FOUND;
    const std::int32_t status = client->open(name, 3);
    if (status != zv::drvhost::kStatusSuccess) return zv::drvhost::win32FromNtStatus(status);
    out.m_host = std::move(client);
    out.m_kind = DeviceKind::VirtualReaderBus;
    return ERROR_SUCCESS;
}

// The caller now owns the descriptor and must close it; the lock taken by openTty stays with it.
// The result is -1 if the Device holds no port.
int Device::releaseFd() { return std::exchange(m_fd, -1); }

// May be called again without effect, since each member is emptied once it is released. The back
// end hears of the close before its reference is dropped.
void Device::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_backend) m_backend->close();
    m_backend.reset();
    m_host.reset();  // the host cancels what is pending, then cleans up and closes
}

bool Device::isOpen() const { return m_fd >= 0 || m_backend != nullptr || m_host != nullptr; }

std::uint32_t Device::read(std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    if (m_fd >= 0) {
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return ERROR_SUCCESS;
            }
            // A signal that interrupts the call is no error to the caller; the read is simply
            // tried again.
            if (errno != EINTR) return winErrorFromErrno(errno);
        }
    }
    if (m_host) {
        // A larger buffer gets a shorter read, whereas write() and ioctl() refuse sizes above the
        // limit.
        const auto reply = m_host->read(static_cast<std::uint32_t>(
            std::min<std::size_t>(buffer.size(), zv::drvhost::kMaxTransfer)));
        const std::size_t n = std::min(reply.data.size(), buffer.size());
        std::copy_n(reply.data.begin(), n, buffer.begin());
        // Set whatever the status says, so bytes can arrive together with an error.
        got = n;
        return zv::drvhost::win32FromNtStatus(reply.status);
    }
    if (!m_backend) return ERROR_INVALID_HANDLE;
    std::size_t n = 0;
    const std::uint32_t err = m_backend->read(buffer, n);
    if (n > buffer.size()) return ERROR_GEN_FAILURE;  // a back end must not claim more
    got = n;
    return err;
}

std::uint32_t Device::write(std::span<const std::uint8_t> data, std::size_t& written) {
    written = 0;
    if (m_fd >= 0) {
        for (;;) {
            const ssize_t n = ::write(m_fd, data.data(), data.size());
            if (n >= 0) {
                written = static_cast<std::size_t>(n);
                return ERROR_SUCCESS;
            }
            if (errno != EINTR) return winErrorFromErrno(errno);
        }
    }
    if (m_host) {
        if (data.size() > zv::drvhost::kMaxTransfer) return ERROR_INVALID_PARAMETER;
        const auto reply = m_host->write(std::vector<std::uint8_t>(data.begin(), data.end()));
        // The host's count is capped, so written never exceeds what was passed in.
        written = std::min<std::size_t>(reply.information, data.size());
        return zv::drvhost::win32FromNtStatus(reply.status);
    }
    if (!m_backend) return ERROR_INVALID_HANDLE;
    std::size_t n = 0;
    const std::uint32_t err = m_backend->write(data, n);
    // written is still 0 here, so an impossible count never reaches the caller.
    if (n > data.size()) return ERROR_GEN_FAILURE;
    written = n;
    return err;
}

std::uint32_t Device::ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                            std::span<std::uint8_t> out, std::size_t& returned) {
    returned = 0;
    if (m_fd >= 0) return ERROR_NOT_SUPPORTED;  // serial settings go through fd()
    if (m_host) {
        if (in.size() > zv::drvhost::kMaxTransfer || out.size() > zv::drvhost::kMaxTransfer)
            return ERROR_INVALID_PARAMETER;
        // The size of out tells the host how long an answer may be; the copy below is limited
        // again in case the reply is longer.
        const auto reply = m_host->ioctl(code, std::vector<std::uint8_t>(in.begin(), in.end()),
                                         static_cast<std::uint32_t>(out.size()));
        const std::size_t n = std::min(reply.data.size(), out.size());
        std::copy_n(reply.data.begin(), n, out.begin());
        returned = n;
        return zv::drvhost::win32FromNtStatus(reply.status);
    }
    if (!m_backend) return ERROR_INVALID_HANDLE;
    // The back end counts into a local, so returned stays 0 if its claim is rejected.
    std::size_t n = 0;
    const std::uint32_t err = m_backend->ioctl(code, in, out, n);
    if (n > out.size()) return ERROR_GEN_FAILURE;
    returned = n;
    return err;
}

}  // namespace zv::platform
