/*
 * Configures, starts and stops services through the current service manager, with descriptions
 * read from the registry. A caller that wants automatic start reads the description first, passes
 * it to the configuring step and then starts the service. Starting polls the status on the
 * replaceable platform clock and judges by the state reached, not by the answer to the start
 * request.
 */
#include "ServiceControl.h"

#include <algorithm>

#include "zv/platform/clock.h"
#include "zv/platform/registry.h"
#include "zv/platform/services.h"

namespace p = zv::platform;

namespace servprep {

std::string ServiceDescription(const std::string& service) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + service;
    p::HKEY k{};
    if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, key.c_str(), p::KEY_QUERY_VALUE, &k) != 0) return {};
    std::string text(1024, '\0');
    std::uint32_t size = 1024, type = 0;
    const std::uint32_t e = p::regQueryValue(k, "Description", &type,
                                             reinterpret_cast<std::uint8_t*>(text.data()), &size);
    p::regCloseKey(k);
    if (e != 0 || type != p::REG_SZ) return {};
    // Cuts at the first NUL; the string's own terminator bounds the scan even if the value fills
    // all 1024 bytes.
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

int SetServiceAutoStart(const std::string& service, const std::string& description, bool disable) {
    p::ServiceManager& m = p::serviceManager();
    // Without the lock nothing is changed and there is nothing to unlock.
    if (m.lockDatabase() != 0) return -1;
    const std::uint32_t type =
        m.setStartType(service, disable ? p::SERVICE_DISABLED : p::SERVICE_AUTO_START);
    // An unreadable description is no description to set: clearing it would lose the service's
    // own text.
    const std::uint32_t text = description.empty() ? 0 : m.setDescription(service, description);
    m.unlockDatabase();
    return type == 0 && text == 0 ? 0 : -1;
}

std::uint32_t StartWaitMs(std::uint32_t waitHint) {
    // A hint of 30000 gives 3000; 5000 gives 500, raised to 1000; 200000 gives 20000, cut to
    // 10000.
    return std::clamp<std::uint32_t>(waitHint / 10, 1000, 10000);
}

int StartAndWait(const std::string& service, const std::vector<std::string>& arguments) {
    p::ServiceManager& m = p::serviceManager();
    // A start error is only kept for later, since the service may be running already.
    std::uint32_t lastError = m.start(service, arguments);
    p::ServiceStatus status;
    if (const std::uint32_t e = m.query(service, &status)) return static_cast<int>(e);
    p::Clock& clock = p::currentClock();
    std::uint32_t checkPoint = status.checkPoint;
    auto progress = clock.now();
    while (status.currentState == p::SERVICE_START_PENDING) {
        clock.sleepFor(std::chrono::milliseconds(StartWaitMs(status.waitHint)));
        if (const std::uint32_t e = m.query(service, &status)) {
            lastError = e;
            break;
        }
        // Only a higher checkpoint counts as progress and restarts the time allowed. Otherwise the
        // loop ends once more than the latest hint has passed; with a hint of 0 that is the first
        // query without progress.
        if (status.checkPoint > checkPoint) {
            checkPoint = status.checkPoint;
            progress = clock.now();
        } else if (clock.now() - progress > std::chrono::milliseconds(status.waitHint)) {
            break;
        }
    }
    // Running wins over any error the start request gave.
    if (status.currentState == p::SERVICE_RUNNING) return 0;
    // A service that did not come up is never reported as running.
    if (lastError == 0 || lastError == p::ERROR_SERVICE_ALREADY_RUNNING)
        lastError = status.currentState == p::SERVICE_START_PENDING
                        ? p::ERROR_SERVICE_REQUEST_TIMEOUT
                        : p::ERROR_SERVICE_NOT_ACTIVE;
    return static_cast<int>(lastError);
}

// Turns the manager's 0 for success into the non-zero answer callers expect.
int Stop(const std::string& service) { return p::serviceManager().stop(service) == 0 ? 1 : 0; }

}  // namespace servprep
