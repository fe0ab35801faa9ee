/*
 * Builds the request frames for the host, checks its replies, and translates device names and
 * control codes between pcscd and the reader. A request starts in frame(), and its builder then
 * appends the payload. A reply body goes through parseAnswer first; splitLinks and transmitAnswer
 * work on data of the kind it returns. The host's own fields are big-endian, the reader's fields
 * inside a payload little-endian. No state is kept between calls, and refused input comes back as
 * an empty optional.
 */
#include "host_wire.h"

#include <algorithm>
#include <charconv>

namespace zv::pcscbridge {
namespace {

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Writes only the head; extra is the number of payload bytes the caller must then append, exactly,
// or the length prefix is wrong and the stream falls out of step. The prefix counts op and id but
// not itself, so a cancel, with extra 0, announces 5.
std::vector<std::uint8_t> frame(std::uint8_t op, std::uint32_t id, std::size_t extra) {
    std::vector<std::uint8_t> f;
    f.reserve(4 + 5 + extra);
    putBe32(f, static_cast<std::uint32_t>(5 + extra));
    f.push_back(op);
    putBe32(f, id);
    return f;
}

// The reader's standard requests, by function number; pcscd drives these itself.
constexpr std::uint32_t kStandardFunctions[] = {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15, 16};
constexpr std::uint32_t kPcscCtlBase = 0x42000000;
constexpr std::uint32_t kMaxFunction = 0xFFF;  // what the reader's code has room for

}  // namespace

std::uint32_t be32(const std::uint8_t* p) {
    // Widened before shifting: a plain byte promotes to signed int, where a value of 0x80 or more
    // shifted by 24 reaches the sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::vector<std::uint8_t> openFrame(std::uint32_t id, std::string_view link) {
    auto f = frame(kOpOpen, id, 4 + link.size());
    putBe32(f, 3);  // read and write
    f.insert(f.end(), link.begin(), link.end());
    return f;
}

std::vector<std::uint8_t> ioctlFrame(std::uint32_t id, std::uint32_t code,
                                     std::span<const std::uint8_t> input,
                                     std::uint32_t outputLength) {
    auto f = frame(kOpIoctl, id, 8 + input.size());
    putBe32(f, code);
    putBe32(f, outputLength);
    f.insert(f.end(), input.begin(), input.end());
    return f;
}

std::vector<std::uint8_t> cancelFrame(std::uint32_t id) { return frame(kOpCancel, id, 0); }

std::vector<std::uint8_t> listReadersFrame(std::uint32_t id) {
    constexpr std::string_view kReaderClass = "{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
    auto f = frame(kOpList, id, kReaderClass.size());
    f.insert(f.end(), kReaderClass.begin(), kReaderClass.end());
    return f;
}

std::vector<std::string> splitLinks(std::span<const std::uint8_t> data) {
    std::vector<std::string> links;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Only a NUL completes a link, so bytes after the last NUL are dropped.
        if (data[i] != 0) continue;
        const std::size_t n = i - start;
        if (n > 0 && n <= kMaxLink) links.emplace_back(data.begin() + start, data.begin() + i);
        start = i + 1;
    }
    return links;
}

std::optional<HostAnswer> parseAnswer(std::span<const std::uint8_t> body, std::uint8_t op,
                                      std::uint32_t id, std::uint32_t maxData) {
    // Must come first: the reads at offsets 1 and 5 below rely on the 17 head bytes being there.
    if (body.size() < kReplyHead || body.size() > kMaxBody) return std::nullopt;
    if (body[0] != op || be32(body.data() + 1) != id) return std::nullopt;
    const auto data = body.subspan(kReplyHead);
    if (data.size() > maxData) return std::nullopt;
    HostAnswer a;
    a.status = static_cast<std::int32_t>(be32(body.data() + 5));
    a.data.assign(data.begin(), data.end());
    return a;
}

std::optional<DeviceName> parseDeviceName(std::string_view text) {
    DeviceName d;
    // reader.conf quotes a link's '\\', '?' and '#', and pcscd hands the quotes on.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    // Splits from the right because the socket path may hold ':'. For "/run/h:x:dev:5000", last is
    // the colon before 5000 and before the one ahead of dev, giving socket "/run/h:x", link "dev"
    // and 5000 ms.
    auto last = text.rfind(':');
    if (last == std::string_view::npos) return std::nullopt;
    const auto tail = text.substr(last + 1);
    const auto before = last > 0 ? text.rfind(':', last - 1) : std::string_view::npos;
    int ms = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), ms);
    // The tail is a timeout only if it is wholly a number and another colon precedes it; in
    // "/run/h:123" the 123 is the link.
    if (before != std::string_view::npos && !tail.empty() && ec == std::errc() &&
        end == tail.data() + tail.size()) {
        // An out-of-range number refuses the whole name; it is not retried as a link.
        if (ms < 1 || ms > 600000) return std::nullopt;
        d.timeoutMs = ms;
        text = text.substr(0, last);
        last = before;
    }
    d.socket = std::string(text.substr(0, last));
    d.link = std::string(text.substr(last + 1));
    if (d.socket.empty() || d.link.empty() || d.socket.front() != '/') return std::nullopt;
    if (d.link.size() > kMaxLink || d.link.find('\0') != std::string::npos ||
        d.socket.find('\0') != std::string::npos)
        return std::nullopt;
    return d;
}

std::optional<std::uint32_t> readerControlCode(std::uint32_t pcscCode) {
    std::uint32_t code = pcscCode;
    if ((pcscCode & 0xFF000000u) == kPcscCtlBase) {
        const std::uint32_t n = pcscCode - kPcscCtlBase;
        // A larger number would spill out of bits 2 to 13 when shifted into the reader's code.
        if (n > kMaxFunction) return std::nullopt;
        code = smartcardCode(n);
    }
    // Compared after translation, so both numberings are caught: 0x42000001 and 0x00310004 are
    // each refused, while 0x42000D48 passes as 0x00313520.
    for (std::uint32_t f : kStandardFunctions) {
        if (code == smartcardCode(f)) return std::nullopt;
    }
    return code;
}

std::vector<std::uint8_t> transmitRequest(std::uint32_t protocol,
                                          std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> r;
    r.reserve(kIoHeader + command.size());
    putLe32(r, protocol);
    // The second word is the header's own size, not the command's: a 5-byte command makes a
    // 13-byte request that still says 8.
    putLe32(r, kIoHeader);
    r.insert(r.end(), command.begin(), command.end());
    return r;
}

std::optional<std::span<const std::uint8_t>> transmitAnswer(std::span<const std::uint8_t> reply) {
    if (reply.size() < kIoHeader) return std::nullopt;
    const std::uint32_t header = le32(reply.data() + 4);
    if (header < kIoHeader || header > reply.size()) return std::nullopt;
    // The span points into reply, which must outlive it. A header as long as the reply gives an
    // empty answer, not a refusal.
    return reply.subspan(header);
}

}  // namespace zv::pcscbridge
