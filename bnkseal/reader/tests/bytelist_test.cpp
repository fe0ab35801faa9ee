/*
 * Pins the byte-string helpers: hex text for the trace, big-endian numbers, cutting at either end,
 * comparing, and reading an environment variable. The table tests turn hex text into bytes with
 * hex() and compare whole results, streaming the input so that a failing row can be named. Packing
 * and cutting change their argument in place, so those tests check the argument as well as any
 * return value.
 */
#include "reader/Bytelist.h"

#include <gtest/gtest.h>

#include "reader/tests/TestSupport.h"

namespace zv::bnkseal {
namespace {

using testing::EnvGuard;
using testing::hex;

TEST(Bytelist, HexDigitAndTraceForm) {
    EXPECT_EQ(hexDigit(0), '0');
    EXPECT_EQ(hexDigit(9), '9');
    EXPECT_EQ(hexDigit(10), 'a');
    EXPECT_EQ(hexDigit(15), 'f');
    EXPECT_EQ(hexDigit(16), '?');
    EXPECT_EQ(hexDigit(255), '?');

    struct Case {
        const char* bytes;
        const char* trace;
    };
    const Case cases[] = {
        {"", "''"},
        {"9000", "'90 00 '"},
        {"00A4040C", "'00 a4 04 0c '"},
        {"FF", "'ff '"},
    };
    for (const Case& c : cases) EXPECT_EQ(toHexTrace(hex(c.bytes)), c.trace) << c.bytes;
}

TEST(Bytelist, BigEndianPackingAndUnpacking) {
    struct Pack {
        std::uint32_t value;
        std::size_t n;
        const char* appended;
    };
    // Exactly n bytes are added behind the AA that is already there. For 0x1234, n = 1 keeps only
    // the low byte 34, n = 6 puts four zero bytes in front and n = 0 adds nothing. A fifth byte
    // has no bits in a 32-bit value and must come out as 00.
    const Pack packs[] = {
        {0x1234, 2, "1234"}, {0x1234, 1, "34"},           {0x1234, 6, "000000001234"},
        {0x1234, 0, ""},     {0xDEADBEEF, 4, "DEADBEEF"}, {0xDEADBEEF, 5, "00DEADBEEF"},
    };
    for (const Pack& p : packs) {
        C_Bytelist s = hex("AA");
        appendBigEndian(s, p.value, p.n);
        EXPECT_EQ(s, hex(std::string("AA") + p.appended)) << p.value << "/" << p.n;
    }

    struct Unpack {
        const char* bytes;
        std::uint32_t value;
    };
    // 0102 is 1 * 256 + 2 = 258. With more than four bytes the last four count: 0102030405 loses
    // its leading 01.
    const Unpack unpacks[] = {
        {"", 0}, {"0102", 258}, {"0102030405", 0x02030405}, {"FFFFFFFF", 0xFFFFFFFF}};
    for (const Unpack& u : unpacks) EXPECT_EQ(bytesToUInt(hex(u.bytes)), u.value) << u.bytes;
}

TEST(Bytelist, CuttingAtEitherEnd) {
    struct Case {
        const char* s;
        std::size_t n;
        const char* right;
        const char* head;
        const char* afterHead;
        const char* tail;
        const char* afterTail;
    };
    // An n beyond the length takes all there is instead of failing: 7 of three bytes gives the
    // three and leaves nothing. rightBytes only returns the end, while splitHead and splitTail
    // also remove what they return.
    const Case cases[] = {
        {"010203", 1, "03", "01", "0203", "03", "0102"},
        {"010203", 3, "010203", "010203", "", "010203", ""},
        {"010203", 7, "010203", "010203", "", "010203", ""},
        {"010203", 0, "", "", "010203", "", "010203"},
        {"", 2, "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rightBytes(hex(c.s), c.n), hex(c.right)) << c.s << "/" << c.n;
        C_Bytelist h = hex(c.s);
        EXPECT_EQ(splitHead(h, c.n), hex(c.head)) << c.s << "/" << c.n;
        EXPECT_EQ(h, hex(c.afterHead));
        C_Bytelist t = hex(c.s);
        EXPECT_EQ(splitTail(t, c.n), hex(c.tail)) << c.s << "/" << c.n;
        EXPECT_EQ(t, hex(c.afterTail));
    }
}

TEST(Bytelist, CompareBytesIsUnsignedAndShorterIsSmaller) {
    struct Case {
        const char* s;
        const char* text;
        int result;
    };
    const Case cases[] = {
        {"0102", "010203", -1}, {"0103", "010203", 1}, {"010203", "010203", 0},
        {"010203", "0102", 1},  {"", "", 0},           {"", "00", -1},
        {"80", "7F", 1},  // 80 is larger as an unsigned byte
        {"7F", "80", -1},
    };
    for (const Case& c : cases) {
        const C_Bytelist text = hex(c.text);
        EXPECT_EQ(compareBytes(hex(c.s), text), c.result) << c.s << " vs " << c.text;
        // The overload for pointer and length must agree with the one above. text is a named
        // variable so that data() stays valid during the call.
        EXPECT_EQ(compareBytes(hex(c.s), reinterpret_cast<const char*>(text.data()), text.size()),
                  c.result);
    }
}

TEST(Bytelist, EnvStringIsEmptyWhenUnset) {
    EnvGuard env;
    env.set("BNKREADER_TEST_VAR", "value");
    EXPECT_EQ(getEnvString("BNKREADER_TEST_VAR"), "value");
    env.unset("BNKREADER_TEST_VAR");
    EXPECT_EQ(getEnvString("BNKREADER_TEST_VAR"), "");
}

}  // namespace
}  // namespace zv::bnkseal
