// Blocks of the T=1 format (NAD, PCB, LEN, INF, epilogue) as the simulated cards and readers
// build and check them. Written apart from the library's own frame code on purpose (the CRC
// bit by bit, not from a table), so that the two check each other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zv/sim/card.h"

namespace zv::sim {

enum class Epilogue : uint8_t { Lrc, Crc };

uint8_t lrcOf(std::span<const uint8_t> bytes);
// The complemented FCS-16 register (ISO/IEC 3309, polynomial x^16 + x^12 + x^5 + 1).
uint16_t crcOf(std::span<const uint8_t> bytes);

struct Block {
    uint8_t nad = 0;
    uint8_t pcb = 0;
    Bytes inf;

    bool isI() const { return (pcb & 0x80) == 0; }
    bool isR() const { return (pcb & 0xC0) == 0x80; }
    bool isS() const { return (pcb & 0xC0) == 0xC0; }
    unsigned ns() const { return (pcb >> 6) & 1; }   // I-block
    bool more() const { return (pcb & 0x20) != 0; }  // I-block
    unsigned nr() const { return (pcb >> 4) & 1; }   // R-block
};

inline uint8_t iPcb(unsigned ns, bool more) {
    return static_cast<uint8_t>((ns & 1) << 6 | (more ? 0x20 : 0));
}
inline uint8_t rPcb(unsigned nr, unsigned error) {
    return static_cast<uint8_t>(0x80 | (nr & 1) << 4 | (error & 3));
}

enum : uint8_t {
    kSResynchRequest = 0xC0,
    kSIfsRequest = 0xC1,
    kSAbortRequest = 0xC2,
    kSWtxRequest = 0xC3,
    kSResponse = 0x20,  // or-ed into a request: its response
};

Bytes makeBlock(const Block& b, Epilogue e);
// Nothing when the frame is shorter than its LEN says, longer, or its epilogue is wrong.
std::optional<Block> parseBlock(std::span<const uint8_t> frame, Epilogue e);
// Header plus LEN plus epilogue: the size of the frame that starts with these bytes, or 0 when
// fewer than three bytes are there.
std::size_t blockFrameSize(std::span<const uint8_t> start, Epilogue e);

}  // namespace zv::sim
