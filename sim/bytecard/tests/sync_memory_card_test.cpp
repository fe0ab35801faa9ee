/*
 * Checks the memory cards from the host's side: code verification and its counter, refused writes,
 * masked code bytes and the types without a code. One helper runs the whole verification for both
 * protected types, and the other tests reuse it. Each card is reset before use, because an
 * unpowered one answers neither reads nor commands.
 */
#include "zv/sim/sync_memory_card.h"

#include <gtest/gtest.h>

namespace zv::sim {
namespace {

// The verification as a reader's host runs it: clear one counter bit, compare the code,
// set the counter back. Returns the counter afterwards.
uint8_t verify(SyncMemoryCard& card, const Bytes& code) {
    // Operation 00 belongs to neither type, so the card must return no value, not an empty answer.
    if (card.memoryCommand(fromHex("00 00 00 00"))) ADD_FAILURE() << "unknown command taken";
    // The type is told by the first memory byte, so this helper suits cards with the default
    // image.
    const bool t82 = card.readMemory(0, 1)->at(0) == 0xA2;
    uint8_t counter = t82 ? card.memoryCommand(fromHex("31 00 00 00"))->at(0) : card.counter();
    // This keeps the lowest set bit: counter 07 gives 01 and is lowered to 06. Counter 00 gives
    // 00, so nothing is cleared and no attempt opens.
    uint8_t lowest = counter & static_cast<uint8_t>(-counter);
    const uint8_t cleared = static_cast<uint8_t>(counter & ~lowest);
    if (t82) {
        card.memoryCommand(Bytes{0x39, 0, 0, cleared});
        for (uint8_t i = 0; i < 3; ++i) card.memoryCommand(Bytes{0x33, 0, uint8_t(i + 1), code[i]});
        // Setting the bits back works only after three matches; after a wrong code the counter
        // stays at 06.
        card.memoryCommand(Bytes{0x39, 0, 0, 0x07});
        return card.memoryCommand(fromHex("31 00 00 00"))->at(0);
    }
    card.memoryCommand(Bytes{0xF2, 0x03, 0xFD, cleared});
    card.memoryCommand(Bytes{0xCD, 0x03, 0xFE, code[0]});
    card.memoryCommand(Bytes{0xCD, 0x03, 0xFF, code[1]});
    card.memoryCommand(Bytes{0xF3, 0x03, 0xFD, 0xFF});
    return card.counter();
}

TEST(SyncMemoryCardTest, CodeVerificationByTheCardsOwnCommands) {
    struct Case {
        uint8_t type;
        Bytes code;
        Bytes tried;
        uint8_t counterBefore;
        uint8_t counterAfter;
        bool verified;
    };
    // In the row with counter 04 the last bit is spent, yet the right code in that same attempt
    // still brings back 07.
    const Case cases[] = {
        {0x82, {1, 2, 3}, {1, 2, 3}, 0x07, 0x07, true},
        {0x82, {1, 2, 3}, {1, 2, 4}, 0x07, 0x06, false},
        {0x82, {1, 2, 3}, {1, 2, 3}, 0x04, 0x07, true},
        {0x82, {1, 2, 3}, {1, 2, 3}, 0x00, 0x00, false},  // blocked
        {0x81, {0xAB, 0xCD}, {0xAB, 0xCD}, 0xFF, 0xFF, true},
        {0x81, {0xAB, 0xCD}, {0xAB, 0xCE}, 0xFF, 0xFE, false},
        {0x81, {0xAB, 0xCD}, {0xAB, 0xCD}, 0x00, 0x00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << " " << toHex(c.tried));
        SyncMemoryCard card({.type = c.type, .code = c.code, .counter = c.counterBefore});
        card.coldReset();
        // EE occurs in none of the codes, so each round costs one bit: three rounds for type 0x82,
        // eight for 0x81.
        if (c.counterBefore == 0) {
            // A blocked card cannot be given a counter of 0 through the options; spend them.
            while (card.counter() != 0) verify(card, Bytes(c.code.size(), 0xEE));
        }
        EXPECT_EQ(verify(card, c.tried), c.counterAfter);
        EXPECT_EQ(card.verified(), c.verified);
    }
}

TEST(SyncMemoryCardTest, ProtectedCardsIgnoreWritesUntilVerified) {
    SyncMemoryCard card({.type = 0x82, .code = {1, 2, 3}});
    EXPECT_EQ(card.coldReset(), fromHex("A2 13 10 91"));
    ASSERT_TRUE(card.writeMemory(0x40, 0x55));
    // The write above returned true but changed nothing; FF is the padding.
    EXPECT_EQ(card.readMemory(0x40, 1), Bytes{0xFF});
    verify(card, {1, 2, 3});
    card.writeMemory(0x40, 0x55);
    EXPECT_EQ(card.readMemory(0x40, 1), Bytes{0x55});
    card.setWriteFail(true);
    card.writeMemory(0x41, 0x66);
    EXPECT_EQ(card.readMemory(0x41, 1), Bytes{0xFF});
    // Only the write of 55 after verification counts; the two ignored writes do not.
    EXPECT_EQ(card.writes(), 1u);
}

TEST(SyncMemoryCardTest, TheCodeOf81ReadsAsFFUntilVerified) {
    SyncMemoryCard card({.type = 0x81, .code = {0x12, 0x34}});
    card.coldReset();
    // The first FF is the full counter itself, the other two are masked code bytes.
    EXPECT_EQ(card.readMemory(0x3FD, 3), fromHex("FF FF FF"));
    verify(card, {0x12, 0x34});
    EXPECT_EQ(card.readMemory(0x3FD, 3), fromHex("FF 12 34"));
    // 3FF is the last address, so a read of eight bytes is cut to one.
    EXPECT_EQ(card.readMemory(0x3FF, 8)->size(), 1u);
    EXPECT_FALSE(card.readMemory(0x400, 1));
}

TEST(SyncMemoryCardTest, UnprotectedTypesWriteAndKnowNoCommands) {
    for (uint8_t type : {0x80, 0x83, 0x90, 0x91, 0x92, 0x93}) {
        SCOPED_TRACE(int(type));
        SyncMemoryCard card({.type = type});
        card.coldReset();
        // The length asked for exceeds the largest type, so the answer is the whole memory.
        EXPECT_EQ(card.readMemory(0, 0xFFFF)->size(), SyncMemoryCard::sizeOf(type));
        card.writeMemory(5, 0x42);
        EXPECT_EQ(card.readMemory(5, 1), Bytes{0x42});
        EXPECT_FALSE(card.memoryCommand(fromHex("31 00 00 00")));
    }
    SyncMemoryCard mute({.type = 0x80, .muteReset = true});
    EXPECT_EQ(mute.coldReset(), fromHex("FF FF FF FF"));
    // Muting affects only the reset answer; the card is powered and its memory can be read.
    EXPECT_EQ(mute.readMemory(0, 4), fromHex("82 13 10 91"));
}

}  // namespace
}  // namespace zv::sim
