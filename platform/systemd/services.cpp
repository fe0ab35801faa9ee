/*
 * Turns service control calls into systemctl runs, and the results into Windows states and error
 * codes. Names pass through serviceUnit before they reach a command line. Start and stop query the
 * unit first, so that they can answer "already running" or "not active" without giving a command;
 * start type changes go straight to systemctl. Callers reach all this through serviceManager,
 * which prefers an installed manager over the built-in one.
 */
#include "zv/platform/services.h"

#include <map>
#include <mutex>
#include <string_view>

#include "systemctl.h"
#include "zv/platform/winerror.h"

namespace zv::platform {
namespace {

struct UnitName {
    const char* service;
    const char* unit;
};
// Windows services and the units that do their work here.
constexpr UnitName kUnits[] = {
    {"SCardSvr", "pcscd.service"},
    {"ZORVA Quick Token Service", "zorva-quick-token.service"},
};

// Given for a stopping unit too.
constexpr std::uint32_t kStartWaitHintMs = 30000;

// Ignores case for ASCII letters only, whatever the locale, so "scardsvr" finds "SCardSvr". The
// length check must come first, as the loop indexes both names by the size of one.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Leaves out "*", "?" and "[", which systemctl reads as patterns for several units, and "/", which
// it reads as a path.
bool unitCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-' || c == '@';
}

// The properties of "systemctl show" as name=value lines.
std::map<std::string, std::string> properties(const std::string& output) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        // Only the first "=" splits, so "Description=a=b" gives "a=b". Lines without one are
        // skipped.
        if (const auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

// Keeps no state between calls: the state of a unit is asked of systemctl anew each time.
class SystemctlManager final : public ServiceManager {
  public:
    std::uint32_t lockDatabase() override { return ERROR_SUCCESS; }
    void unlockDatabase() override {}

    std::uint32_t query(const std::string& service, ServiceStatus* status) override {
        std::map<std::string, std::string> p;
        // On failure *status is left untouched.
        if (const std::uint32_t e = show(service, &p)) return e;
        const std::string& active = p["ActiveState"];
        // Starts out as SERVICE_STOPPED, so "inactive", "failed" and a missing ActiveState all
        // read as stopped.
        ServiceStatus s;
        if (active == "active" || active == "reloading") {
            s.currentState = SERVICE_RUNNING;
        } else if (active == "activating") {
            s.currentState = SERVICE_START_PENDING;
            s.waitHint = kStartWaitHintMs;
        } else if (active == "deactivating") {
            s.currentState = SERVICE_STOP_PENDING;
            s.waitHint = kStartWaitHintMs;
        }
        if (status) *status = s;
        return ERROR_SUCCESS;
    }

    std::uint32_t start(const std::string& service, const std::vector<std::string>&) override {
        ServiceStatus s;
        if (const std::uint32_t e = query(service, &s)) return e;
        if (s.currentState == SERVICE_RUNNING) return ERROR_SERVICE_ALREADY_RUNNING;
        // Does not wait for the job: success means that systemd accepted it, and the caller must
        // query until the service runs.
        return unitCommand("start", service, true);
    }

    std::uint32_t stop(const std::string& service) override {
        ServiceStatus s;
        if (const std::uint32_t e = query(service, &s)) return e;
        // A unit that is still starting passes this test and can be stopped.
        if (s.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        return unitCommand("stop", service, true);
    }

    std::uint32_t setStartType(const std::string& service, std::uint32_t type) override {
        // Affects only what is started automatically; enabling or disabling neither starts nor
        // stops the unit now.
        if (type == SERVICE_AUTO_START) return unitCommand("enable", service, false);
        if (type == SERVICE_DISABLED) return unitCommand("disable", service, false);
        // A unit that is not enabled starts when asked for: demand start.
        if (type == SERVICE_DEMAND_START) return unitCommand("disable", service, false);
        return ERROR_INVALID_PARAMETER;
    }

    std::uint32_t setDescription(const std::string& service, const std::string& text) override {
        std::map<std::string, std::string> p;
        if (const std::uint32_t e = show(service, &p)) return e;
        // A unit's description lives in its unit file, which is not ours to rewrite.
        return p["Description"] == text ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
    }

  private:
    static std::uint32_t show(const std::string& service, std::map<std::string, std::string>* p) {
        const auto unit = serviceUnit(service);
        if (!unit) return ERROR_SERVICE_DOES_NOT_EXIST;
        const auto r =
            systemctl::run({"show", "--property=LoadState,ActiveState,Description", "--", *unit});
        if (const std::uint32_t e = systemctl::errorOf(r)) return e;
        *p = properties(r.output);
        // "systemctl show" exits with 0 even for a unit that does not exist, so only LoadState
        // tells. A masked unit cannot be started and counts as missing.
        const std::string& load = (*p)["LoadState"];
        if (load.empty() || load == "not-found" || load == "masked")
            return ERROR_SERVICE_DOES_NOT_EXIST;
        return ERROR_SUCCESS;
    }

    static std::uint32_t unitCommand(const char* verb, const std::string& service, bool noBlock) {
        const auto unit = serviceUnit(service);
        if (!unit) return ERROR_SERVICE_DOES_NOT_EXIST;
        std::vector<std::string> args{verb};
        if (noBlock) args.push_back("--no-block");
        args.push_back("--");
        args.push_back(*unit);
        return systemctl::errorOf(systemctl::run(args));
    }
};

std::mutex g_mutex;
// Not owned: an installed manager must outlive its use, including calls still running after it is
// replaced, since the lock covers only the pointer.
ServiceManager* g_manager = nullptr;

}  // namespace

// The table comes first because its names may hold spaces, which the character check refuses.
// Otherwise "cups" becomes "cups.service", "cups.service" stays, and "cups.socket" becomes
// "cups.socket.service", so only service units can be reached.
std::optional<std::string> serviceUnit(const std::string& service) {
    for (const UnitName& u : kUnits) {
        if (sameName(service, u.service)) return std::string(u.unit);
    }
    if (service.empty() || service.size() > 200 || service.front() == '-' || service.front() == '.')
        return std::nullopt;
    for (char c : service) {
        if (!unitCharacter(c)) return std::nullopt;
    }
    if (service.size() > 8 && service.ends_with(".service")) return service;
    return service + ".service";
}

ServiceManager& serviceManager() {
    static SystemctlManager systemd;
    std::lock_guard guard(g_mutex);
    return g_manager ? *g_manager : systemd;
}

void setServiceManager(ServiceManager* manager) {
    std::lock_guard guard(g_mutex);
    g_manager = manager;
}

}  // namespace zv::platform
