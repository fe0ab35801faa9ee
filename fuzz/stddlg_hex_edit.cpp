// The hex editor of the dialogs library driven by a stream of user input and clipboard blocks:
// keys, typed bytes, mouse hits, scrolling and paste. Whatever comes, the cursor addresses a
// byte of the data (or 0 when there is none), the selection stays inside the data, a locked
// length never changes and no edit grows the buffer past the editor's limit.
#include <cstdint>
#include <span>
#include <vector>

#include "HexEditModel.h"
#include "fuzz_check.h"

using zv::stddlg::HexEditModel;

namespace {

void check(const HexEditModel& m, bool locked, std::size_t lockedLength) {
    const int length = static_cast<int>(m.length());
    ZV_FUZZ_CHECK(m.cursor() >= 0 && m.cursor() <= (length ? length - 1 : 0));
    ZV_FUZZ_CHECK(m.top() >= 0 && (length ? m.top() < length : m.top() == 0));
    if (const auto s = m.selection()) {
        ZV_FUZZ_CHECK(s->first >= 0 && s->first < s->second && s->second <= length);
    }
    ZV_FUZZ_CHECK(!locked || m.length() == lockedLength);
    ZV_FUZZ_CHECK(m.length() <= HexEditModel::kMaxLength);
    for (int row = 0; row < m.paintedRows(); ++row) {
        for (int col = 0; col < m.rowWidth(); ++col) {
            const int offset = m.offsetAt(row, col);
            ZV_FUZZ_CHECK(offset < length);
        }
    }
}

}  // namespace

// Bytes: data length, flags (row width, lock), then operations of two bytes each: an opcode and
// its argument; a paste takes its block from the bytes that follow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    const std::size_t dataLength = bytes[0];
    const bool locked = bytes[1] & 1;
    HexEditModel m;
    m.setRowWidth(bytes[1] & 2 ? 16 : 8);
    m.setMetrics({7, 14, 400, 14 * (1 + bytes[1] % 12)});
    std::vector<std::uint8_t> data(dataLength);
    for (std::size_t i = 0; i < dataLength; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    m.setData(data);
    m.setLengthLocked(locked);
    m.setFocus(true);
    m.layout();
    check(m, locked, dataLength);
    std::size_t at = 2;
    while (at + 1 < size) {
        const std::uint8_t op = bytes[at];
        const std::uint8_t arg = bytes[at + 1];
        at += 2;
        switch (op % 9) {
            case 0:
                m.key(static_cast<HexEditModel::Key>(arg % 11), arg & 0x40, arg & 0x80);
                break;
            case 1:
                m.character(arg);
                break;
            case 2:
                m.mouseDown((arg & 0x3F) * 7, (arg >> 6) * 14, arg & 1);
                break;
            case 3:
                m.dragStart();
                m.mouseMove((arg & 0x3F) * 7, static_cast<int>(arg >> 5) * 14 - 20);
                break;
            case 4:
                m.scroll(static_cast<HexEditModel::Scroll>(arg % 6), arg);
                break;
            case 5: {
                const std::size_t n = std::min<std::size_t>(arg % 16, size - at);
                m.paste(std::span<const std::uint8_t>(bytes + at, n));
                at += n;
                break;
            }
            case 6:
                (void)m.copyPayload();
                m.cut();
                break;
            case 7:
                arg & 1 ? m.selectAll() : m.deleteSelection();
                break;
            case 8:
                m.setMetrics({1 + arg % 9, 1 + arg % 17, arg * 3, arg * 2});
                m.layout();
                break;
        }
        check(m, locked, dataLength);
    }
    return 0;
}
