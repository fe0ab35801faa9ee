/*
 * Holds one tagged value and converts it to and from a record: tag, value length, then the value's
 * bytes. Writing goes through getValue and getValueLength, which a list overrides, so assemble
 * serves plain values and lists alike. Reading goes from parseBlob, which checks the bounds, to
 * parseRecord, which relies on them. The reference count, parent, marks and compare flags are only
 * stored here; the lists and the comparison act on them. The free functions at the end read a
 * value as text or as a number.
 */
#include "zvlib/TBlob.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"

namespace zvlib {

using detail::le32;
using detail::put_le32;

CSVisitor::~CSVisitor() = default;
CSObject::~CSObject() = default;

// Length is that of the value alone and must equal the record's own field exactly. The header has
// to be readable before the call.
int CSObject::parseRecordChecked(const std::uint8_t* record, std::uint32_t length) {
    if (!record || le32(record + 4) != length) return kLengthMismatch;
    return parseRecord(record);
}

int CSObject::accept(CSVisitor&) { return 0; }

CTBlob::CTBlob() = default;

CTBlob::CTBlob(std::uint32_t tagAndBaseType) : m_tag(tagAndBaseType), m_baseType(tagAndBaseType) {}

CTBlob::~CTBlob() = default;

std::uint32_t CTBlob::getRecordSize() const { return getValueLength() + kRecordHeader; }
std::uint32_t CTBlob::getValueLength() const { return getLength(); }

// Success is 1 here but 0 in setValueFromBlob, parseRecord and a list's setValue, so the results
// cannot be tested alike.
int CTBlob::setValue(const void* bytes, std::uint32_t length) {
    set(bytes, length);
    return 1;
}

int CTBlob::setValueFromBlob(const Blob& blob) {
    return set(blob.bytes(), blob.bytes() ? blob.getLength() : 0) ? 0 : kCopyFailed;
}

int CTBlob::writeValue(Blob& sink) { return sink.set(getValue(), getValueLength()) ? 1 : 0; }

const std::uint8_t* CTBlob::getValue() { return bytes(); }

// The record belongs to this value and lasts until the next assemble or freeAssembled. Tag 5 with
// a three-byte value starts 05 00 00 00 03 00 00 00, followed by the three bytes.
std::uint8_t* CTBlob::assemble() {
    m_assembled.reset();
    const std::uint32_t length = getValueLength();
    const std::uint8_t* value = getValue();
    auto record = std::make_unique<std::uint8_t[]>(std::size_t{length} + kRecordHeader);
    put_le32(record.get(), m_tag);
    put_le32(record.get() + 4, length);
    if (value && length) std::memcpy(record.get() + kRecordHeader, value, length);
    m_assembled = std::move(record);
    return m_assembled.get();
}

int CTBlob::writeRecord(Blob& sink) {
    std::uint8_t* record = assemble();
    sink.set(record, getRecordSize());
    freeAssembled(record);
    return 0;
}

int CTBlob::freeAssembled(std::uint8_t* record) {
    // Only the record assembled last is freed; another pointer is ignored.
    if (record && record == m_assembled.get()) m_assembled.reset();
    return 0;
}

// A value with tag 0 takes the record's tag; otherwise the tags must match and a mismatch changes
// nothing. The length field is used as it stands, so the caller must know that many bytes follow.
int CTBlob::parseRecord(const std::uint8_t* record) {
    if (!record) return kLengthMismatch;
    const std::uint32_t tag = le32(record);
    if (m_tag != 0 && m_tag != tag) return kTagMismatch;
    m_tag = tag;
    set(record + kRecordHeader, le32(record + 4));
    return 0;
}

int CTBlob::parseBlob(const Blob& blob) {
    const std::uint32_t size = blob.getLength();
    // The size is tested before the header is subtracted, so the difference cannot wrap. Adding
    // the header to the length field instead could: 0xFFFFFFFF would become a small number and
    // pass. Bytes after the record are allowed.
    if (!blob.bytes() || size < kRecordHeader || le32(blob.bytes() + 4) > size - kRecordHeader) {
        return kLengthMismatch;
    }
    return parseRecord(blob.bytes());
}

std::uint32_t CTBlob::getTag() const { return m_tag; }

void CTBlob::setTag(std::uint32_t tag) {
    m_tag = tag;
    if (m_baseType == 0) m_baseType = baseTypeOf(tag);
}

int CTBlob::copyValue(CTBlob& other) {
    m_tag = other.getTag();
    m_baseType = other.getBaseType();
    const std::uint8_t* value = other.getValue();
    // In a list this call parses the bytes into new members, so the copy shares none with the
    // original. The result is that of the setValue that ran.
    return setValue(value, value ? other.getValueLength() : 0);
}

// This value's own flags decide, and under them the test is for a prefix: "AB" equals "ABCD", but
// "ABCD" does not equal "AB". An empty value then equals a longer one of the same tag and base
// type.
int CTBlob::equals(CTBlob& other) {
    if (getTag() != other.getTag() || getBaseType() != other.getBaseType()) return 0;
    const std::uint32_t length = getValueLength();
    const std::uint32_t otherLength = other.getValueLength();
    if (m_compareFlags == 0 && length != otherLength) return 0;
    // Under compare flags the other value may be longer; a shorter one is not equal.
    if (otherLength < length) return 0;
    if (length == 0) return 1;
    const std::uint8_t* mine = getValue();
    const std::uint8_t* theirs = other.getValue();
    return mine && theirs && std::memcmp(mine, theirs, length) == 0 ? 1 : 0;
}

std::uint32_t CTBlob::getBaseType() const { return m_baseType; }
int CTBlob::isKept() const { return m_kept; }
CTBlobList* CTBlob::getParent() const { return m_parent; }
int CTBlob::isConstructed() const { return m_constructed; }
int CTBlob::getReserved() const { return m_reserved; }
int CTBlob::isSelected() const { return m_selected; }
void CTBlob::setSelected(int flag) { m_selected = flag; }
int CTBlob::addRef() { return ++m_refCount; }
// Only counts; whoever gives up the reference decides whether a 0 means deletion.
int CTBlob::release() { return --m_refCount; }
int CTBlob::getRefCount() const { return m_refCount; }
int CTBlob::getCompareMark() const { return m_compareMark; }
void CTBlob::setCompareMark(int mark) { m_compareMark = mark; }
int CTBlob::getCompareFlags() const { return m_compareFlags; }
void CTBlob::setCompareFlags(int flags) { m_compareFlags = flags; }

int CTBlob::compareWith(CTBlob& other, int flags) {
    const int saved = m_compareFlags;
    // equals reads the flags from the object, so they are lent to it for this one call.
    m_compareFlags = flags;
    const int result = equals(other) != 0;
    m_compareFlags = saved;
    return result;
}

const char* CTBlob::getVersionText(int kind) const {
    return kind == 1 ? "zvlib tagged values 1.0" : "zvlib 1.0, ZORVA Systems";
}

void CTBlob::setBaseType(std::uint32_t type) { m_baseType = type; }
void CTBlob::setKept(int flag) { m_kept = flag; }
void CTBlob::setConstructed(int flag) { m_constructed = flag; }
void CTBlob::setParent(CTBlobList* list) { m_parent = list; }

CTBlobCompData::CTBlobCompData() : CTBlob(kTypedBit | kTypeCompData) {}
CTBlobCompData::~CTBlobCompData() = default;

// The view points into the value's bytes and ends at the first zero byte or at the full length. It
// is good only until those bytes are replaced.
std::string_view textOf(CTBlob& value) {
    const auto* bytes = reinterpret_cast<const char*>(value.getValue());
    if (!bytes) return {};
    const std::uint32_t length = value.getValueLength();
    const void* end = std::memchr(bytes, 0, length);
    return {bytes, end ? static_cast<std::size_t>(static_cast<const char*>(end) - bytes) : length};
}

std::u16string wideTextOf(CTBlob& value) {
    std::u16string text;
    const std::uint8_t* bytes = value.getValue();
    if (!bytes) return text;
    // An odd last byte is dropped: five bytes give two units.
    const std::uint32_t units = value.getValueLength() / 2;
    for (std::uint32_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (unit == 0) break;
        text += unit;
    }
    return text;
}

std::uint32_t numberOf(CTBlob& value) {
    std::uint8_t four[4] = {};
    if (const std::uint8_t* bytes = value.getValue()) {
        // Shorter values are filled up with zeros and longer ones cut after four bytes, so the
        // single byte FE reads as 254.
        std::memcpy(four, bytes, std::min<std::uint32_t>(value.getValueLength(), 4));
    }
    return le32(four);
}

}  // namespace zvlib
