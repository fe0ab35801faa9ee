// A scripted Windows 98 for the repair tests: its processes, libraries and windows, and a record
// of what the repair did to them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SmartCardBase.h"
#include "zv/platform/clock.h"
#include "zv/platform/winsys.h"

namespace scripted {

// How one scripted library behaves. With loads false the load gives null; with hasEntries false it
// loads but both entry points are missing; a registerResult other than 0 makes registration fail.
struct Library {
    bool loads = true;
    long unregisterResult = 0;
    long registerResult = 0;
    bool hasEntries = true;
};

// Carries the name, so that the table's functions can tell from an opaque pointer which library is
// meant.
struct Handle {
    std::string name;
};

// The repair and the window closer work on different threads, so calls, windows and the counters
// change under the mutex. The library map is read without it, by the repair's thread alone, and
// must be set up before the run.
struct Script {
    std::mutex mutex;
    int serverPasses = 0;  // how many snapshots still show SCARDSVR.EXE
    std::map<std::string, Library> libraries;
    std::vector<smartcardbase::WindowEntry> windows;
    std::vector<std::string> calls;
    int terminated = 0;
    // The script owns every handle it gives out: the repair keeps a library that registered
    // loaded, as Windows would, so nobody else frees it.
    std::vector<std::unique_ptr<Handle>> handles;

    void* open(const char* name) {
        std::lock_guard guard(mutex);
        // The pointer stays valid as the vector grows, because each Handle has its own allocation.
        return handles.emplace_back(std::make_unique<Handle>(Handle{name})).get();
    }

    // Takes the mutex itself and the mutex is not recursive: a caller that already holds it would
    // deadlock.
    void call(const std::string& c) {
        std::lock_guard guard(mutex);
        calls.push_back(c);
    }
};

// Global because the table holds plain function pointers, and a lambda that captures state does
// not convert to one.
inline Script g_script;

inline long unregisterEntry() {
    g_script.call("DllUnregisterServer");
    return 0;
}
inline long registerOk() {
    g_script.call("DllRegisterServer");
    return 0;
}
// A separate function rather than a parameter: a library entry takes no arguments, so the result
// is chosen by which address is handed out.
inline long registerFails() {
    g_script.call("DllRegisterServer");
    return 1;
}

inline const smartcardbase::RepairSystem kTable{
    [](std::vector<smartcardbase::ProcessEntry>* out) {
        // A process that is not the server always comes first, so the repair has to walk past it.
        out->push_back({10, 100});
        std::lock_guard guard(g_script.mutex);
        if (g_script.serverPasses > 0) {
            // Each snapshot uses up one showing, whether or not the server was ended: with 2, the
            // third snapshot is the first without it.
            --g_script.serverPasses;
            out->push_back({20, 200});
        }
        return true;
    },
    [](const smartcardbase::ProcessEntry& p, std::string* name) {
        *name = p.moduleId == 200 ? "SCARDSVR.EXE" : "EXPLORER.EXE";
        return true;
    },
    [](std::uint32_t pid, std::uint32_t code) {
        // Recorded before the lock below is taken, since call() locks the same mutex.
        g_script.call("terminate " + std::to_string(pid) + " " + std::to_string(code));
        std::lock_guard guard(g_script.mutex);
        ++g_script.terminated;
        return true;
    },
    [](const char* name) -> void* {
        // Opened for each kill, so it is left out of the record to keep the expected lists short.
        if (std::string(name) == "KERNEL32.DLL") return g_script.open(name);
        // The name must match exactly: "SCardDat.dll" without its final blank would not be found.
        auto it = g_script.libraries.find(name);
        g_script.call(std::string("load ") + name);
        if (it == g_script.libraries.end() || !it->second.loads) return nullptr;
        return g_script.open(name);
    },
    [](void* lib, const char* entry) -> void* {
        const std::string name = static_cast<Handle*>(lib)->name;
        // As if RegisterServiceProcess were missing: the repair skips that call and goes straight
        // to the termination.
        if (name == "KERNEL32.DLL") return nullptr;
        const Library& l = g_script.libraries[name];
        if (!l.hasEntries) return nullptr;
        if (std::string(entry) == "DllUnregisterServer")
            return reinterpret_cast<void*>(&unregisterEntry);
        return reinterpret_cast<void*>(l.registerResult ? &registerFails : &registerOk);
    },
    [](void* lib) {
        // Records the release and nothing more; the script keeps the handle until the next Win98
        // clears it.
        const std::string name = static_cast<Handle*>(lib)->name;
        if (name != "KERNEL32.DLL") g_script.call("free " + name);
    },
    [](const std::vector<std::string>& argv) {
        std::string c = "run";
        for (const auto& a : argv) c += " " + a;
        g_script.call(c);
        return true;
    },
    [] {
        std::lock_guard guard(g_script.mutex);
        return g_script.windows;
    },
    [](std::uintptr_t w) {
        g_script.call("close " + std::to_string(w));
        std::lock_guard guard(g_script.mutex);
        // Removed at once, so the closer's next round does not post to the same window again.
        std::erase_if(g_script.windows, [w](const auto& e) { return e.handle == w; });
        return true;
    },
    [](std::uint32_t* e) {
        *e = 0;
        return true;
    },
};

// Windows 98 with the scripted system on a virtual clock, for the guard's life.
class Win98 {
  public:
    explicit Win98(std::uint32_t minor = 10)
        : m_version(zv::platform::OsVersionInfo{zv::platform::VER_PLATFORM_WIN32_WINDOWS, 4, minor,
                                                1998}),
          m_clockGuard(m_clock) {
        // g_script outlives each test, so the previous test's state is cleared here. Changes to
        // the script must therefore come after the guard is created.
        g_script.serverPasses = 0;
        g_script.calls.clear();
        g_script.windows.clear();
        g_script.terminated = 0;
        g_script.handles.clear();
        g_script.libraries = {{"SCardDat.dll ", {}}, {"SCardMgr.dll", {}}, {"SCardSrv.dll", {}}};
        smartcardbase::setRepairSystem(&kTable);
    }
    // Null brings back this machine's table; the members then end in reverse order, the clock
    // guard before the clock it refers to.
    ~Win98() { smartcardbase::setRepairSystem(nullptr); }
    zv::platform::VirtualClock& clock() { return m_clock; }

  private:
    zv::platform::ScopedVersion m_version;
    zv::platform::VirtualClock m_clock;
    zv::platform::ScopedClock m_clockGuard;
};

}  // namespace scripted
