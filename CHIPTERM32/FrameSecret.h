// Where a PIN lies in the frames a link sends, so that the port driver's raw trace leaves it
// out: the secret of a command APDU follows it into every frame that carries a piece of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTContext.h"
#include "TraceLog.h"

// A trace mask that follows the command's bytes into a frame.
using FrameSecret = TraceMask;

// The PIN data of a command APDU, by the trace's own rule.
inline FrameSecret CommandSecret(const uint8_t* apdu, std::size_t length) {
    return TraceCommandMask(apdu, length);
}

// The part of s that lies in the piece [offset, offset + length) of its bytes, for a frame that
// carries that piece from frame position at on.
inline FrameSecret SecretInPiece(FrameSecret s, std::size_t offset, std::size_t length,
                                 std::size_t at) {
    const std::size_t begin = s.first > offset ? s.first : offset;
    const std::size_t end =
        s.first + s.count < offset + length ? s.first + s.count : offset + length;
    if (s.count == 0 || begin >= end) return {};
    return {at + begin - offset, end - begin};
}

// The whole secret moved by the bytes in front of it.
inline FrameSecret ShiftSecret(FrameSecret s, std::size_t by) {
    return s.count ? FrameSecret{s.first + by, s.count} : FrameSecret{};
}

// Tells the port driver what the raw trace of the next frame written must not show. The check
// bytes of a frame would tell about its secret too, so everything from the secret to the end of
// the frame of frameLength bytes stays out.
inline void SetWriteSecret(PortDriverState* port, FrameSecret s, std::size_t frameLength) {
    if (s.count) s.count = frameLength > s.first ? frameLength - s.first : 0;
    port->TraceSecretFirst = static_cast<uint16_t>(s.first > 0xFFFF ? 0xFFFF : s.first);
    port->TraceSecretCount = static_cast<uint16_t>(s.count > 0xFFFF ? 0xFFFF : s.count);
}
