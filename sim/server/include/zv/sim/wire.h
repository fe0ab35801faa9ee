// The simulator's socket protocol between the IFD handler inside pcscd and the simulator
// server. Header only: the IFD handler is built without our libraries (it lives in a process
// we don't build).
//
// Every message is a frame: a 4-byte big-endian body length, then the body.
//   request body: op (1 byte), argument (4 bytes, big-endian), data
//   reply body:   status (1 byte, zv::sim::Status), data
// One connection serves one reader, named by the first request (Hello with the reader index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zv::sim::wire {

enum class Op : uint8_t {
    Hello = 1,        // argument: reader index
    Presence = 2,     // reply data: 1 byte, 1 with a card
    Power = 3,        // argument: zv::sim::PowerAction; reply data: the ATR
    Transmit = 4,     // data: command APDU; reply data: response APDU
    Control = 5,      // argument: control code; data: answer size (4 bytes BE), then the input
    Attribute = 6,    // argument: tag; reply data: the value
    SetProtocol = 7,  // argument: zv::sim::Protocol
};

// The status byte values of zv::sim::Status.
inline constexpr uint8_t kOk = 0;
inline constexpr uint8_t kNoCard = 1;
inline constexpr uint8_t kNotSupported = 2;
inline constexpr uint8_t kInsufficientBuffer = 3;
inline constexpr uint8_t kCommError = 4;
inline constexpr uint8_t kTimeout = 5;
inline constexpr uint8_t kProtocolNotSupported = 6;
inline constexpr uint8_t kCancelled = 7;

// Larger bodies end the connection: no APDU, control exchange or attribute comes near it.
inline constexpr uint32_t kMaxBody = 70000;
inline constexpr size_t kRequestHeader = 5;

inline void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline std::vector<uint8_t> request(Op op, uint32_t argument, std::span<const uint8_t> data) {
    std::vector<uint8_t> f;
    f.reserve(4 + kRequestHeader + data.size());
    putBe32(f, static_cast<uint32_t>(kRequestHeader + data.size()));
    f.push_back(static_cast<uint8_t>(op));
    putBe32(f, argument);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

inline std::vector<uint8_t> reply(uint8_t status, std::span<const uint8_t> data) {
    std::vector<uint8_t> f;
    f.reserve(5 + data.size());
    putBe32(f, static_cast<uint32_t>(1 + data.size()));
    f.push_back(status);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

}  // namespace zv::sim::wire
