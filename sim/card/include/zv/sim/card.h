// Simulated chip cards at APDU level: the interface every card model offers to a reader model,
// and the value types and helpers the models share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sim {

using Bytes = std::vector<uint8_t>;

// The values are PC/SC's protocol bits (SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1).
enum class Protocol : uint8_t { T0 = 1, T1 = 2 };

// A card as a reader sees it. Models are called from simulator threads and from the test's
// thread at the same time and lock themselves.
class SimCard {
  public:
    virtual ~SimCard() = default;

    virtual Bytes atr() const = 0;
    virtual Protocol protocol() const = 0;
    virtual bool powered() const = 0;

    // Cold reset: contacts powered, card state back to its start; returns the ATR.
    virtual Bytes powerOn() = 0;
    virtual void powerOff() = 0;
    // Warm reset of a powered card (a cold one for a card without power); returns the ATR.
    virtual Bytes reset() = 0;

    // One command APDU, one response APDU (data and status word). A card without power is
    // mute: the answer is empty.
    virtual Bytes transmit(std::span<const uint8_t> apdu) = 0;
};

// An ATR for the protocol with up to 15 historical bytes: T=0 with TA1 only, T=1 with an IFSC of
// 254, BWI 4, CWI 5 and the check byte.
Bytes makeAtr(Protocol p, std::span<const uint8_t> historical = {});

// A short command APDU taken apart (ISO/IEC 7816-4 cases 1 to 4).
struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes data;
    // Ne: 1 to 256 in the short form (a Le byte 00 asks for 256), 1 to 65536 in the extended
    // form (Le 00 00 asks for 65536).
    std::optional<uint32_t> le;
};

// Nothing for a malformed or extended-length APDU.
std::optional<Apdu> parseApdu(std::span<const uint8_t> raw);
// The short and the extended forms (ISO/IEC 7816-4 cases 2E to 4E); nothing for a malformed one.
std::optional<Apdu> parseExtendedApdu(std::span<const uint8_t> raw);

// Hex text such as "00 A4 04 00"; blanks are optional between bytes. Throws
// std::invalid_argument on anything else.
Bytes fromHex(std::string_view text);
// Upper-case bytes separated by one blank.
std::string toHex(std::span<const uint8_t> bytes);

Bytes statusWord(uint16_t sw);
// data followed by the status word.
Bytes withStatus(std::span<const uint8_t> data, uint16_t sw);

}  // namespace zv::sim
