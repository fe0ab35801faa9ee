// BER-TLV as the signature card answers it: the cursor and the searches over any bytes stay
// inside them and always end; an element the cursor reads is a piece of the input; what
// buildTlv makes reads back as the same tag and value.
//
// Input: a tag byte, then the data.
#include "reader/Tlv.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz_check.h"
#include "fuzz_input.h"

using namespace zv::bnkseal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const uint8_t tag = in.byte();
    const auto rest = in.rest();
    const C_Bytelist bytes(rest.begin(), rest.end());

    C_TlvCursor cursor(bytes);
    C_TlvItem item;
    std::size_t reads = 0;
    while (cursor.next(item)) {
        ZV_FUZZ_CHECK(++reads <= bytes.size());
        ZV_FUZZ_CHECK(item.valueOffset + item.value.size() <= bytes.size());
        ZV_FUZZ_CHECK(std::memcmp(bytes.data() + item.valueOffset, item.value.data(),
                                  item.value.size()) == 0);
        ZV_FUZZ_CHECK(item.raw.size() >= item.tag.size() + item.value.size());
        // A constructed element's value is searched like the whole.
        C_TlvCursor inner(item);
        C_TlvItem innerItem;
        for (int i = 0; i < 64 && inner.next(innerItem); ++i) {
        }
    }
    std::size_t position = 0;
    for (int i = 0; i < 8; ++i) {
        const C_Bytelist v = findTlvValue(C_TlvCursor(bytes), tag, position, true);
        if (v.empty()) break;
        ZV_FUZZ_CHECK(position <= bytes.size());
    }
    findTlvValueFromStart(C_TlvCursor(bytes), tag);
    const uint8_t nested[] = {0x5F, tag};
    findNestedTlvValue(C_TlvCursor(bytes), nested, sizeof nested);
    findFileIdByType(bytes, tag % 8 < 6 ? tag % 8 : 240 + tag % 6, (tag & 0x80) != 0);

    // What buildTlv makes reads back as one element with the same tag and value.
    const C_Bytelist tagBytes = (tag & 0x1F) == 0x1F ? C_Bytelist{tag, 0x01} : C_Bytelist{tag};
    try {
        const C_Bytelist built = buildTlv(tagBytes, bytes);
        C_TlvCursor back(built);
        C_TlvItem one;
        ZV_FUZZ_CHECK(back.next(one));
        ZV_FUZZ_CHECK(one.tag == tagBytes && one.value == bytes);
        ZV_FUZZ_CHECK(back.atEnd());
    } catch (const std::length_error&) {
        ZV_FUZZ_CHECK(bytes.size() > 0xFFFF);
    }
    return 0;
}
