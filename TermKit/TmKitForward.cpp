// Forwarding to another CT-API library: TmKit_CTLoad loads it and makes this library's CT_init,
// CT_data and CT_close hand their calls to it; TmKit_CTUnload ends that.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "TmKit.h"
#include "ct_api.h"
#include "zv/platform/clock.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"

namespace {

// A library that does not load at once is tried again this often, with a pause between, and
// then left alone: the result is 0 all the same.
constexpr int kLoadAttempts = 10;
constexpr std::chrono::milliseconds kLoadPause{100};

std::mutex g_mutex;  // load and unload
zv::platform::Library g_library;

// A path from the caller names a library to load only as an absolute path, as the PC/SC
// library's settings do, and never this library itself: its entries would forward to
// themselves.
bool loadable(const char* path) {
    if (!path || !*path || !zv::platform::isAbsolutePath(path)) return false;
    std::error_code ec;
    const auto wanted = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const auto own = std::filesystem::weakly_canonical(zv::platform::ownModulePath(), ec);
    return ec || wanted != own;
}

// An entry of the loaded library itself; none when the name resolves to another library (one
// it depends on, this one above all).
template <class F>
F* entryOf(const char* name) {
    void* p = g_library.symbol(name);
    return p && g_library.holds(p) ? reinterpret_cast<F*>(p) : nullptr;
}

void unloadLocked() {
    CTSetForwarding(nullptr);  // waits until forwarded calls have returned
    g_library.close();
}

}  // namespace

extern "C" {

TMKIT_EXPORT int TmKit_CTLoad(const char* path, int flags) {
    try {
        std::lock_guard guard(g_mutex);
        if (g_library.isOpen()) unloadLocked();
        if (!path || !*path) flags &= ~1;
        if (!loadable(path)) return TMKIT_OK;
        for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
            g_library = zv::platform::Library::openOwnSymbolsFirst(path);
            if (g_library.isOpen() || !(flags & 1)) break;
            zv::platform::currentClock().sleepFor(kLoadPause);
        }
        if (!g_library.isOpen()) return TMKIT_OK;
        const CTForwarding forwarding{entryOf<CT_init_t>("CT_init"), entryOf<CT_data_t>("CT_data"),
                                      entryOf<CT_close_t>("CT_close")};
        CTSetForwarding(&forwarding);
    } catch (...) {
    }
    return TMKIT_OK;
}

TMKIT_EXPORT int TmKit_CTUnload(void) {
    try {
        std::lock_guard guard(g_mutex);
        if (g_library.isOpen()) unloadLocked();
    } catch (...) {
    }
    return TMKIT_OK;
}

}  // extern "C"
