/*
 * Checks the bytes writeNewCplInfo puts into a buffer, and that it refuses one that is too small.
 */
#include "zv/platform/cpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zv::platform;

TEST(NewCplInfo, IsWrittenFieldByFieldInTheThirtyTwoBitLayout) {
    // Four marker bytes follow the record, so a write past its end would show.
    std::vector<std::uint8_t> out(kNewCplInfoSize + 4, 0xEE);
    NewCplInfo info;
    info.icon = 0x01020304;
    info.name = "TermProbe.DLL";
    const std::string longInfo(80, 'i');  // longer than its field
    info.info = longInfo;
    ASSERT_TRUE(writeNewCplInfo(info, out));
    EXPECT_EQ(out[0], 244);
    EXPECT_EQ(out[1], 0);
    // Four words of 4 bytes come before the icon, which puts it at 16, lowest byte first.
    EXPECT_EQ(out[16], 0x04);
    EXPECT_EQ(out[19], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[20])), "TermProbe.DLL");
    // The name field starts at 20 and takes 32 bytes, so this one starts at 52 and the next at 52
    // + 64 = 116. Of the 80 characters 63 fit before the closing zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[52])), std::string(63, 'i'));
    EXPECT_EQ(out[52 + 63], 0);
    EXPECT_EQ(out[116], 0) << "no help file";
    EXPECT_EQ(out[kNewCplInfoSize], 0xEE) << "nothing written past the record";
}

TEST(NewCplInfo, RefusesABufferSmallerThanTheRecord) {
    std::vector<std::uint8_t> out(kNewCplInfoSize - 1);
    EXPECT_FALSE(writeNewCplInfo({}, out));
}
