// The input and account dialogs without a QApplication: flags, the copy into the caller's
// buffer, the account checks in their order and the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "InputModel.h"

using namespace zv::stddlg;
namespace p = zv::platform;

namespace {

// Without a parent window flag 0x8 is swapped for 0x4, and the other bits shown pass through.
// centredOn() keeps the first rectangle's size and ignores its position: 200 + (200 - 100) / 2 =
// 250 and 100 + (200 - 50) / 2 = 175.
TEST(Input, CentringOverTheParentNeedsAParentWindow) {
    EXPECT_EQ(inputFlags(0x8 | 0x10, false), 0x4u | 0x10u);
    EXPECT_EQ(inputFlags(0x8 | 0x10, true), 0x8u | 0x10u);
    EXPECT_EQ(inputFlags(0x2, false), 0x2u);
    EXPECT_EQ(centredOn({0, 0, 100, 50}, {0, 0, 1000, 800}), (p::Rect{450, 375, 550, 425}));
    EXPECT_EQ(centredOn({10, 10, 110, 60}, {200, 100, 400, 300}), (p::Rect{250, 175, 350, 225}));
}

// The maximum counts the closing zero, so 10 leaves nine bytes for text. "abcdefgh" plus ä needs
// ten, and the cut goes back to eight instead of splitting the character. What remains up to the
// maximum is filled with zeros.
TEST(Input, TheAnswerFillsMaximumBytesWithItsZeroAtMaximumMinusOne) {
    const struct {
        std::string answer;
        std::int16_t maximum;
        std::string stored;  // the first maximum bytes of the buffer
    } cases[] = {
        {"abcdefghijkl", 10, std::string("abcdefghi") + '\0'},
        {"abc", 6, std::string("abc\0\0\0", 6)},
        {"", 1, std::string(1, '\0')},
        {"x", 1, std::string(1, '\0')},
        // a two-byte character that would end at byte 9 stays out whole
        {"abcdefgh\xC3\xA4", 10, std::string("abcdefgh\0\0", 10)},
        {"abcdefg\xC3\xA4", 10, std::string("abcdefg\xC3\xA4\0", 10)},
    };
    for (const auto& c : cases) {
        char buffer[32];
        // The Z fill makes the written range visible: zeros must reach up to the maximum, and the
        // byte after it must still be Z.
        std::memset(buffer, 'Z', sizeof buffer);
        copyInputAnswer(c.answer, buffer, c.maximum);
        EXPECT_EQ(std::string(buffer, c.maximum), c.stored) << c.answer << " " << c.maximum;
        EXPECT_EQ(buffer[c.maximum], 'Z') << "nothing past the maximum";
    }
    EXPECT_EQ(inputEditLimit(10), 9);
    EXPECT_EQ(inputEditLimit(1), 0);
    char untouched[4] = {'a', 'b', 'c', 'd'};
    // A maximum of 0 or below leaves no room even for the zero, so nothing is written. The null
    // buffer further down must likewise return without a write.
    copyInputAnswer("xyz", untouched, 0);
    copyInputAnswer("xyz", untouched, -5);
    EXPECT_EQ(std::string(untouched, 4), "abcd");
    copyInputAnswer("xyz", nullptr, 10);
}

// An account record with these limits and empty texts.
ZVLAccountInfo record(std::uint8_t minName, std::uint8_t maxName, std::uint8_t minPassword,
                      std::uint8_t maxPassword) {
    return {.minName = minName,
            .maxName = maxName,
            .name = {},
            .minPassword = minPassword,
            .maxPassword = maxPassword,
            .password = {}};
}

// The result 0 means accepted, and a maximum of 0 sets no limit. With flag 0x100 the password is
// compared with the third text first, so a name too short for its minimum of 4 still gives 102 and
// not 103.
TEST(Account, TheFirstFailingCheckInOrderNamesItsMessage) {
    const struct {
        ZVLAccountInfo limits;
        std::uint32_t flags;
        AccountTexts texts;
        unsigned message;
    } cases[] = {
        {record(4, 0, 0, 0), 0, {"abc", "", ""}, 103},
        {record(4, 0, 0, 0), 0, {"abcd", "", ""}, 0},
        {record(0, 3, 0, 0), 0, {"abcd", "", ""}, 104},
        {record(0, 0, 5, 0), 0, {"", "1234", ""}, 105},
        {record(0, 0, 0, 4), 0, {"", "12345", ""}, 106},
        {record(4, 0, 5, 0), 0x100, {"ab", "1234", "4321"}, 102},  // before any length check
        {record(0, 0, 0, 0), 0x100, {"ab", "1234", "1234"}, 0},
        {record(0, 0, 0, 0), 0, {"ab", "1234", "4321"}, 0},  // no retype field: not compared
        {record(2, 2, 0, 0), 0, {"\xC3\xA4", "", ""}, 0},    // lengths are bytes
        {record(3, 0, 0, 0), 0, {"\xC3\xA4", "", ""}, 103},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accountCheck(&c.limits, c.flags, c.texts), c.message)
            << c.texts.name << "/" << c.texts.password;
    }
    EXPECT_EQ(accountCheck(nullptr, 0x100, {"a", "1", "2"}), 102u);
    EXPECT_EQ(accountCheck(nullptr, 0, {"", "", ""}), 0u) << "no record, no limits";
}

TEST(Account, PresetsReadWithinTheFieldsAndAnswersFillThem) {
    ZVLAccountInfo r{};
    // All 256 bytes of the field are filled, so the reader can't wait for a zero and has to stop
    // by itself at 255.
    std::memset(r.name, 'n', sizeof r.name);  // no zero in the field
    std::strcpy(r.password, "geheim");
    const AccountTexts preset = accountPreset(&r);
    EXPECT_EQ(preset.name, std::string(255, 'n')) << "within the field and the edit's limit";
    EXPECT_EQ(preset.password, "geheim");
    EXPECT_EQ(accountPreset(nullptr).name, "");

    // The X fill proves that the password field is zeroed to its end, not just closed after "pw",
    // so no old bytes stay in the caller's record.
    std::memset(&r, 'X', sizeof r);
    accountWriteBack(r, {std::string(300, 'a'), "pw", "ignored"});
    EXPECT_EQ(std::string(r.name, 255), std::string(255, 'a'));
    EXPECT_EQ(r.name[255], '\0');
    EXPECT_EQ(std::string(r.password, 2), "pw");
    for (std::size_t i = 2; i < sizeof r.password; ++i) ASSERT_EQ(r.password[i], '\0') << i;
    EXPECT_EQ(r.minName, 'X') << "the limits stay";
    EXPECT_EQ(cutToBytes("ab\xC3\xA4", 3), "ab");
    // Four limit bytes and two text fields of 256 make 516, with no padding between them.
    EXPECT_EQ(sizeof(ZVLAccountInfo), 516u);
}

}  // namespace
