// The bridge's own reading of the driver host's replies and of its reader.conf names.
#include "host_wire.h"

#include <gtest/gtest.h>

#include "zv/drvhost/protocol.h"

namespace {

namespace b = zv::pcscbridge;
using Bytes = std::vector<std::uint8_t>;

// A reply as parseAnswer gets it: encoded by the host's own code, without the 4-byte length in
// front.
Bytes body(std::uint8_t op, std::uint32_t id, std::int32_t status, Bytes data) {
    zv::drvhost::Reply r;
    r.op = static_cast<zv::drvhost::Op>(op);
    r.id = id;
    r.status = status;
    // Must come before the move below, which may leave data empty.
    r.information = data.size();
    r.data = std::move(data);
    auto f = zv::drvhost::encodeReply(r);
    return Bytes(f.begin() + 4, f.end());
}

// Frames built by the bridge are read back with the host's own parser, so the two sides cannot
// drift apart unnoticed. The leading 4 bytes hold the big-endian length of the rest, without
// themselves; parseRequest wants them cut off.
TEST(HostWire, RequestsAreTheHostsFrames) {
    const Bytes in = {1, 2, 3};
    auto f = b::ioctlFrame(7, 0x00310014, in, 40);
    auto q = zv::drvhost::parseRequest(std::span(f).subspan(4));
    ASSERT_TRUE(q);
    EXPECT_EQ(b::be32(f.data()), f.size() - 4);
    EXPECT_EQ(q->op, zv::drvhost::Op::Ioctl);
    EXPECT_EQ(q->id, 7u);
    EXPECT_EQ(q->code, 0x00310014u);
    EXPECT_EQ(q->length, 40u);
    EXPECT_EQ(q->data, in);
    f = b::openFrame(8, "\\\\?\\USB#X#{50dd}");
    q = zv::drvhost::parseRequest(std::span(f).subspan(4));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->access, 3u);
    EXPECT_EQ(q->name, "\\\\?\\USB#X#{50dd}");
    f = b::cancelFrame(9);
    q = zv::drvhost::parseRequest(std::span(f).subspan(4));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->op, zv::drvhost::Op::Cancel);
    EXPECT_EQ(q->id, 9u);
}

// Each body is read as the answer to operation 3, request 5, with room for 8 bytes. Exactly 8
// bytes pass and 9 do not. A failure status is still a valid answer: only a wrong shape, id or
// operation is refused.
TEST(HostWire, RepliesAreCheckedBeforeUse) {
    struct Case {
        const char* what;
        Bytes body;
        bool taken;
    };
    // With no data behind it, the byte removed belongs to the reply head itself.
    Bytes shortBody = body(3, 5, 0, {});
    shortBody.pop_back();
    const Case cases[] = {
        {"the answer", body(3, 5, 0, {1, 2, 3, 4}), true},
        {"an error without data", body(3, 5, static_cast<std::int32_t>(0xC0000178), {}), true},
        {"all that was asked for", body(3, 5, 0, Bytes(8, 0xAA)), true},
        {"more than was asked for", body(3, 5, 0, Bytes(9, 0xAA)), false},
        {"another request's", body(3, 6, 0, {}), false},
        {"another operation's", body(1, 5, 0, {}), false},
        {"shorter than a reply head", shortBody, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b::parseAnswer(c.body, 3, 5, 8).has_value(), c.taken) << c.what;
    }
    // A status other than 0 is handed on unchanged, together with its data.
    const auto a = b::parseAnswer(body(3, 5, 0x103, {9, 8}), 3, 5, 8);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 0x103);
    EXPECT_EQ(a->data, (Bytes{9, 8}));
}

