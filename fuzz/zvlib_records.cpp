// Tagged-value records as cards and files hand them over: two lists of member records are
// parsed (with and without a tag registry), rebuilt, compared and shown as the viewers show
// them. Whatever the bytes, no read leaves the records, a parse that succeeds gives its bytes
// back unchanged, a rebuilt value parses again to the same value, and the comparison marks
// every member with a mark of its side.
//
// Input: a flags byte (bit 0 registry, the others compare flags), a mask byte, two bytes for
// the length of the first list's value, that value, and the second list's value.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "TBlobViewer.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "zvlib/Comparator.h"
#include "zvlib/ObjFactory.h"
#include "zvlib/TStringBlob.h"

using namespace zvlib;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes valueBytes(CTBlob& v) {
    const std::uint8_t* p = v.getValue();
    return p ? Bytes(p, p + v.getValueLength()) : Bytes();
}

// The viewers' texts of every member, the menu's ways of showing it and its property rows.
void show(CTBlobList& list, CTObjFactory& registry, int depth) {
    (void)zv::stddlg::listLabel(list, registry);
    for (std::size_t i = 0; CTBlob* m = list.member(i); ++i) {
        if (auto* sub = dynamic_cast<CTBlobList*>(m)) {
            ZV_FUZZ_CHECK(depth < 70);
            show(*sub, registry, depth + 1);
            continue;
        }
        (void)zv::stddlg::formatValueText(*m);
        (void)zv::stddlg::valueAsString(*m);
        ZV_FUZZ_CHECK(zv::stddlg::valueAsUnicode(*m).size() < 1024);
        (void)zv::stddlg::valueAsNumber(*m, i % 2 == 0);
        ZV_FUZZ_CHECK(zv::stddlg::itemProperties(*m).size() == 6);
        if (auto* text = dynamic_cast<CTStringBlob*>(m)) {
            ZV_FUZZ_CHECK(std::strlen(text->getText()) <= text->getValueLength());
            if (CTBlob* other = list.member(i + 1)) (void)text->compareWith(*other, 4);
        }
    }
}

void marksOnTheirSide(CTBlobList& list, bool first) {
    for (std::size_t i = 0; CTBlob* m = list.member(i); ++i) {
        const int mark = m->getCompareMark();
        ZV_FUZZ_CHECK(mark == 1 || mark == 2 || (first ? mark == 4 : (mark == 8 || mark == 0)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint8_t flags = in.byte();
    const int mask = in.byte() & 0x0F;
    const std::size_t split = in.byte() | std::size_t{in.byte()} << 8;
    const Bytes first = in.bytes(split);
    const Bytes second = in.rest();
    const int compareFlags = flags >> 1;

    CTObjFactory registry;
    CTBlobList a, b;
    if (flags & 1) a.setFactory(&registry);
    const int parsed = a.setValue(first.data(), static_cast<std::uint32_t>(first.size()));
    ZV_FUZZ_CHECK(parsed == 0 || parsed == kLengthMismatch);
    ZV_FUZZ_CHECK(a.getValueLength() <= first.size());
    const Bytes rebuilt = valueBytes(a);
    if (parsed == 0) ZV_FUZZ_CHECK(rebuilt == first);

    CTBlobList again;
    if (!rebuilt.empty()) {
        ZV_FUZZ_CHECK(again.setValue(rebuilt.data(), static_cast<std::uint32_t>(rebuilt.size())) ==
                      0);
        ZV_FUZZ_CHECK(valueBytes(again) == rebuilt);
        ZV_FUZZ_CHECK(again.equalsDeep(a) == 1);
    }

    b.setValue(second.data(), static_cast<std::uint32_t>(second.size()));
    // Select the members whose tags the first bytes name.
    for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(first.size(), 16); i += 4) {
        std::uint32_t tag;
        std::memcpy(&tag, first.data() + i, 4);
        a.addSelection(tag, static_cast<int>(first[i] % 3));
    }
    (void)a.compareSelMembers(b, compareFlags);
    (void)a.compareWith(b, compareFlags);
    std::unique_ptr<CTBlobList> d(CompareBlobLists(a, b, mask, compareFlags));
    ZV_FUZZ_CHECK(d && d->getCount() <= a.getCount() + b.getCount());
    marksOnTheirSide(a, true);
    marksOnTheirSide(b, false);

    show(a, registry, 0);

    // The same bytes as one record for a plain value: parsed only when it lies in the Blob.
    Blob blob;
    blob.set(second.data(), static_cast<std::uint32_t>(second.size()));
    CTBlob plain;
    if (plain.parseBlob(blob) == 0) ZV_FUZZ_CHECK(plain.getRecordSize() <= second.size());
    CTBlobList fromBlob;
    if (fromBlob.parseBlob(blob) == 0) ZV_FUZZ_CHECK(fromBlob.getRecordSize() <= second.size());
    return 0;
}
