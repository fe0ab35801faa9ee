/*
 * Ends the smart-card resource manager, registers its three libraries anew and starts the
 * reinstallation command. Every system call goes through a table of function pointers:
 * repairSystem() gives the installed table, or kLinux when none is installed. RefitSmartCardBase
 * drives the work and learns from g_found, not from KillSmartCardServer's return value, whether
 * another pass is needed. CloseWizardWindows stands apart from those steps and may run on another
 * thread meanwhile, so the table pointer is atomic.
 */
#include "SmartCardBase.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "zv/platform/clock.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"
#include "zv/platform/process.h"
#include "zv/platform/winsys.h"

namespace p = zv::platform;
using std::chrono::milliseconds;

namespace smartcardbase {

// Values stand in the field order of RepairTimings. With a server found in each of the 9 passes,
// the passes wait 9 * 1597 + 8 * 2584 = 35045 ms.
const RepairTimings kRefit98Timings{milliseconds(1597), milliseconds(0), milliseconds(2584), 9,
                                    milliseconds(2584)};
const RepairTimings kBridge98Timings{milliseconds(987), milliseconds(250), milliseconds(610), 14,
                                     milliseconds(0)};

namespace {

using DllEntry = long (*)();
using RegisterServiceProcessFn = unsigned long (*)(unsigned long processId, unsigned long type);

// Cleared by RefitSmartCardBase before each pass and set by KillSmartCardServer, which never
// clears it itself.
std::atomic<bool> g_found{false};
// Not owned: an installed table must outlive its use. Null selects kLinux.
std::atomic<const RepairSystem*> g_table{nullptr};

// A zero wait, such as Refit98's before the first pass, does not touch the clock.
void sleep(milliseconds d) {
    if (d.count() > 0) p::currentClock().sleepFor(d);
}

// ---- this machine ------------------------------------------------------------------------

bool linuxSnapshot(std::vector<ProcessEntry>* out) {
    DIR* d = opendir("/proc");
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // Process folders in /proc are named by number alone: "123" is taken, "self" stops the
        // conversion at its first letter and is passed over. There is no separate module id here,
        // so the process id fills both fields.
        if (end && *end == '\0' && pid > 0)
            out->push_back({static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(pid)});
    }
    closedir(d);
    return true;
}

bool linuxModuleName(const ProcessEntry& process, std::string* name) {
    char link[4096] = {};
    const std::string exe = "/proc/" + std::to_string(process.processId) + "/exe";
    // readlink adds no terminator, so the name is cut by the returned length. Failure is normal
    // for a process that has ended or may not be inspected; the caller then skips it.
    const ssize_t n = readlink(exe.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    const std::string path(link, n);
    *name = path.substr(path.rfind('/') + 1);
    return true;
}

// The exit code is dropped: a process ended by a signal has none of its own to set.
bool linuxTerminate(std::uint32_t processId, std::uint32_t) {
    return kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

// KERNEL32.DLL is always there and, as on every Windows after ME, lacks RegisterServiceProcess;
// other libraries are ours through the module table or not there at all.
int g_kernel32;
void* linuxLoadLibrary(const char* name) {
    const std::string n = name ? name : "";
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The address of g_kernel32 serves as a marker handle. It is no Library object, so the two
    // functions below must test for it before they cast.
    if (upper == "KERNEL32.DLL") return &g_kernel32;
    const auto mapped = p::linuxFileName(n);
    if (!mapped) return nullptr;
    // The caller owns the object through the opaque handle until linuxFreeLibrary deletes it.
    auto* lib = new p::Library(p::Library::open(std::string(*mapped)));
    if (!lib->isOpen()) {
        delete lib;
        return nullptr;
    }
    return lib;
}
void* linuxGetProc(void* library, const char* name) {
    if (!library || library == &g_kernel32) return nullptr;
    return static_cast<p::Library*>(library)->symbol(name);
}
void linuxFreeLibrary(void* library) {
    if (library && library != &g_kernel32) delete static_cast<p::Library*>(library);
}

// The bare name "scardsvr.exe" from ReinstallCommand's fallback is refused here, with false and no
// process started.
bool linuxRunHidden(const std::vector<std::string>& argv) {
    // Only a program named by an absolute path of this machine is started.
    if (argv.empty() || !p::isAbsolutePath(argv[0])) return false;
    pid_t pid = -1;
    p::StartOptions options;
    options.searchPath = false;
    return p::startProcess(argv, options, &pid) == 0;
}

// No other program's windows are reachable from here.
std::vector<WindowEntry> linuxWindows() { return {}; }
bool linuxPostClose(std::uintptr_t) { return false; }
bool linuxDeviceInfo(std::uint32_t* error) {
    if (error) *error = 0;
    return true;
}

// Entries are positional and must follow the field order of RepairSystem.
const RepairSystem kLinux{linuxSnapshot,  linuxModuleName,  linuxTerminate, linuxLoadLibrary,
                          linuxGetProc,   linuxFreeLibrary, linuxRunHidden, linuxWindows,
                          linuxPostClose, linuxDeviceInfo};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

const RepairSystem& systemRepairTable() { return kLinux; }

// Callers fetch the table once and keep it for their whole run, so a table installed meanwhile
// reaches later calls only.
const RepairSystem& repairSystem() {
    const RepairSystem* t = g_table.load();
    return t ? *t : kLinux;
}

void setRepairSystem(const RepairSystem* table) { g_table = table; }

int IsWin98OrMe() {
    p::OsVersionInfo v;
    if (!p::getVersionEx(&v)) return -1;
    // The major number is not looked at. 4.10 and 4.90 pass on the "Windows" platform; 4.0 fails,
    // and so does minor 10 on NT.
    if (v.platformId == p::VER_PLATFORM_WIN32_WINDOWS && (v.minor == 10 || v.minor == 90)) return 0;
    return -1;
}

bool FoundFlag() { return g_found; }

// Ends at most one server per call, so RefitSmartCardBase repeats it until a pass finds none.
int KillSmartCardServer(const RepairTimings& timings) {
    const RepairSystem& sys = repairSystem();
    std::vector<ProcessEntry> processes;
    if (!sys.processSnapshot(&processes)) return 0;
    for (const ProcessEntry& process : processes) {
        std::string module;
        if (!sys.processModuleName(process, &module)) continue;
        // The comparison is exact, including case.
        if (module != "SCARDSVR.EXE") continue;
        void* kernel32 = sys.loadLibrary("KERNEL32.DLL");
        // Leaves before g_found is set, so the caller's loop takes this as a pass that found
        // nothing and stops.
        if (!kernel32) return -2;
        auto registerService = reinterpret_cast<RegisterServiceProcessFn>(
            sys.getProcAddress(kernel32, "RegisterServiceProcess"));
        // Set whatever terminateProcess answers: a server that cannot be ended is tried again
        // until maxPasses is reached.
        g_found = true;
        // Type 0 takes back a registration as a service process. The function may be missing,
        // hence the test.
        if (registerService) registerService(process.processId, 0);
        sys.terminateProcess(process.processId, 1);
        sys.freeLibrary(kernel32);
        sleep(timings.afterKill);
        break;
    }
    return 1;
}

std::vector<std::string> ReinstallCommand() {
    for (const char* name : {"windir", "WINDIR"}) {
        // It names the program that is started: not taken from the caller in a privileged
        // process, and passed as the program itself, never as a command line to split.
        if (auto v = p::secureEnv(name); v && v->size() > 2) return {*v + "\\system\\scardsvr"};
    }
    return {"scardsvr.exe", "reinstall"};
}

bool RefitSmartCardBase(const RepairTimings& timings) {
    const RepairSystem& sys = repairSystem();
    // Reaching maxPasses is no failure: the libraries are still handled, even if the last pass
    // found a server.
    for (int pass = 0; pass < timings.maxPasses; ++pass) {
        sleep(pass == 0 ? timings.beforeFirstPass : timings.beforeFurtherPass);
        g_found = false;
        KillSmartCardServer(timings);
        if (!g_found) break;
    }
    // The first name ends with a blank, as the installer has always loaded it.
    for (const char* name : {"SCardDat.dll ", "SCardMgr.dll", "SCardSrv.dll"}) {
        void* library = sys.loadLibrary(name);
        if (!library) {
            sleep(timings.afterLoadFailure);
            return false;
        }
        if (auto unregister =
                reinterpret_cast<DllEntry>(sys.getProcAddress(library, "DllUnregisterServer")))
            unregister();
        // Waited for each loaded library, also when it has no DllUnregisterServer.
        sleep(milliseconds(610));
        auto registerServer =
            reinterpret_cast<DllEntry>(sys.getProcAddress(library, "DllRegisterServer"));
        // A library is unloaded only when its registration reports an error; one that registered,
        // or has no such entry, stays loaded.
        if (registerServer && registerServer() != 0) sys.freeLibrary(library);
    }
    // The start is not waited for and its result does not change the return value: true means that
    // the three libraries loaded.
    sys.runHidden(ReinstallCommand());
    return true;
}

bool IsWizardTitle(const std::string& title) {
    // The wanted text must lie wholly within the first 99 bytes. The Turkish title is matched in
    // two ASCII pieces, which leaves out the dotless i, whose bytes depend on the encoding.
    const std::string t = title.substr(0, 99);
    return contains(t, "Hardware-Assistent") || contains(t, "Add New Hardware Wizard") ||
           (contains(t, "Yeni Donan") && contains(t, "m Ekleme Sihirbaz"));
}

void CloseWizardWindows() {
    const RepairSystem& sys = repairSystem();
    // The list is a copy, so windows that vanish during the round do not disturb the loop.
    for (const WindowEntry& w : sys.topLevelWindows()) {
        if (!IsWizardTitle(w.title)) continue;
        sys.postClose(w.handle);
        sleep(milliseconds(123));
    }
}

}  // namespace smartcardbase
