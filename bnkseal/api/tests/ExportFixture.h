// Sessions of scripted readers for the exports, called in-process.
#pragma once

#include <string>

#include "bnkseal/bnk_seal.h"
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal::testing {

// The caller's error buffer, with marks that show what was written.
struct Scec {
    // Goes in as the buffer's size and comes back as the length the call reported.
    std::uint32_t length = 6;
    unsigned char bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    std::string text() const {
        return toHexTrace(C_Bytelist(bytes, bytes + 6)) + " " + std::to_string(length);
    }
};

inline const std::string kRsaSha256 = "1.2.840.113549.1.1.11";
inline const std::string kSha256 = "2.16.840.1.101.3.4.2.1";

// The pointer is good only while the string lives, so a temporary may be passed within one call
// but its pointer must not be kept.
inline const unsigned char* text(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
inline int size(const std::string& s) { return static_cast<int>(s.size()); }

// openAndInit fills ct, which commandsSent then uses to find the scripted reader, so the open
// comes first.
class ExportTest : public SessionTest {
  protected:
    // bnk_seal_open and bnk_seal_init_signature_application: the card handle.
    int openAndInit() {
        char name[80] = {}, api[20], version[20], vendor[80];
        // Both calls share this buffer: the second starts with the length and bytes the first
        // left.
        Scec e;
        EXPECT_EQ(bnk_seal_open(&ct, name, api, version, vendor, &e.length, e.bytes), 0);
        int card = 0;
        unsigned char efId[24], efGdo[12], keyFlag = 0;
        EXPECT_EQ(bnk_seal_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &e.length,
                                                      e.bytes),
                  0)
            << e.text();
        readerOf(ct).typedPins = {"123456"};
        return card;
    }
    // A running total: one call's commands are the difference between the values before and after
    // it.
    std::size_t commandsSent() { return readerOf(ct).sent.size(); }

    int ct = 0;
};

}  // namespace zv::bnkseal::testing
