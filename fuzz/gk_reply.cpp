// The GeldKarte terminal's reply: taken apart by tags, then handed to a transaction function as
// the terminal's answer, whose outputs must lie inside the reply.
#include "gk_reply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gk_ctapi.h"
#include "gk_library.h"
#include "pursecard/gk_api.h"
#include "zv/platform/registry.h"

namespace {

const uint8_t* g_reply = nullptr;
size_t g_replySize = 0;

char init(unsigned short, unsigned short) { return 0; }
char data(unsigned short, unsigned char*, unsigned char*, unsigned short, unsigned char*,
          unsigned short* lenr, unsigned char* response) {
    if (g_replySize > *lenr) return -1;
    if (g_replySize) std::memcpy(response, g_reply, g_replySize);
    *lenr = static_cast<unsigned short>(g_replySize);
    return 0;
}
char close(unsigned short) { return 0; }
const gk::CtApi kApi{init, data, close};

std::string g_dir;

void removeDir() { std::filesystem::remove_all(g_dir); }

}  // namespace

// A registry of its own whose log goes nowhere, so that millions of runs write no file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/zv-gkfuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_dir = dir;
    std::atexit(removeDir);
    setenv("ZV_REGISTRY_DIR", (g_dir + "/registry").c_str(), 1);
    namespace reg = zv::platform;
    reg::HKEY key{};
    const char kNowhere[] = "/dev/null";
    if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, gk::kLogKey, reg::KEY_ALL_ACCESS, &key) !=
            reg::ERROR_SUCCESS ||
        reg::regSetValue(key, gk::kLogValue, reg::REG_SZ,
                         reinterpret_cast<const uint8_t*>(kNowhere),
                         sizeof kNowhere) != reg::ERROR_SUCCESS) {
        std::abort();
    }
    reg::regCloseKey(key);
    gk::SetCtApi(&kApi);
    gk::Attach({g_dir + "/libpursecard.so", g_dir + "/data", {}});
    gk_api_info* info = nullptr;
    gk_api_init(GK_API_VERSION, &info);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    gk::Reply reply;
    if (gk::ParseReply(bytes, size, &reply)) {
        for (const gk::ReplyPart& part : reply.parts) {
            if (part.present && (part.offset > size || part.length > size - part.offset)) {
                std::abort();
            }
        }
    }
    g_reply = bytes;
    g_replySize = size;
    const gk_api_data in{0, nullptr};
    gk_api_result* out = nullptr;
    const int rc = gk_api_abbuchen(&in, &out);
    if (rc != GK_API_OK && rc != GK_API_TERMINAL_FAILED && rc != GK_API_MALFORMED) std::abort();
    // The outputs point into the library's copy of the reply: of the reply's size at most.
    if (out->data_length > size || out->error_length > size) std::abort();
    if (out->error_length != 0 && out->error_length != 6) std::abort();
    return 0;
}
