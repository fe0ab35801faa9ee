/*
 * Splits a reply body in one forward pass into value positions stored by tag, giving up at the
 * first broken rule.
 */
#include "gk_reply.h"

namespace gk {

bool ParseReply(const uint8_t* body, size_t n, Reply* out) {
    *out = Reply{};
    if (n > 0 && !body) return false;
    size_t at = 0;
    while (at < n) {
        const uint8_t tag = body[at++];
        if (tag < kTagError || tag > kTagFinalRecord) return false;  // FF among them
        if (at >= n) return false;
        size_t length = body[at++];
        if (length == 0xFF) {
            if (n - at < 2) return false;
            // High byte first: FF 01 00 gives 256.
            length = static_cast<size_t>(body[at]) << 8 | body[at + 1];
            at += 2;
        }
        // 61 05 01 02 fails here, as 5 exceeds the 2 bytes left.
        if (length > n - at) return false;
        ReplyPart& part = out->parts[tag - kTagError];
        if (part.present) return false;
        part = {true, at, length};
        at += length;
    }
    return true;
}

}  // namespace gk
