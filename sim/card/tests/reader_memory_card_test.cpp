/*
 * Checks a memory card read through a reader: it has to be powered and selected, by 3F 00 or by an
 * application name, before READ BINARY gives out its memory. One card goes through all steps, so
 * each selection holds for the reads after it.
 */
#include "zv/sim/reader_memory_card.h"

#include <gtest/gtest.h>

namespace zv::sim {
namespace {

TEST(ReaderMemoryCard, SelectAndReadBinaryOfItsMemory) {
    // More than 256 bytes, so that offsets need P1 as well.
    Bytes memory(300);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i);
    ReaderMemoryCard card({.memory = memory, .applicationNames = {fromHex("D2 76 00 00 01 01")}});
    EXPECT_EQ(toHex(card.atr()), "A2 13 10 91");
    EXPECT_TRUE(card.transmit(fromHex("00 A4 00 00 02 3F 00")).empty()) << "mute without power";
    EXPECT_EQ(toHex(card.powerOn()), "A2 13 10 91");

    struct Step {
        const char* command;
        const char* answer;
    };
    // Offset 0128 is 296, which leaves 4 of the 300 bytes for the 8 asked for; offset 012C is 300,
    // just past the end.
    const Step steps[] = {
        {"00 B0 00 00 04", "69 85"},  // nothing selected yet
        {"00 A4 00 00 02 3F 01", "6A 82"},
        {"00 A4 04 00 06 D2 76 00 00 01 01", "90 00"},
        {"00 B0 00 00 04", "00 01 02 03 90 00"},
        {"00 A4 00 00 02 3F 00", "90 00"},
        {"00 B0 01 28 08", "28 29 2A 2B 62 82"},  // up to the end of the memory
        {"00 B0 01 2C 01", "6B 00"},
        {"00 B0 80 00 01", "6A 86"},
        {"00 D6 00 00 01 FF", "6D 00"},
        {"80 B0 00 00 01", "6E 00"},
        {"00 A4 08 00 02 3F 00", "6A 86"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(toHex(card.transmit(fromHex(s.command))), s.answer) << s.command;
    }
    EXPECT_EQ(card.transmit(fromHex("00 B0 00 00 00")).size(), 258u);  // Le 00: 256 bytes
    // A reset forgets the selection.
    card.reset();
    EXPECT_EQ(toHex(card.transmit(fromHex("00 B0 00 00 01"))), "69 85");
}

}  // namespace
}  // namespace zv::sim
