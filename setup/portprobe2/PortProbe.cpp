#include "PortProbe.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "ctapi.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"

namespace portprobe2 {
namespace {

constexpr unsigned short kTerminal = 1;
constexpr unsigned char kToTerminal = 1;
constexpr unsigned char kFromHost = 2;
constexpr unsigned short kResponseSize = 400;

// RESET CT of the terminal, then of the first card slot with the ATR in the answer.
constexpr unsigned char kResetTerminal[5] = {0x20, 0x10, 0x00, 0x00, 0x00};
constexpr unsigned char kResetSlot1[5] = {0x20, 0x10, 0x01, 0x01, 0x00};

struct CtApi {
    zv::platform::Library library;
    CT_init_t* init = nullptr;
    CT_data_t* data = nullptr;
    CT_close_t* close = nullptr;
};

// Bound once and kept: later calls use it whatever file they name. The lock also keeps two
// probes from sharing terminal 1.
std::mutex g_mutex;
std::unique_ptr<CtApi> g_ctApi;

// The file to load: an absolute path as it stands; a plain name through the module table, beside
// this library first. A relative path or a Windows path is refused: it would pick a file by
// where the caller happens to be.
std::string libraryPath(const std::string& file) {
    if (file.empty() || file.find('\\') != std::string::npos || file.find(':') != std::string::npos)
        return {};
    if (file.find('/') != std::string::npos) return zv::platform::isAbsolutePath(file) ? file : "";
    std::string name = file;
    if (auto mapped = zv::platform::linuxFileName(file)) name = std::string(*mapped);
    const std::string own = zv::platform::ownModulePath();
    if (const auto slash = own.rfind('/'); slash != std::string::npos) {
        const std::string beside = zv::platform::joinPath(own.substr(0, slash), name);
        if (access(beside.c_str(), R_OK) == 0) return beside;
    }
    return name;
}

bool step(const CtApi& api, const unsigned char (&command)[5]) {
    unsigned char cmd[5];
    for (int i = 0; i < 5; ++i) cmd[i] = command[i];
    unsigned char dad = kToTerminal;
    unsigned char sad = kFromHost;
    unsigned short lenr = kResponseSize;
    unsigned char response[kResponseSize];
    return api.data(kTerminal, &dad, &sad, sizeof cmd, cmd, &lenr, response) == CTAPI_OK;
}

int tryPortLocked(int port) {
    if (!g_ctApi) return -1;
    const CtApi& api = *g_ctApi;
    if (api.init(kTerminal, static_cast<unsigned short>(port & 0xFF)) != CTAPI_OK) return -1;
    if (!step(api, kResetTerminal)) {
        api.close(kTerminal);
        return -1;
    }
    const bool slot = step(api, kResetSlot1);
    api.close(kTerminal);
    return slot ? 0 : -5;
}

int bindLocked(const char* file) {
    if (g_ctApi) return 0;
    const std::string path = libraryPath(file ? file : "");
    if (path.empty()) return -3;
    auto api = std::make_unique<CtApi>();
    api->library = zv::platform::Library::open(path);
    if (!api->library.isOpen()) return -3;
    api->init = api->library.function<CT_init_t*>("CT_init");
    api->close = api->library.function<CT_close_t*>("CT_close");
    api->data = api->library.function<CT_data_t*>("CT_data");
    if (!api->init || !api->close || !api->data) return -3;
    g_ctApi = std::move(api);
    return 0;
}

}  // namespace

int BindCtApi(const char* file) {
    std::lock_guard guard(g_mutex);
    return bindLocked(file);
}

int TryPort(int port) {
    std::lock_guard guard(g_mutex);
    return tryPortLocked(port);
}

int PortOfText(const char* portText) {
    return portText ? static_cast<unsigned char>(portText[0]) : 0;
}

int ProbePorts(const char* portText, const char* file, bool countTerminalOnly) {
    std::lock_guard guard(g_mutex);
    if (bindLocked(file) != 0) return -3;
    const int port = PortOfText(portText);
    if (port != 0) {
        const int r = tryPortLocked(port);
        return countTerminalOnly && r == -5 ? 0 : r;
    }
    for (int p = 1; p <= 4; ++p) {
        const int r = tryPortLocked(p);
        if (r == 0 || (countTerminalOnly && r == -5)) return p;
    }
    return -2;
}

}  // namespace portprobe2
