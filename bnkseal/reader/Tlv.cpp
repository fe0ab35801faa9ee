/*
 * Walks BER-TLV elements in a byte string the cursor owns, builds single elements, and looks up
 * values by tag. next joins readTag and readLength and advances one shared offset; find repeats
 * next until the tag matches. Such a walk stays on one level and steps over constructed values, so
 * nested lookups open a second cursor on the found item's value. The free functions search with
 * cursors of their own.
 */
#include "reader/Tlv.h"

#include <stdexcept>
#include <utility>

namespace zv::bnkseal {

C_TlvCursor::C_TlvCursor(C_Bytelist data) : m_data(std::move(data)) {}

C_TlvCursor::C_TlvCursor(const C_TlvItem& item) : m_data(item.value) {}

bool C_TlvCursor::atEnd() const { return m_offset >= m_data.size(); }

bool C_TlvCursor::readTag(C_Bytelist& tag) {
    if (atEnd()) return false;
    const std::size_t left = m_data.size() - m_offset;
    const std::uint8_t first = m_data[m_offset];
    // Five set low bits mean the tag goes on: 7F 21 is read as two bytes, A4 as one. A set top bit
    // in the second byte would announce a third and is refused.
    if ((first & 0x1F) == 0x1F) {
        // Tag number 31 announces further tag bytes; we carry at most one more.
        if (left < 2 || (m_data[m_offset + 1] & 0x80) != 0) return false;
        tag = m_data.substr(m_offset, 2);
    } else {
        tag = m_data.substr(m_offset, 1);
    }
    m_offset += tag.size();
    return true;
}

bool C_TlvCursor::readLength(std::size_t& length) {
    if (atEnd()) return false;
    const std::size_t left = m_data.size() - m_offset;
    const std::uint8_t first = m_data[m_offset];
    // 05 gives 5, 81 C8 gives 200 and 82 01 2C gives 300. A refused form leaves the offset on the
    // length byte.
    if (first <= 0x7F) {
        length = first;
        m_offset += 1;
    } else if (first == 0x81 && left >= 2) {
        length = m_data[m_offset + 1];
        m_offset += 2;
    } else if (first == 0x82 && left >= 3) {
        length = (std::size_t{m_data[m_offset + 1]} << 8) | m_data[m_offset + 2];
        m_offset += 3;
    } else {
        return false;  // indefinite form, longer length fields, or cut short
    }
    return true;
}

// A failure does not rewind: the offset may stand behind a tag or length already read, and item
// may be partly filled. Use neither after false.
bool C_TlvCursor::next(C_TlvItem& item) {
    const std::size_t start = m_offset;
    std::size_t length = 0;
    if (!readTag(item.tag) || !readLength(length)) return false;
    item.index = ++m_counter;
    // The length is compared with what is left after the header: 30 05 01 02 claims five bytes,
    // has two, and fails.
    if (length > m_data.size() - m_offset) return false;
    item.valueOffset = m_offset;
    item.value = m_data.substr(m_offset, length);
    m_offset += length;
    item.raw = m_data.substr(start, m_offset - start);
    return true;
}

bool C_TlvCursor::find(const C_Bytelist& tag, C_TlvItem& item, bool inside) {
    // item is input as well as output here. Its valueOffset must refer to this cursor's own data,
    // not to that of another cursor.
    if (inside) m_offset = item.valueOffset;
    while (!atEnd()) {
        // Reading into a separate candidate keeps the caller's item unchanged on a miss.
        C_TlvItem candidate;
        if (!next(candidate)) return false;
        if (candidate.tag == tag) {
            item = std::move(candidate);
            return true;
        }
    }
    return false;
}

C_Bytelist buildTlv(const C_Bytelist& tag, const C_Bytelist& value) {
    const std::size_t n = value.size();
    if (n > 0xFFFF) throw std::length_error("buildTlv: value too long for a two-byte length");
    C_Bytelist out = tag;
    // 128 already needs the long form 81 80, because a lone 80 would mean an indefinite length.
    if (n <= 0x7F) {
        out += static_cast<std::uint8_t>(n);
    } else if (n <= 0xFF) {
        out += std::uint8_t{0x81};
        out += static_cast<std::uint8_t>(n);
    } else {
        out += std::uint8_t{0x82};
        appendBigEndian(out, static_cast<std::uint32_t>(n), 2);
    }
    out += value;
    return out;
}

C_Bytelist buildTlvByte(const C_Bytelist& value, std::uint8_t tag) {
    return buildTlv(C_Bytelist(1, tag), value);
}

// The copy starts at offset 0 over the whole data, wherever the caller's cursor stands. An empty
// result can also be a found element of length zero; with cont set, position tells them apart,
// since a found value lies at offset 2 or later.
C_Bytelist findTlvValue(const C_TlvCursor& cursor, std::uint8_t tag, std::size_t& position,
                        bool cont) {
    C_TlvCursor copy(cursor.data());
    C_TlvItem item;
    if (cont) {
        item.valueOffset = position;
        if (copy.find(C_Bytelist(1, tag), item, true)) {
            position = item.valueOffset;
            return item.value;
        }
    } else if (copy.find(C_Bytelist(1, tag), item, false)) {
        return item.value;
    }
    position = 0;
    return {};
}

C_Bytelist findTlvValueFromStart(const C_TlvCursor& cursor, std::uint8_t tag) {
    std::size_t position = 0;
    return findTlvValue(cursor, tag, position, false);
}

C_Bytelist findNestedTlvValue(const C_TlvCursor& cursor, const std::uint8_t* tag,
                              std::size_t tagLength) {
    if (!tag && tagLength != 0) return {};
    C_TlvCursor outer(cursor.data());
    C_TlvItem templ;
    if (!outer.find(bytes({0x7F, 0x21}), templ, false)) return {};
    // Only direct children of the template are compared; a tag nested deeper is not found.
    C_TlvCursor inner(templ);
    C_TlvItem found;
    if (!inner.find(C_Bytelist(tag, tagLength), found, false)) return {};
    return found.raw;
}

C_Bytelist findFileIdByType(const C_Bytelist& efSsd, unsigned type, bool use87) {
    struct Row {
        unsigned type;
        std::uint8_t outer;
        std::uint8_t inner;
    };
    static constexpr Row kRows[] = {
        {0, 0xA4, 0x85}, {1, 0xA4, 0x86}, {2, 0xA1, 0x85},
        {3, 0xA1, 0x86}, {4, 0xAA, 0x85}, {5, 0xAA, 0x86},
    };
    // 243 becomes row 3, the pair A1 and 86. Types 6 to 239 and those from 246 fail the bound
    // below. The row is picked by index, not by its type column, so the table must keep its order.
    const unsigned row = type >= 240 ? type - 240 : type;
    if (row >= std::size(kRows)) return {};
    // use87 replaces the inner tag only; the outer template still follows from the type.
    const std::uint8_t innerTag = use87 ? 0x87 : kRows[row].inner;

    C_TlvCursor outer(efSsd);
    C_TlvItem templ;
    if (!outer.find(C_Bytelist(1, kRows[row].outer), templ, false)) return {};
    C_TlvCursor inner(templ);
    C_TlvItem entry;
    if (!inner.find(C_Bytelist(1, innerTag), entry, false)) return {};
    return entry.value.size() == 2 ? entry.value : C_Bytelist{};
}

}  // namespace zv::bnkseal
