/*
 * Builds and checks T=1 block frames. makeBlock computes the epilogue over the header and INF
 * written so far; parseBlock accepts a frame when its length agrees with blockFrameSize and the
 * recomputed epilogue matches.
 */
#include "zv/sim/block_frame.h"

namespace zv::sim {

uint8_t lrcOf(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes) x ^= b;
    return x;
}

uint16_t crcOf(std::span<const uint8_t> bytes) {
    uint16_t reg = 0xFFFF;
    for (uint8_t b : bytes) {
        reg ^= b;
        // Bits are taken lowest first, so the polynomial 0x1021 appears mirrored, as 0x8408.
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
    }
    return static_cast<uint16_t>(~reg);
}

Bytes makeBlock(const Block& b, Epilogue e) {
    Bytes f;
    f.reserve(b.inf.size() + 5);
    f.push_back(b.nad);
    f.push_back(b.pcb);
    // LEN is a single byte, so INF may hold at most 255 bytes.
    f.push_back(static_cast<uint8_t>(b.inf.size()));
    for (uint8_t x : b.inf) f.push_back(x);
    if (e == Epilogue::Lrc) {
        f.push_back(lrcOf(f));
    } else {
        const uint16_t crc = crcOf(f);
        // The CRC goes out low byte first, and parseBlock compares it in that order.
        f.push_back(static_cast<uint8_t>(crc & 0xFF));
        f.push_back(static_cast<uint8_t>(crc >> 8));
    }
    return f;
}

std::size_t blockFrameSize(std::span<const uint8_t> start, Epilogue e) {
    if (start.size() < 3) return 0;
    return 3u + start[2] + (e == Epilogue::Lrc ? 1u : 2u);
}

std::optional<Block> parseBlock(std::span<const uint8_t> frame, Epilogue e) {
    // The exact size match keeps frame[body], and frame[body + 1] for a CRC, inside the frame.
    if (frame.size() < 3 || frame.size() != blockFrameSize(frame, e)) return std::nullopt;
    const std::size_t body = 3u + frame[2];
    const auto covered = frame.first(body);
    if (e == Epilogue::Lrc) {
        if (lrcOf(covered) != frame[body]) return std::nullopt;
    } else {
        const uint16_t crc = crcOf(covered);
        if (frame[body] != (crc & 0xFF) || frame[body + 1] != (crc >> 8)) return std::nullopt;
    }
    return Block{frame[0], frame[1], Bytes(frame.begin() + 3, frame.begin() + body)};
}

}  // namespace zv::sim
