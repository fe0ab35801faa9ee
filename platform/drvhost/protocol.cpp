/*
 * Turns requests and replies into length-prefixed frames and back, and names the socket they
 * travel on. The encoders return a whole frame, while the parsers take the body alone, so a
 * receiver strips the 4-byte length before parsing. Inside a body the last variable part (name,
 * input or data) has no length of its own: it runs to the body's end. Sizes and field values are
 * checked only when parsing; the encoders write whatever they are given. Nothing here keeps state
 * between calls.
 */
#include "zv/drvhost/protocol.h"

#include <cstdlib>

namespace zv::drvhost {
namespace {

// Appends the highest byte first whatever the machine's byte order: 0x01020304 becomes 01 02 03
// 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

// A cursor over a body it does not own, so the bytes must outlive it. Each read checks the
// remaining length before it moves, which keeps m_at within the body and makes rest() valid at any
// point, even at the end, where it is empty.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : m_b(b) {}
    bool u8(std::uint8_t& v) {
        if (m_at + 1 > m_b.size()) return false;
        v = m_b[m_at++];
        return true;
    }
    bool be32(std::uint32_t& v) {
        if (m_at + 4 > m_b.size()) return false;
        // The bytes are widened to 32 bits before the shift; as plain ints, a first byte of 0x80
        // or more would be shifted into the sign bit.
        v = static_cast<std::uint32_t>(m_b[m_at]) << 24 |
            static_cast<std::uint32_t>(m_b[m_at + 1]) << 16 |
            static_cast<std::uint32_t>(m_b[m_at + 2]) << 8 | m_b[m_at + 3];
        m_at += 4;
        return true;
    }
    // With four to seven bytes left the high half is consumed before this fails, so a caller must
    // give up on the body after false, as the parsers here do.
    bool be64(std::uint64_t& v) {
        std::uint32_t hi, lo;
        if (!be32(hi) || !be32(lo)) return false;
        v = static_cast<std::uint64_t>(hi) << 32 | lo;
        return true;
    }
    std::span<const std::uint8_t> rest() const { return m_b.subspan(m_at); }

