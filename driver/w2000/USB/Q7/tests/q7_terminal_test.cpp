// The second family's terminal answers: card state, product name, the named line rate and the
// status of an answer the terminal gave in place of the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Q7Terminal.h"

namespace {

using namespace zvdrv::q7;
using Bytes = std::vector<UCHAR>;

// A reply counts only when it ends in 90 00 and carries one status byte, either bare (05 90 00) or
// wrapped as tag 80, length 01 (80 01 05 90 00). Whatever fails that shape reads as absent rather
// than as an error: a 6F 00 ending, tag 81, length 02, no status byte, or an empty reply passed
// with length 0.
TEST(Q7Terminal, TheCardStateComesFromTheStatusByte) {
    const struct {
        Bytes reply;
        // Of the values tried, 05 means powered, 01, 03 and 07 mean swallowed, and 04 means
        // absent.
        TerminalCard state;
    } cases[] = {
        {{0x80, 0x01, 0x05, 0x90, 0x00}, kTerminalCardPowered},
        {{0x80, 0x01, 0x03, 0x90, 0x00}, kTerminalCardSwallowed},
        {{0x80, 0x01, 0x01, 0x90, 0x00}, kTerminalCardSwallowed},
        {{0x80, 0x01, 0x04, 0x90, 0x00}, kTerminalCardAbsent},
        {{0x05, 0x90, 0x00}, kTerminalCardPowered},
        {{0x07, 0x90, 0x00}, kTerminalCardSwallowed},
        {{0x80, 0x01, 0x05, 0x6F, 0x00}, kTerminalCardAbsent},
        {{0x81, 0x01, 0x05, 0x90, 0x00}, kTerminalCardAbsent},
        {{0x80, 0x02, 0x05, 0x05, 0x90, 0x00}, kTerminalCardAbsent},
        {{0x90, 0x00}, kTerminalCardAbsent},
        {{}, kTerminalCardAbsent},
    };
    for (const auto& k : cases)
        EXPECT_EQ(TerminalCardState(k.reply.data(), static_cast<ULONG>(k.reply.size())), k.state)
            << testing::PrintToString(k.reply);
}

// Builds tag, one length byte, text. The length is cast to UCHAR, so a text over 255 bytes would
// get a wrong length.
Bytes NameObject(const std::string& text, UCHAR tag = 0x01) {
    Bytes b = {tag, static_cast<UCHAR>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Blanks at the front of the result are dropped, but those inside stay: cutting two phrases out of
// the second case leaves two blanks between the remaining words.
TEST(Q7Terminal, TheProductNameLosesTheMakersWords) {
    const struct {
        Bytes data;
        std::string name;
    } cases[] = {
        {NameObject("ZORVA Chipkartenterminal Q7 Pro"), "Q7 Pro"},
        {NameObject("Q7-Software f\xFCr ZORVA Q7"), "Q7  Q7"},
        {NameObject("ZORVA ZORVA X"), "ZORVA X"},  // the first occurrence only
        {[] {
             // An object with another tag comes first, so the search has to step over it by its
             // length to reach tag 01.
             Bytes b = {0x02, 0x01, 0x33};
             const Bytes n = NameObject("Q7 Lite");
             b.insert(b.end(), n.begin(), n.end());
             return b;
         }(),
         "Q7 Lite"},
        {NameObject(std::string(40, 'A')), std::string(31, 'A')},
    };
    for (const auto& k : cases) {
        // One byte more than the maximum, for the terminating zero checked below; the 40-letter
        // name is cut to 31 and still ends in zero.
        UCHAR name[kProductNameMax + 1];
        USHORT length = 0;
        ASSERT_TRUE(ProductName(k.data.data(), static_cast<ULONG>(k.data.size()), name, &length));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), k.name);
        EXPECT_EQ(name[length], 0);
    }
    UCHAR name[kProductNameMax + 1];
    USHORT length = 0;
    // The object claims 9 bytes but only 2 follow, so it must be refused instead of read past the
    // end.
    const Bytes cut = {0x01, 0x09, 'Q', '7'};
    const Bytes other = NameObject("Q7", 0x02);
    EXPECT_FALSE(ProductName(cut.data(), static_cast<ULONG>(cut.size()), name, &length));
    EXPECT_FALSE(ProductName(other.data(), static_cast<ULONG>(other.size()), name, &length));
}

// The data objects start after the five header bytes, and Lc bounds the walk. With Lc 06, object
// 22 01 02 is skipped and 11 01 03 gives 38400. Value 06 names no rate, so the function returns
// FALSE as if the tag were missing.
TEST(Q7Terminal, SetInterfaceParameterNamesALineRateByTag11) {
    const struct {
        Bytes command;
        bool named;
        ULONG baud;
    } cases[] = {
        {{0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, 0x00}, true, 9600},
        {{0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, 0x05}, true, 115200},
        {{0x80, 0x60, 0x00, 0x00, 0x06, 0x22, 0x01, 0x02, 0x11, 0x01, 0x03}, true, 38400},
        {{0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, 0x06}, false, 0},
        {{0x80, 0x60, 0x00, 0x00, 0x03, 0x22, 0x01, 0x01}, false, 0},
        {{0x80, 0x60, 0x00, 0x00, 0x09, 0x11, 0x01}, false, 0},        // Lc past the end
        {{0x80, 0x60, 0x00, 0x00, 0x02, 0x11, 0x01, 0x01}, false, 0},  // object past Lc
        {{0x80, 0x60, 0x00, 0x00}, false, 0},
    };
    for (const auto& k : cases) {
        ULONG baud = 0;
        EXPECT_EQ(InterfaceBaudRate(k.command.data(), static_cast<ULONG>(k.command.size()), &baud),
                  k.named ? TRUE : FALSE)
            << testing::PrintToString(k.command);
        if (k.named) EXPECT_EQ(baud, k.baud);
    }
}

// Even 90 00 maps to a failure here, because a success reported by the terminal is no answer from
// the card. For 64 the second byte decides between time-out, no media and protocol error.
TEST(Q7Terminal, AnAnswerFromTheTerminalInPlaceOfTheCardMapsToAStatus) {
    EXPECT_EQ(TerminalAnswerStatus(0x64, 0xA0), STATUS_IO_TIMEOUT);
    EXPECT_EQ(TerminalAnswerStatus(0x64, 0xA1), STATUS_NO_MEDIA);
    EXPECT_EQ(TerminalAnswerStatus(0x64, 0x00), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(TerminalAnswerStatus(0x67, 0x00), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TerminalAnswerStatus(0x6D, 0x00), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(TerminalAnswerStatus(0x90, 0x00), STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
