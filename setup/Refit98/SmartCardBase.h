// The repair of the Windows 98/ME smart-card base, shared by Refit98 and Bridge98: end the
// resource manager, re-register its three libraries and start its reinstallation.
//
// Everything the repair asks of the system goes through one table, so that the steps run as
// written against a scripted Windows 98 in the tests. The table of this machine answers as a
// current Windows does: the version is not 98/ME, so the repair is never reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace smartcardbase {

struct ProcessEntry {
    std::uint32_t processId = 0;
    std::uint32_t moduleId = 0;
};

struct WindowEntry {
    std::uintptr_t handle = 0;
    std::string title;
};

// What the repair calls of the system. Library handles are opaque; null is none.
struct RepairSystem {
    bool (*processSnapshot)(std::vector<ProcessEntry>* processes);
    // The module entry of the process whose module id matches; false when there is none.
    bool (*processModuleName)(const ProcessEntry& process, std::string* name);
    bool (*terminateProcess)(std::uint32_t processId, std::uint32_t exitCode);
    void* (*loadLibrary)(const char* name);
    void* (*getProcAddress)(void* library, const char* name);
    void (*freeLibrary)(void* library);
    // WinExec(SW_HIDE) of an argument vector; no wait.
    bool (*runHidden)(const std::vector<std::string>& argv);
    std::vector<WindowEntry> (*topLevelWindows)();
    bool (*postClose)(std::uintptr_t window);
    // The element "VEDA Base" of the reader class; false when the list cannot be made.
    bool (*createReaderDeviceInfo)(std::uint32_t* error);
};

// This machine's table.
const RepairSystem& systemRepairTable();
// The table in force (tests install a scripted one; null restores this machine's).
const RepairSystem& repairSystem();
void setRepairSystem(const RepairSystem* table);

// The waits and bounds that tell the two programs apart.
struct RepairTimings {
    std::chrono::milliseconds afterKill;
    std::chrono::milliseconds beforeFirstPass;
    std::chrono::milliseconds beforeFurtherPass;
    int maxPasses;
    // A library that fails to load ends the repair after this wait.
    std::chrono::milliseconds afterLoadFailure;
};
extern const RepairTimings kRefit98Timings;
extern const RepairTimings kBridge98Timings;

// 0 on Windows 98 (platform "Windows", minor 10) or ME (minor 90), else -1.
int IsWin98OrMe();

// The found flag of the current pass, per process.
bool FoundFlag();

// 1 after a walk, 0 without a snapshot, -2 when KERNEL32.DLL cannot be loaded.
int KillSmartCardServer(const RepairTimings& timings);

// The passes, the three libraries and the reinstallation command. False when a library failed
// to load, which ends the repair before the command.
bool RefitSmartCardBase(const RepairTimings& timings);

// The reinstallation command: "<windir>\system\scardsvr", or "scardsvr.exe reinstall" when
// neither "windir" nor "WINDIR" holds more than 2 characters.
std::vector<std::string> ReinstallCommand();

// Whether a window of this title is a hardware wizard to close.
bool IsWizardTitle(const std::string& title);

// One round over the top-level windows: posts WM_CLOSE to each wizard and waits 123 ms after each.
void CloseWizardWindows();

// The busy flag and its lock.
class BusyFlag {
  public:
    void set(int value) {
        std::lock_guard guard(m_lock);
        m_value = value;
    }
    int get() const {
        std::lock_guard guard(m_lock);
        return m_value;
    }

  private:
    mutable std::mutex m_lock;
    int m_value = 0;
};

}  // namespace smartcardbase
