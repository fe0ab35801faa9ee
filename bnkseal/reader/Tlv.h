// BER-TLV as the signature card writes it: one- and two-byte tags, definite lengths of at most
// two bytes. Reading never throws: a malformed element ends a search with false or an empty
// result, which each caller turns into its own error.
#pragma once

#include <cstddef>

#include "reader/Bytelist.h"

namespace zv::bnkseal {

class C_TlvCursor;

// One element as C_TlvCursor::next returns it.
struct C_TlvItem {
    C_Bytelist value;
    C_Bytelist tag;               // 1 or 2 bytes
    C_Bytelist raw;               // tag, length bytes and value
    int index = 0;                // the cursor's counter after this element: the first is 1
    std::size_t valueOffset = 0;  // offset of the value in the cursor's data
};

class C_TlvCursor {
  public:
    explicit C_TlvCursor(C_Bytelist data = {});
    // A cursor over an item's value: how the searches descend into a constructed element.
    C_TlvCursor(const C_TlvItem& item);  // NOLINT(google-explicit-constructor)

    bool atEnd() const;
    bool readTag(C_Bytelist& tag);
    bool readLength(std::size_t& length);
    bool next(C_TlvItem& item);
    // Reads on until an element carries exactly tag. With inside set the search starts at the
    // value of the given item (and runs on past it: the cursor keeps no end mark for it).
    bool find(const C_Bytelist& tag, C_TlvItem& item, bool inside);

    const C_Bytelist& data() const { return m_data; }
    std::size_t offset() const { return m_offset; }
    int counter() const { return m_counter; }
    void setOffset(std::size_t offset) { m_offset = offset; }

  private:
    C_Bytelist m_data;
    std::size_t m_offset = 0;
    int m_counter = 0;
};

// Tag, length, value; the length in one byte up to 127, 81 xx up to 255, 82 xx xx up to 65535.
// A longer value cannot be encoded and throws std::length_error.
C_Bytelist buildTlv(const C_Bytelist& tag, const C_Bytelist& value);
C_Bytelist buildTlvByte(const C_Bytelist& value, std::uint8_t tag);

// With cont set, searches from position and on success moves position to the found value, so
// that a further call descends into it; without, searches from the start and leaves position.
// A miss sets position to 0 and gives an empty string. The caller's cursor is not moved.
C_Bytelist findTlvValue(const C_TlvCursor& cursor, std::uint8_t tag, std::size_t& position,
                        bool cont);
C_Bytelist findTlvValueFromStart(const C_TlvCursor& cursor, std::uint8_t tag);

// The raw element with the given tag inside the first 7F 21 template; empty when missing.
C_Bytelist findNestedTlvValue(const C_TlvCursor& cursor, const std::uint8_t* tag,
                              std::size_t tagLength);

// The 2-byte file identifier that the card's EF_SSD lists for a key or certificate type
// (0-5 or 240-245); empty when the type, the template or the entry is missing or malformed.
C_Bytelist findFileIdByType(const C_Bytelist& efSsd, unsigned type, bool use87);

}  // namespace zv::bnkseal
