// What the bridge takes from the driver host and from reader.conf, for any bytes: a reply body
// is accepted only when it answers the request (op and id) with at most the room asked for; a
// transmit answer behind an accepted header lies inside the reply; a DEVICENAME that parses has
// a socket path, a link and a bounded time-out; a control code is never a refused standard one.
// Layout: byte 0 the op asked (1 or 3), byte 1 the room asked for, then the reply body; the
// same bytes are read as a DEVICENAME and their first four as a control code.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "host_wire.h"

namespace b = zv::pcscbridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t op = (data[0] & 1) ? b::kOpIoctl : b::kOpOpen;
    const std::uint32_t room = data[1];
    const std::span<const std::uint8_t> body(data + 2, size - 2);
    std::uint32_t id = 0;
    if (body.size() >= 5) id = b::be32(body.data() + 1);
    if (const auto a = b::parseAnswer(body, op, id, room)) {
        ZV_FUZZ_CHECK(a->data.size() <= room);
        ZV_FUZZ_CHECK(body[0] == op);
        if (const auto answer = b::transmitAnswer(a->data)) {
            ZV_FUZZ_CHECK(answer->size() + b::kIoHeader <= a->data.size());
            ZV_FUZZ_CHECK(answer->data() + answer->size() == a->data.data() + a->data.size());
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto d = b::parseDeviceName(text)) {
        ZV_FUZZ_CHECK(!d->socket.empty() && d->socket.front() == '/' && !d->link.empty());
        ZV_FUZZ_CHECK(d->link.find(':') == std::string::npos);
        ZV_FUZZ_CHECK(d->timeoutMs >= 1 && d->timeoutMs <= 600000);
    }
    if (size >= 4) {
        if (const auto code = b::readerControlCode(b::be32(data))) {
            ZV_FUZZ_CHECK(*code != b::kIoctlPower && *code != b::kIoctlTransmit &&
                          *code != b::kIoctlSetProtocol && *code != b::kIoctlGetState &&
                          *code != b::kIoctlGetAttribute);
        }
    }
    return 0;
}
