// The one masking rule of the CT-API trace: whatever command a caller sends, no PIN byte of a
// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER (any class, either instruction), PERFORM
// VERIFICATION or MODIFY VERIFICATION DATA reaches the trace. What may stay readable behind the
// header: the length bytes and, only when the lengths describe the command exactly, an Le.
//
// Input: the command; the answer to INPUT is masked from its own length.
#include <cstdint>
#include <string>

#include "TraceLog.h"
#include "fuzz_check.h"

namespace {

bool PinCommand(const uint8_t* c, size_t n) {
    if (n < 4) return false;
    const uint8_t even = c[1] & 0xFE;
    return even == 0x20 || even == 0x24 || even == 0x2C ||
           (c[0] == 0x20 && (c[1] == 0x18 || c[1] == 0x19));
}

// Checks what stays readable of a PIN command's bytes behind its header.
void CheckPinCommandMask(const uint8_t* c, size_t n, const TraceMask& m) {
    if (n <= 5) {
        ZV_FUZZ_CHECK(m.count == 0);
        return;
    }
    // The hidden bytes run from the data to the end, but for a trailing Le of at most three.
    ZV_FUZZ_CHECK(m.first == 5 || m.first == 7);
    ZV_FUZZ_CHECK(m.count > 0 && m.first + m.count <= n);
    const size_t trailing = n - m.first - m.count;
    if (m.first == 7) {
        // Extended: 00 and a two-byte Lc that is exactly the hidden data.
        ZV_FUZZ_CHECK(c[4] == 0x00 && (static_cast<size_t>(c[5]) << 8 | c[6]) == m.count);
        ZV_FUZZ_CHECK(trailing == 0 || trailing == 2 || (trailing == 3 && c[n - 3] == 0x00));
    } else if (trailing > 0) {
        ZV_FUZZ_CHECK(trailing == 1 && c[4] == m.count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TraceMask mask = TraceCommandMask(data, size);
    if (PinCommand(data, size)) {
        CheckPinCommandMask(data, size, mask);
    } else {
        ZV_FUZZ_CHECK(mask.count == 0);
    }
    // The dump shows exactly the hidden bytes as "**" and every other byte in hex.
    const std::string dump = TraceHex(data, size, mask);
    ZV_FUZZ_CHECK(dump.size() == size * 3);
    for (size_t i = 0; i < size; ++i) {
        const bool starred = dump.compare(i * 3, 2, "**") == 0;
        ZV_FUZZ_CHECK(starred == mask.Hides(i));
    }
    const TraceMask answer = TraceAnswerMask(data, size, size);
    ZV_FUZZ_CHECK(answer.first + answer.count <= size);
    if (answer.count > 0) ZV_FUZZ_CHECK(size - answer.count == 2);
    return 0;
}
