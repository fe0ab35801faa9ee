// The terminal's reply body: tag-length-value elements of the tags 60 to 63, each at most once,
// that use up the body exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gk {

enum ReplyTag : uint8_t {
    kTagError = 0x60,        // the terminal's 6-byte error code
    kTagData = 0x61,         // data for the caller
    kTagRecord = 0x62,       // transaction record for the log
    kTagFinalRecord = 0x63,  // transaction record; with status word 62 00 it ends the transaction
};

struct ReplyPart {
    bool present = false;
    size_t offset = 0;  // of the value, in the body
    size_t length = 0;
};

struct Reply {
    ReplyPart parts[4];  // by tag - 0x60
    const ReplyPart& part(ReplyTag tag) const { return parts[tag - kTagError]; }
};

// True when body[0..n) is well formed; *out then holds where each tag's value lies.
bool ParseReply(const uint8_t* body, size_t n, Reply* out);

}  // namespace gk