// A name is socket, link and an optional time-out in milliseconds, 10000 if left out. The socket
// must be an absolute path and may contain a colon itself. A number right after the socket is the
// link, as in the 1234 row, and not a time-out. Quotes around the whole are dropped, but an
// opening one without its partner is refused, as are time-outs of 0 and 600001.
TEST(HostWire, DeviceNames) {
    struct Case {
        const char* text;
        bool ok;
        const char* socket;
        const char* link;
        int ms;
    };
    const Case cases[] = {
        {"/run/zorva/drvhost/drvhost.sock:\\\\?\\USB#VID_E7A2&PID_0100#1#{50dd}", true,
         "/run/zorva/drvhost/drvhost.sock", "\\\\?\\USB#VID_E7A2&PID_0100#1#{50dd}", 10000},
        {"/tmp/h.sock:USBVEDA0:2500", true, "/tmp/h.sock", "USBVEDA0", 2500},
        {"\"/tmp/h.sock:\\\\?\\USB#1#{50dd}:2500\"", true, "/tmp/h.sock", "\\\\?\\USB#1#{50dd}",
         2500},
        {"\"/tmp/h.sock:USBVEDA0", false, "", "", 0},
        {"/tmp/a:b/h.sock:USBVEDA0", true, "/tmp/a:b/h.sock", "USBVEDA0", 10000},
        {"/tmp/h.sock:1234", true, "/tmp/h.sock", "1234", 10000},
        {"/tmp/h.sock:USBVEDA0:0", false, "", "", 0},
        {"/tmp/h.sock:USBVEDA0:600001", false, "", "", 0},
        {"/tmp/h.sock:", false, "", "", 0},
        {":USBVEDA0", false, "", "", 0},
        {"relative.sock:USBVEDA0", false, "", "", 0},
        {"/tmp/h.sock", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const Case& c : cases) {
        const auto d = b::parseDeviceName(c.text);
        ASSERT_EQ(d.has_value(), c.ok) << c.text;
        // A refused name has no parts to compare; the empty fields in its row are fillers.
        if (!d) continue;
        EXPECT_EQ(d->socket, c.socket) << c.text;
        EXPECT_EQ(d->link, c.link) << c.text;
        EXPECT_EQ(d->timeoutMs, c.ms) << c.text;
    }
}

// A code 0x42000000 + n becomes 0x00310000 + 4n: 55 is 0x37, times 4 is 0xDC, giving 0x003100DC.
// The function number has 12 bits, so 0x1000 does not fit. Functions the bridge must keep to
// itself are refused in both spellings, as 0x42000000 + 1 and 0x00310004 show.
TEST(HostWire, ControlCodes) {
    struct Case {
        std::uint32_t pcsc;
        std::optional<std::uint32_t> reader;
    };
    const Case cases[] = {
        {0x42000000 + 3400, 0x00313520},  // the feature request
        {0x42000000 + 55, 0x003100DC},    // a vendor function by pcsc-lite's numbering
        {0x003100DC, 0x003100DC},         // a code from a feature list, as it stands
        {0x00229999, 0x00229999},         // not the reader's at all: the reader decides
        {0x42000000 + 1, std::nullopt},   // would power the card
        {0x00310004, std::nullopt},
        {0x42000000 + 5, std::nullopt},   // transmit
        {0x42000000 + 10, std::nullopt},  // is-present: a tracking request inside a control
        {0x42000000 + 12, std::nullopt},
        {0x42000000 + 14, std::nullopt},
        {0x42000000 + 0x1000, std::nullopt},  // no room in the reader's code
        {0x42000000 + 8, 0x00310020},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b::readerControlCode(c.pcsc), c.reader) << std::hex << c.pcsc;
    }
}

// The header is two little-endian 32-bit numbers: the protocol (2 for T=1) and the header's own
// length, 8. The APDU follows directly.
TEST(HostWire, TransmitHeader) {
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02};
    EXPECT_EQ(b::transmitRequest(b::kProtocolT1, apdu),
              (Bytes{2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x02}));
    struct Case {
        Bytes reply;
        std::optional<Bytes> answer;
    };
    // The length in the reply says where the data starts: with 10, the extra bytes 1 and 2 are
    // skipped. A header alone is an empty answer, not a failure. Refused are a reply of 7 bytes, a
    // length of 11 in a reply of 10, a length of 4 that is less than the header, and 0x80000000,
    // which would turn negative in a signed 32-bit number.
    const Case cases[] = {
        {{2, 0, 0, 0, 8, 0, 0, 0, 0x90, 0x00}, Bytes{0x90, 0x00}},
        {{2, 0, 0, 0, 8, 0, 0, 0}, Bytes{}},
        {{2, 0, 0, 0, 10, 0, 0, 0, 1, 2, 0x90, 0x00}, Bytes{0x90, 0x00}},
        {{2, 0, 0, 0, 8, 0, 0}, std::nullopt},
        {{2, 0, 0, 0, 11, 0, 0, 0, 0x90, 0x00}, std::nullopt},
        {{2, 0, 0, 0, 4, 0, 0, 0, 0x90, 0x00}, std::nullopt},
        {{2, 0, 0, 0, 0, 0, 0, 0x80, 0x90, 0x00}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto a = b::transmitAnswer(c.reply);
        ASSERT_EQ(a.has_value(), c.answer.has_value());
        if (a) {
            EXPECT_EQ(Bytes(a->begin(), a->end()), *c.answer);
        }
    }
}

}  // namespace
