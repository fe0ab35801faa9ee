/*
 * Stores signed and unsigned numbers as tagged values of four little-endian bytes. The setters
 * mask the number to their width before writing, and the getters read it through numberOf and mask
 * again.
 */
#include "zvlib/TLongBlob.h"

#include "Bytes.h"

namespace zvlib {
namespace {

// Four bytes are written whatever the width, so a byte or a word also has value length 4.
void setNumber(CTBlob& value, std::uint32_t n) {
    std::uint8_t four[4];
    detail::put_le32(four, n);
    value.set(four, 4);
}

}  // namespace

CTLongBlob::CTLongBlob(std::int32_t n) : CTBlob(kTypedBit | kTypeLong) { setLong(n); }
CTLongBlob::~CTLongBlob() = default;
// The sign is lost: setByte(-1) stores FF 00 00 00, and getLong then returns 255.
void CTLongBlob::setByte(std::int32_t n) { setNumber(*this, static_cast<std::uint32_t>(n) & 0xFF); }
void CTLongBlob::setWord(std::int32_t n) {
    setNumber(*this, static_cast<std::uint32_t>(n) & 0xFFFF);
}
void CTLongBlob::setLong(std::int32_t n) { setNumber(*this, static_cast<std::uint32_t>(n)); }
std::int32_t CTLongBlob::getLong() { return static_cast<std::int32_t>(numberOf(*this)); }
// Not sign-extended: a stored -2 comes back as 65534.
std::int32_t CTLongBlob::getWord() { return static_cast<std::int32_t>(numberOf(*this) & 0xFFFF); }
std::int32_t CTLongBlob::getByte() { return static_cast<std::int32_t>(numberOf(*this) & 0xFF); }

CTULongBlob::CTULongBlob(std::uint32_t n) : CTBlob(kTypedBit | kTypeULong) { setLong(n); }
CTULongBlob::~CTULongBlob() = default;
void CTULongBlob::setByte(std::uint32_t n) { setNumber(*this, n & 0xFF); }
// Higher bits are dropped: 0x12345 is stored as 0x2345.
void CTULongBlob::setWord(std::uint32_t n) { setNumber(*this, n & 0xFFFF); }
void CTULongBlob::setLong(std::uint32_t n) { setNumber(*this, n); }
std::uint32_t CTULongBlob::getLong() { return numberOf(*this); }
std::uint32_t CTULongBlob::getWord() { return numberOf(*this) & 0xFFFF; }
std::uint32_t CTULongBlob::getByte() { return numberOf(*this) & 0xFF; }

}  // namespace zvlib
