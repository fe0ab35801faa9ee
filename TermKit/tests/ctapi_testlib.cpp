// A CT-API library of another maker for the forwarding tests. It records its calls, answers
// CT_init with 0, and its CT_init calls its own CT_close through the library's exported name:
// a loader that binds that call to its own CT_close would be called back.
#include <cstdio>
#include <string>

#include "ctapi.h"

namespace {
std::string g_calls;
}  // namespace

extern "C" {

CTAPI_EXPORT char CT_init(unsigned short ctn, unsigned short pn) {
    g_calls += "init " + std::to_string(ctn) + " " + std::to_string(pn) + ";";
#if !defined(ZV_TESTLIB_INIT_ONLY)
    const int own = CT_close(0xFFFF);
    g_calls += "own close " + std::to_string(own) + ";";
#endif
    return 0;
}

#if !defined(ZV_TESTLIB_INIT_ONLY)
CTAPI_EXPORT char CT_data(unsigned short ctn, unsigned char*, unsigned char*, unsigned short lenc,
                          unsigned char*, unsigned short* lenr, unsigned char* response) {
    g_calls += "data " + std::to_string(ctn) + " " + std::to_string(lenc) + ";";
    if (lenr && *lenr >= 2) {
        response[0] = 0x90;
        response[1] = 0x00;
        *lenr = 2;
    }
    return 0;
}

CTAPI_EXPORT char CT_close(unsigned short ctn) {
    if (ctn == 0xFFFF) return 42;  // the answer of its own
    g_calls += "close " + std::to_string(ctn) + ";";
    return 0;
}
#endif

CTAPI_EXPORT const char* TestCalls() { return g_calls.c_str(); }

}  // extern "C"
