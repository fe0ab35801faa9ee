// Shutting the machine down and restarting it (ExitWindowsEx) and the shutdown privilege of the
// process token.
//
// The default back end asks systemd: "systemctl --no-ask-password poweroff" or "reboot"
// (systemctl as in services.h), which logind and polkit authorise. As on a current Windows, the
// caller holds the shutdown privilege, and enabling it succeeds; ZV_SHUTDOWN_PRIVILEGE=0 (ignored
// in a privileged process) answers as for a user who lacks it. Tests install a recording back
// end, or point ZV_SYSTEMCTL at a program that records, so that no test ever stops the machine
// it runs on.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace zv::platform {

inline constexpr std::uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr std::uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;

// ExitWindowsEx flags.
inline constexpr std::uint32_t EWX_LOGOFF = 0x0;
inline constexpr std::uint32_t EWX_SHUTDOWN = 0x1;
inline constexpr std::uint32_t EWX_REBOOT = 0x2;
inline constexpr std::uint32_t EWX_FORCE = 0x4;
inline constexpr std::uint32_t EWX_POWEROFF = 0x8;

class ShutdownBackend {
  public:
    virtual ~ShutdownBackend() = default;
    // Whether the process token can be opened for adjusting privileges.
    virtual bool tokenAvailable() { return true; }
    virtual bool privilegeHeld() = 0;
    // ERROR_SUCCESS when the request was accepted.
    virtual std::uint32_t request(std::uint32_t ewxFlags) = 0;
};

// Opens the process token (false: it cannot be opened) and enables "SeShutdownPrivilege" in it:
// *lastError gets ERROR_SUCCESS or ERROR_NOT_ALL_ASSIGNED, as AdjustTokenPrivileges leaves it.
bool enableShutdownPrivilege(std::uint32_t* lastError);
bool openProcessTokenForShutdown();

// ExitWindowsEx: on the NT family the privilege must have been enabled first
// (ERROR_PRIVILEGE_NOT_HELD otherwise). *lastError (optional) gets the reason of a failure.
bool exitWindowsEx(std::uint32_t flags, std::uint32_t* lastError = nullptr);

// The back end in force (null: the default).
void setShutdownBackend(ShutdownBackend* backend);
// Forgets an enabled privilege (a new process starts without it).
void resetShutdownPrivilege();

// Records every request and performs none.
class RecordingShutdown final : public ShutdownBackend {
  public:
    bool token = true;
    bool privilege = true;
    std::uint32_t answer = 0;  // what request() answers

    bool tokenAvailable() override { return token; }
    bool privilegeHeld() override { return privilege; }
    std::uint32_t request(std::uint32_t flags) override {
        std::lock_guard guard(m_mutex);
        m_requests.push_back(flags);
        return answer;
    }
    std::vector<std::uint32_t> requests() const {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_requests;
};

}  // namespace zv::platform
