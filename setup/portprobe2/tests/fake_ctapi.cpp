// A CT-API library for the probe tests. ZV_FAKE_CTAPI_PORTS lists the ports with a reader,
// "<port>=full" (answers both resets) or "<port>=terminal" (answers only the terminal reset),
// separated by commas. Every call is appended to the file ZV_FAKE_CTAPI_RECORD, with the
// library's own path first ("init <ctn> <port>", "data <ctn> <dad> <sad> <hex...>",
// "close <ctn>").
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define CTAPI_EXPORT_ATTR extern "C" __attribute__((visibility("default")))

namespace {

int g_openPort = 0;

void record(const std::string& line) {
    const char* path = std::getenv("ZV_FAKE_CTAPI_RECORD");
    if (!path) return;
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&record), &info);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %s\n", info.dli_fname ? std::strrchr(info.dli_fname, '/') + 1 : "?",
                     line.c_str());
        std::fclose(f);
    }
}

// "full", "terminal" or "" for the port.
std::string readerOn(int port) {
    const char* ports = std::getenv("ZV_FAKE_CTAPI_PORTS");
    if (!ports) return {};
    const std::string list = std::string(",") + ports + ",";
    const std::string key = "," + std::to_string(port) + "=";
    const auto at = list.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return list.substr(start, list.find(',', start) - start);
}

}  // namespace

CTAPI_EXPORT_ATTR char CT_init(unsigned short ctn, unsigned short pn) {
    record("init " + std::to_string(ctn) + " " + std::to_string(pn));
    if (readerOn(pn).empty()) return -8;
    g_openPort = pn;
    return 0;
}

#ifndef ZV_FAKE_CTAPI_NO_DATA
CTAPI_EXPORT_ATTR char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                               unsigned short lenc, unsigned char* command, unsigned short* lenr,
                               unsigned char* response) {
    std::string line = "data " + std::to_string(ctn) + " " + std::to_string(*dad) + " " +
                       std::to_string(*sad) + " " + std::to_string(*lenr);
    char hex[4];
    for (unsigned i = 0; i < lenc; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", command[i]);
        line += hex;
    }
    record(line);
    const std::string reader = readerOn(g_openPort);
    const bool slot = lenc == 5 && command[2] == 0x01;
    if (reader.empty() || (slot && reader != "full")) return -10;
    if (*lenr < 2) return -1;
    response[0] = 0x90;
    response[1] = 0x00;
    *lenr = 2;
    return 0;
}
#endif

CTAPI_EXPORT_ATTR char CT_close(unsigned short ctn) {
    record("close " + std::to_string(ctn));
    g_openPort = 0;
    return 0;
}