  private:
    std::span<const std::uint8_t> m_b;
    std::size_t m_at = 0;
};

// The length counts the body without the prefix: a Cancel body of 5 bytes becomes 00 00 00 05 and
// 9 bytes in all.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> f;
    f.reserve(body.size() + 4);
    put32(f, static_cast<std::uint32_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Returns false so that the text lambda can return it directly; parseRequest itself drops the
// value with a comma and returns nullopt.
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

}  // namespace

std::optional<Request> parseRequest(std::span<const std::uint8_t> body, std::string* why) {
    if (body.size() > kMaxBody) return fail(why, "frame too large"), std::nullopt;
    Reader r(body);
    std::uint8_t op = 0;
    Request q;
    if (!r.u8(op) || !r.be32(q.id)) return fail(why, "frame too short"), std::nullopt;
    // The cast comes before any check. Op has a fixed underlying type, so an unlisted value such
    // as 9 is still well defined; it matches no case and ends at the "unknown operation" return.
    q.op = static_cast<Op>(op);
    // Takes all the remaining bytes as the name. It is bounded by kMaxName, and a NUL is refused
    // because code that uses c_str() would see a shorter name than the one sent.
    auto text = [&](std::string& out) {
        const auto rest = r.rest();
        if (rest.size() > kMaxName) return fail(why, "name too long");
        for (std::uint8_t c : rest) {
            if (c == 0) return fail(why, "name with a NUL");
        }
        out.assign(rest.begin(), rest.end());
        return true;
    };
    switch (q.op) {
        case Op::Open:
            if (!r.be32(q.access)) return fail(why, "open without access"), std::nullopt;
            // Only bits 1 (read) and 2 (write) may be set. An access of 0 passes here, but 4 does
            // not.
            if (q.access & ~3u) return fail(why, "unknown access bits"), std::nullopt;
            if (!text(q.name) || q.name.empty())
                return fail(why, "open without a name"), std::nullopt;
            return q;
        case Op::List:
            if (!text(q.name) || q.name.empty())
                return fail(why, "list without a class"), std::nullopt;
            return q;
        case Op::Ioctl: {
            if (!r.be32(q.code) || !r.be32(q.length))
                return fail(why, "ioctl too short"), std::nullopt;
            const auto in = r.rest();
            // Input and output are limited separately. The largest input makes a body of 13 +
            // 1048576 bytes, which still fits into kMaxBody.
            if (q.length > kMaxTransfer || in.size() > kMaxTransfer)
                return fail(why, "ioctl too large"), std::nullopt;
            q.data.assign(in.begin(), in.end());
            return q;
        }
        case Op::Read:
            // A read body is exactly 17 bytes: op, id, length and offset. Trailing bytes make it
            // malformed.
            if (!r.be32(q.length) || !r.be64(q.offset) || !r.rest().empty())
                return fail(why, "read malformed"), std::nullopt;
            if (q.length > kMaxTransfer) return fail(why, "read too large"), std::nullopt;
            return q;
        case Op::Write: {
            if (!r.be64(q.offset)) return fail(why, "write too short"), std::nullopt;
            const auto data = r.rest();
            if (data.size() > kMaxTransfer) return fail(why, "write too large"), std::nullopt;
            q.data.assign(data.begin(), data.end());
            return q;
        }
        case Op::Cancel:
            if (!r.rest().empty()) return fail(why, "cancel with data"), std::nullopt;
            return q;
        case Op::Rescan:
            if (!r.rest().empty()) return fail(why, "rescan with data"), std::nullopt;
            return q;
    }
    return fail(why, "unknown operation"), std::nullopt;
}

std::optional<Reply> parseReply(std::span<const std::uint8_t> body) {
    if (body.size() > kMaxBody) return std::nullopt;
    Reader r(body);
    std::uint8_t op = 0;
    std::uint32_t status = 0;
    Reply p;
    // The fixed part is 17 bytes; a reply without data ends right there and gives an empty vector.
    if (!r.u8(op) || !r.be32(p.id) || !r.be32(status) || !r.be64(p.information))
        return std::nullopt;
    if (op < 1 || op > 7) return std::nullopt;
    p.op = static_cast<Op>(op);
    // Back to signed, so that error codes such as 0xC00000B5 are negative and a test for status >=
    // 0 tells success.
    p.status = static_cast<std::int32_t>(status);
    const auto rest = r.rest();
    p.data.assign(rest.begin(), rest.end());
    return p;
}

std::vector<std::uint8_t> encodeRequest(const Request& q) {
    std::vector<std::uint8_t> b;
    b.push_back(static_cast<std::uint8_t>(q.op));
    put32(b, q.id);
    switch (q.op) {
        case Op::Open:
            put32(b, q.access);
            b.insert(b.end(), q.name.begin(), q.name.end());
            break;
        case Op::List:
            b.insert(b.end(), q.name.begin(), q.name.end());
            break;
        case Op::Ioctl:
            put32(b, q.code);
            put32(b, q.length);
            b.insert(b.end(), q.data.begin(), q.data.end());
            break;
        case Op::Read:
            put32(b, q.length);
            put64(b, q.offset);
            break;
        case Op::Write:
            put64(b, q.offset);
            b.insert(b.end(), q.data.begin(), q.data.end());
            break;
        case Op::Cancel:
        case Op::Rescan:
            break;
    }
    return framed(std::move(b));
}

std::vector<std::uint8_t> encodeReply(const Reply& p) {
    std::vector<std::uint8_t> b;
    b.push_back(static_cast<std::uint8_t>(p.op));
    put32(b, p.id);
    put32(b, static_cast<std::uint32_t>(p.status));
    put64(b, p.information);
    b.insert(b.end(), p.data.begin(), p.data.end());
    return framed(std::move(b));
}

std::string defaultSocketDir() {
    // secure_getenv gives null in privileged processes. An empty or relative value is passed over
    // too, since only a path starting with '/' is taken.
    if (const char* d = secure_getenv("ZV_DRVHOST_DIR"); d && *d == '/') return d;
    return "/run/zorva/drvhost";
}

std::string socketPath(const std::string& dir) { return dir + "/drvhost.sock"; }

}  // namespace zv::drvhost
