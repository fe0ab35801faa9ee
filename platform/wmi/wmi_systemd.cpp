// Win32_Service from systemd: the installed service units (ListUnitFiles) with their start
// mode, whether they run (ListUnits) and the program their unit file starts. No system bus or
// no systemd on it: no services.
#include "wmi_systemd.h"

#include <systemd/sd-bus.h>

#include <fstream>
#include <map>

namespace zv::platform::wmi::detail {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// Five seconds in microseconds. It bounds the wait for each method call, so a systemd that doesn't
// answer can't block the query for good.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

// Closes the connection on each way out of systemdServices, including the early returns.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

// Holds what a call returns, a message or an error, and frees both. Strings read from the message
// point into it, so they are valid only as long as this object lives.
struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

std::string readUnitFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // The same 64 KiB that execStartProgram looks at; more would be read for nothing.
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isService(const std::string& unit) {
    constexpr std::string_view kSuffix = ".service";
    return unit.size() > kSuffix.size() &&
           unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
           unit.find('@') == std::string::npos;  // templates are no services of their own
}

// Unit name -> active state of the loaded units.
std::map<std::string, std::string> activeStates(sd_bus* bus) {
    std::map<std::string, std::string> states;
    Reply r;
    if (sd_bus_call_method(bus, kSystemd, kPath, kManager, "ListUnits", &r.error, &r.message, "") <
            0 ||
        sd_bus_message_enter_container(r.message, 'a', "(ssssssouso)") < 0) {
        // If the call fails the map is empty: the services are still listed, but as not started.
        return states;
    }
    const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    std::uint32_t jobId = 0;
    while (sd_bus_message_read(r.message, "(ssssssouso)", &name, &description, &load, &active, &sub,
                               &following, &path, &jobId, &jobType, &jobPath) > 0) {
        // Copies both strings into the map, because the message they point into is freed on
        // return.
        states[name] = active;
    }
    return states;
}

}  // namespace

// Takes the installed units from ListUnitFiles and joins them with the active states by unit name.
// The file list decides what is reported: a loaded unit without a file in it doesn't appear. A
// failure before the list can be read gives no services.
std::vector<ServiceRecord> systemdServices() {
    std::vector<ServiceRecord> out;
    Bus b;
    if (sd_bus_open_system(&b.bus) < 0) return out;
    sd_bus_set_method_call_timeout(b.bus, kCallTimeoutUs);
    // Declared after the bus, so it is destroyed first and the message is released before the
    // connection is closed.
    Reply r;
    if (sd_bus_call_method(b.bus, kSystemd, kPath, kManager, "ListUnitFiles", &r.error, &r.message,
                           "") < 0 ||
        sd_bus_message_enter_container(r.message, 'a', "(ss)") < 0) {
        return out;
    }
    const auto active = activeStates(b.bus);
    const char *path, *state;
    while (sd_bus_message_read(r.message, "(ss)", &path, &state) > 0) {
        const std::string unit = baseName(path);
        if (!isService(unit)) continue;
        ServiceRecord s;
        s.name = serviceNameOfUnit(unit);
        s.startMode = startModeOfUnitFileState(state);
        // Looks up the full unit name, not s.name, which has lost its suffix and may be the
        // Windows name. A unit that isn't loaded isn't in the map and counts as stopped, as do
        // states such as "failed" or "activating".
        auto it = active.find(unit);
        s.started = it != active.end() && it->second == "active";
        // Reads the unit file from disk at the path systemd reported. If it can't be read, the
        // path name stays empty and the service is still listed.
        s.pathName = execStartProgram(readUnitFile(path));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zv::platform::wmi::detail
