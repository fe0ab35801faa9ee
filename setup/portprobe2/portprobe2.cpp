// The exports: each a thin frame around its module that lets no exception out.
#include "portprobe2.h"

#include "PortProbe.h"
#include "StrongEncryption.h"
#include "zv/platform/registry.h"
#include "zv/platform/shutdown.h"

namespace p = zv::platform;

namespace {

// The access list the key is made with: authenticated users (S-1-5-11) may read, set values
// and create subkeys; administrators (S-1-5-32-544) may do everything. The registry stand-in
// keeps no access lists, so on this system the list documents the intent and every user who
// may write the machine hive may write the key.
struct AccessEntry {
    const char* sid;
    std::uint32_t mask;
};
[[maybe_unused]] constexpr AccessEntry kKeyAccess[] = {
    {"S-1-5-11", p::KEY_READ | p::KEY_SET_VALUE | p::KEY_CREATE_SUB_KEY},
    {"S-1-5-32-544", p::KEY_ALL_ACCESS},
};

template <class F>
int guarded(F&& f, int onException) {
    try {
        return f();
    } catch (...) {
        return onException;
    }
}

}  // namespace

extern "C" {

int tryPort(int port) {
    return guarded([&] { return portprobe2::TryPort(port); }, -1);
}

int function(void*, const char* portText, const char* file) {
    return guarded([&] { return portprobe2::ProbePorts(portText, file, true); }, -3);
}

int funktion(void*, const char* portText, const char* file) {
    return guarded([&] { return portprobe2::ProbePorts(portText, file, false); }, -3);
}

int IEabout(void* owner, void*, void*) {
    return guarded(
        [&] {
            portprobe2::ShowStrongEncryptionNotice(static_cast<p::HWND>(owner));
            return 0;
        },
        0);
}

int sysshutdown(void*, void*, void*) {
    return guarded(
        [] {
            if (!p::openProcessTokenForShutdown()) return -1;
            std::uint32_t e = 0;
            if (!p::enableShutdownPrivilege(&e) || e != 0) return -2;
            if (p::exitWindowsEx(p::EWX_POWEROFF | p::EWX_FORCE)) return 0;
            if (p::exitWindowsEx(p::EWX_SHUTDOWN | p::EWX_FORCE)) return 0;
            return -3;
        },
        -3);
}

int MyRegCreateKeyHKLMAllAccess(void*, const char* subKey) {
    return guarded(
        [&] {
            if (!subKey) return static_cast<int>(p::ERROR_INVALID_PARAMETER);
            p::HKEY key{};
            const std::uint32_t e =
                p::regCreateKey(p::HKEY_LOCAL_MACHINE, subKey,
                                p::KEY_READ | p::KEY_CREATE_SUB_KEY | p::KEY_SET_VALUE, &key);
            if (e == p::ERROR_SUCCESS) p::regCloseKey(key);
            return static_cast<int>(e);
        },
        -1);
}

}  // extern "C"
