// The reader link's frames, the reader models and the version texts, against the vectors of
// the link's description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkFrames.h"

namespace {

using namespace zvdrv;
using Bytes = std::vector<UCHAR>;

// 300 is 0x12C: the ninth bit of the length travels as bit 7 of the opcode byte, 8 | 0x80 = 0x88,
// and the second byte keeps 0x2C = 44. Two header bytes and the checksum bring the frame to 2 +
// 300 + 1 = 303.
TEST(LinkFrames, ACommandOf300BytesCarriesTheHighBitAndTheLowLength) {
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 7);
    UCHAR buffer[kLinkBufferSize];
    ULONG n = 0;
    ASSERT_EQ(BuildLinkFrame(8, data.data(), 300, buffer, sizeof buffer, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 303u);
    EXPECT_EQ(buffer[0], 0x88);
    EXPECT_EQ(buffer[1], 44);
    EXPECT_EQ(Bytes(buffer + 2, buffer + 302), data);
    EXPECT_EQ(LinkChecksum(buffer, 303), 0) << "the checksum closes the XOR of the frame";
}

TEST(LinkFrames, ShortCommandsAndRefusals) {
    struct Case {
        UCHAR opcode;
        Bytes data;
        // The capacity told to BuildLinkFrame, not the size of the array behind it, so the size
        // checks can be tried without a real overrun.
        ULONG buffer;
        NTSTATUS status;
        Bytes frame;
    };
    // An empty frame takes 3 bytes, yet a capacity of 4 is refused and 5 accepted. Ten data bytes
    // need 2 + 10 + 1 = 13, so 12 is too small. 512 bytes would fit in 1048, but the nine-bit
    // length ends at 511.
    const Case cases[] = {
        {11, {}, 5, STATUS_SUCCESS, {0x0B, 0x00, 0x0B}},
        {4, {0x02, 0x3C}, 8, STATUS_SUCCESS, {0x04, 0x02, 0x02, 0x3C, 0x38}},
        {10, {'0', '5'}, 5, STATUS_SUCCESS, {0x0A, 0x02, '0', '5', 0x0A ^ 0x02 ^ '0' ^ '5'}},
        {14, {}, 16, STATUS_NOT_IMPLEMENTED, {}},
        {18, {}, 16, STATUS_NOT_IMPLEMENTED, {}},
        {51, {}, 16, STATUS_SUCCESS, {0x33, 0x00, 0x33}},
        {2, {}, 4, STATUS_BUFFER_TOO_SMALL, {}},
        {8, Bytes(10), 12, STATUS_BUFFER_TOO_SMALL, {}},  // would not fit
        {8, Bytes(512), 1048, STATUS_INVALID_PARAMETER, {}},
    };
    for (const auto& k : cases) {
        UCHAR buffer[kLinkBufferSize] = {};
        ULONG n = 0;
        EXPECT_EQ(BuildLinkFrame(k.opcode, k.data.data(), static_cast<ULONG>(k.data.size()), buffer,
                                 k.buffer, &n),
                  k.status)
            << "opcode " << int(k.opcode);
        if (k.status == STATUS_SUCCESS) EXPECT_EQ(Bytes(buffer, buffer + n), k.frame);
    }
    // A null buffer has a status of its own, apart from the one for a buffer that is too small; 16
    // would be enough here.
    ULONG n = 0;
    EXPECT_EQ(BuildLinkFrame(2, nullptr, 0, nullptr, 16, &n), STATUS_DEVICE_DATA_ERROR);
}

// The length byte counts the data and the status byte but not the checksum: 0x03 covers AA BB and
// the status 0x60, and 0x72 is the XOR of the five bytes before it.
TEST(LinkFrames, RepliesParseByTheirLengthStatusAndChecksum) {
    struct Case {
        const char* what;
        Bytes reply;
        LONG result;
        Bytes data;
        UCHAR status;
        USHORT extended;
    };
    Bytes longReply = {0x80, 0x08};
    longReply.insert(longReply.end(), 263, 0x5A);
    longReply.push_back(0x40);
    longReply.push_back(LinkChecksum(longReply.data(), static_cast<ULONG>(longReply.size())));
    // The first bytes 0x7F and 0x01 come with correct checksums, so the header alone gets them
    // refused. A length of zero is valid here and leaves the status untouched. A cut reply counts
    // as short after 0x00 but as a bad header after 0x80.
    const Case cases[] = {
        {"two data bytes",
         {0x00, 0x03, 0xAA, 0xBB, 0x60, 0x72},
         kReplyValid,
         {0xAA, 0xBB},
         0x60,
         0},
        {"status only", {0x00, 0x01, 0x40, 0x41}, kReplyValid, {}, 0x40, 0},
        {"no status byte", {0x00, 0x00, 0x00}, kReplyValid, {}, 0xEE, 0},
        {"extended", longReply, kReplyValid, Bytes(263, 0x5A), 0x40, 1},
        {"wrong checksum", {0x00, 0x03, 0xAA, 0xBB, 0x60, 0x73}, kReplyBadChecksum, {}, 0xEE, 0},
        {"cut short", {0x00, 0x03, 0xAA, 0xBB, 0x60}, kReplyShort, {}, 0xEE, 0},
        {"cut short after 0x80", {0x80, 0x01, 0x00}, kReplyBadHeader, {}, 0xEE, 1},
        {"first byte 0x7F", {0x7F, 0x01, 0x40, 0x3E}, kReplyBadHeader, {}, 0xEE, 0},
        {"first byte 0x01", {0x01, 0x01, 0x40, 0x40}, kReplyBadHeader, {}, 0xEE, 0},
        {"trailing bytes are left alone", {0x00, 0x01, 0x60, 0x61, 0x99}, kReplyValid, {}, 0x60, 0},
    };
    for (const auto& k : cases) {
        // The parser leaves the data at the front of the buffer and turns n from the frame's
        // length into the data's, so it gets a copy.
        Bytes b = k.reply;
        ULONG n = static_cast<ULONG>(b.size());
        UCHAR status = 0xEE;
        USHORT extended = 0;
        EXPECT_EQ(ParseLinkReply(b.data(), &n, &status, &extended), k.result) << k.what;
        EXPECT_EQ(extended, k.extended) << k.what;
        if (k.result != kReplyValid) continue;
        EXPECT_EQ(Bytes(b.begin(), b.begin() + n), k.data) << k.what;
        EXPECT_EQ(status, k.status) << k.what;
    }
    // 0xFFFFFFFF is -1 as a signed number; with one byte behind the pointer it has to be refused
    // before memory is read by that length.
    UCHAR one = 0;
    ULONG n = 0;
    EXPECT_EQ(ParseLinkReply(&one, &n, nullptr, nullptr), kReplyBadChecksum);
    n = 0xFFFFFFFF;
    EXPECT_EQ(ParseLinkReply(&one, &n, nullptr, nullptr), kReplyBadChecksum);
}

TEST(LinkFrames, TheFourthVersionByteNamesTheModel) {
    struct Case {
        UCHAR version;
        ULONG type;
        std::string name;
        ULONG clock;
        std::string serialName;
    };
    const Case cases[] = {
        {9, 3, "VEDA LumiVEX", 4000, "VEDA LumiVEX"},
        {17, 3, "VEDA LumiVEX", 4000, "VEDA LumiVEX"},
        {18, 5, "VEDA LumiVEX Plus via USB", 4000, "VEDA LumiVEX Plus"},
        {19, 5, "VEDA LumiVEX Plus via USB", 4000, "VEDA LumiVEX Plus"},
        {80, 2, "VEDA Std", 4000, "VEDA Std"},
        {82, 6, "VEDA Std Plus via USB", 4000, "VEDA Std Plus"},
        {83, 6, "VEDA Std Plus via USB", 4000, "VEDA Std Plus"},
        {88, 10, "VEDA Std USB", 4000, "VEDA Std USB"},
        {112, 4, "VEDA DYAD", 3000, "VEDA DYAD"},
        {114, 4, "VEDA DYAD", 3000, "VEDA DYAD"},
        {120, 7, "VEDA DYAD USB", 3000, "VEDA DYAD USB"},
        {128, 8, "VEDA TOKEN USB", 3000, "VEDA TOKEN USB"},
        {130, 11, "VEDA TOKEN USB ", 3000, "VEDA TOKEN USB "},
        {144, 13, "VEDA Safe-Ward", 4800, "VEDA Safe-Ward"},
        {0, 1, "VEDA", 4000, "VEDA"},
        {89, 1, "VEDA", 4000, "VEDA"},
    };
    for (const auto& k : cases) {
        // The second argument asks for the serial driver's names, which drop "via USB"; version 88
        // keeps its USB under both.
        const READER_MODEL m = ReaderModelOf(k.version, FALSE);
        EXPECT_EQ(m.ReaderType, k.type) << int(k.version);
        EXPECT_EQ(m.IfdType, k.name) << int(k.version);
        EXPECT_EQ(m.ClockKhz, k.clock) << int(k.version);
        EXPECT_EQ(ReaderModelOf(k.version, TRUE).IfdType, k.serialName) << int(k.version);
    }
}

TEST(LinkFrames, VersionTexts) {
    const UCHAR v[4] = {0x05, 0x12, 0x1F, 0x58};
    // Eight characters without a terminator. Each byte gives two digits, and a nibble above 9
    // shows as a question mark: 0x1F becomes "1?".
    CHAR shown[8];
    VersionDisplayText(v, shown);
    EXPECT_EQ(std::string(shown, 8), "05121?58");
    CHAR serial[32];
    EXPECT_EQ(VersionSerialText(v, serial, sizeof serial), 15u);
    EXPECT_STREQ(serial, "2005-12-1f, V58");
    for (ULONG t : {0u, 4u, 7u, 8u, 11u}) EXPECT_TRUE(ReaderHasNoDisplay(t)) << t;
    for (ULONG t : {1u, 2u, 3u, 5u, 6u, 9u, 10u, 12u, 13u})
        EXPECT_FALSE(ReaderHasNoDisplay(t)) << t;
}

}  // namespace
