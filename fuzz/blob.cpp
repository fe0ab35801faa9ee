// The base library's Blob, driven by a script of its operations: assign, append (also of its own
// bytes), length and type changes, conversions between its text kinds, numbers. After every step
// the used part lies inside the capacity and the buffer still reads as a terminated string.
#include "zvcrypt/Blob.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"

using namespace zvcrypt;

namespace {

constexpr uint32_t kTypes[] = {0,
                               BLOB_NUMBER,
                               BLOB_HOST_ORDER,
                               BLOB_TEXT | BLOB_NARROW,
                               BLOB_TEXT | BLOB_WIDE,
                               BLOB_TEXT | BLOB_UTF8,
                               BLOB_NARROW,
                               BLOB_WIDE,
                               BLOB_UTF8};

void CheckShape(const Blob& b) {
    if (b.isNull()) return;
    ZV_FUZZ_CHECK(b.length() <= b.capacity());
    ZV_FUZZ_CHECK(b.used() <= b.capacity());
    // Owned buffers carry four zero bytes behind their capacity.
    if (!b.isExternal()) {
        for (uint32_t i = 0; i < 4; ++i) ZV_FUZZ_CHECK(*b.at(b.capacity() + i) == 0);
    }
    const char* t = b.text();
    ZV_FUZZ_CHECK(t != nullptr);
    (void)std::strlen(t);
    const char16_t* w = b.wideText();
    ZV_FUZZ_CHECK(w != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    Blob a;
    Blob b(data, static_cast<uint32_t>(size > 64 ? 64 : size));
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const uint8_t op = in.byte();
        // Appending a Blob to itself doubles it: past a size that shows every path, growing
        // only costs time.
        if ((op % 14 == 5 || op % 14 == 11) && a.length() > 65536) continue;
        switch (op % 14) {
            case 0: {
                const auto p = in.piece();
                a.assign(p.data(), static_cast<uint32_t>(p.size()));
                break;
            }
            case 1: {
                const auto p = in.piece();
                a.append(p.data(), static_cast<uint32_t>(p.size()));
                break;
            }
            case 2:
                a.setLength(in.byte());
                break;
            case 3:
                a.setType(kTypes[in.byte() % std::size(kTypes)]);
                break;
            case 4:
                a.convertTo(kTypes[in.byte() % std::size(kTypes)]);
                break;
            case 5:
                a.appendBlob(b);
                break;
            case 6:
                b.assignBlob(a);
                break;
            case 7: {
                const auto p = in.bytes(4);
                int v = 0;
                if (!p.empty()) std::memcpy(&v, p.data(), p.size());
                a.appendNumber(v);
                break;
            }
            case 8:
                (void)a.toInt();
                break;
            case 9:
                a.reserve(in.byte() * 16u);
                break;
            case 10:
                if (in.byte() & 1) {
                    a.clear();
                } else {
                    a.release();
                }
                break;
            case 11:
                a.appendBlob(a);  // its own bytes
                break;
            case 12:
                if (a.length() > 0) a.assign(a.at(a.length() / 2), a.length() - a.length() / 2);
                break;
            case 13: {
                Blob copy(a);
                CheckShape(copy);
                break;
            }
        }
        CheckShape(a);
        CheckShape(b);
    }
    return 0;
}
