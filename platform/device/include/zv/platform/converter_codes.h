// What user mode and the USB-to-serial converter's driver say to each other on a converter
// device ("\\.\USBVEDA%i"): the control codes, the converter's requests and its 10-byte control
// record {u32 length 10; u8 request; u16 value; u16 second value; u8 0}, little-endian. In an
// answer the value and the second value carry the converter's two answer words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zv::platform::converter {

inline constexpr std::uint32_t IOCTL_CONVERTER_CONTROL = 0x0022214C;
// Accepted by the converter driver with success and without effect.
inline constexpr std::uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x001B001C;
inline constexpr std::uint32_t IOCTL_SERIAL_PURGE = 0x001B004C;

inline constexpr std::size_t kRecordSize = 10;
inline constexpr std::size_t kSerialTimeoutsSize = 20;
inline constexpr std::size_t kSerialPurgeSize = 4;

enum Request : std::uint8_t {
    kRequestSetLine = 1,       // value: low byte stop bits and parity, high byte baud
    kRequestModemControl = 2,  // value: low byte line changes, high byte purge bits
    kRequestModemStatus = 4,   // answer byte 5: bit 3 CTS on, bit 4 DSR off
    kRequestPurgeOld = 8,      // value 2: purge, older converters
    kRequestVersion = 16,      // value 1 software, 2 hardware: answer bytes 5 to 8
    kRequestDriverCommand = 255,
};

// Request 16.
inline constexpr std::uint16_t kVersionSoftware = 1;
inline constexpr std::uint16_t kVersionHardware = 2;

// Request 255, the driver's own commands.
inline constexpr std::uint16_t kDriverCommandProbe = 0x80;
inline constexpr std::uint16_t kDriverCommandPermanentRead = 0x400;  // second value 1 on, 0 off

// Request 2, low byte.
inline constexpr std::uint8_t kLineRtsOn = 0x01;
inline constexpr std::uint8_t kLineRtsOff = 0x02;
inline constexpr std::uint8_t kLineDtrOn = 0x04;
inline constexpr std::uint8_t kLineDtrOff = 0x10;
// Request 2, high byte (the serial purge flags).
inline constexpr std::uint8_t kPurgeTxAbort = 0x01;
inline constexpr std::uint8_t kPurgeRxAbort = 0x02;
inline constexpr std::uint8_t kPurgeTxClear = 0x04;
inline constexpr std::uint8_t kPurgeRxClear = 0x08;

// Request 1, low byte.
inline constexpr std::uint8_t kStopOne = 0x01;
inline constexpr std::uint8_t kStopTwo = 0x02;
inline constexpr std::uint8_t kParityNone = 0x10;
inline constexpr std::uint8_t kParityOdd = 0x20;
inline constexpr std::uint8_t kParityEven = 0x40;

// Request 4, answer byte 5.
inline constexpr std::uint8_t kModemCtsOn = 0x08;
inline constexpr std::uint8_t kModemDsrOff = 0x10;

// Software version byte 3, the feature flags.
inline constexpr std::uint8_t kFlagComma = 0x01;
inline constexpr std::uint8_t kFlagQ7 = 0x02;
inline constexpr std::uint8_t kFlagVeda = 0x04;
inline constexpr std::uint8_t kFlagDyad = 0x08;
inline constexpr std::uint8_t kFlagPurgeRequest8 = 0x10;
inline constexpr std::uint8_t kFlagPermanentRead = 0x20;

// Hardware byte 2.
inline constexpr std::uint8_t kHwHandshakeQueue = 0x01;
inline constexpr std::uint8_t kHwDtrOnRtsLine = 0x02;
inline constexpr std::uint8_t kHwRtsOnDtrLine = 0x04;

struct Record {
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t second = 0;
    bool operator==(const Record&) const = default;
};

// Each baud rate the converter runs, with its byte for request 1; 0 for every other rate.
struct BaudCode {
    std::uint32_t baud;
    std::uint8_t code;
};
inline constexpr BaudCode kBaudCodes[] = {
    {1200, 0x01}, {9600, 0x02}, {19200, 0x04}, {38400, 0x10}, {57600, 0x20}, {115200, 0x40},
};

inline std::uint8_t baudCode(std::uint32_t baud) {
    for (const BaudCode& b : kBaudCodes) {
        if (b.baud == baud) return b.code;
    }
    return 0;
}

// 0 for a byte that names no rate.
inline std::uint32_t baudOfCode(std::uint8_t code) {
    for (const BaudCode& b : kBaudCodes) {
        if (b.code == code) return b.baud;
    }
    return 0;
}

inline std::array<std::uint8_t, kRecordSize> encodeRecord(const Record& r) {
    return {static_cast<std::uint8_t>(kRecordSize),
            0,
            0,
            0,
            r.request,
            static_cast<std::uint8_t>(r.value),
            static_cast<std::uint8_t>(r.value >> 8),
            static_cast<std::uint8_t>(r.second),
            static_cast<std::uint8_t>(r.second >> 8),
            0};
}

// Nothing unless the bytes are one whole record whose length field says 10.
inline std::optional<Record> decodeRecord(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kRecordSize) return std::nullopt;
    const std::uint32_t length =
        bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    if (length != kRecordSize) return std::nullopt;
    return Record{bytes[4], static_cast<std::uint16_t>(bytes[5] | bytes[6] << 8),
                  static_cast<std::uint16_t>(bytes[7] | bytes[8] << 8)};
}

}  // namespace zv::platform::converter
