/*
 * Checks the wire format spoken with the driver host, and the translation of NTSTATUS values into
 * Windows error numbers. An encoded frame is a four-byte big-endian length followed by the body;
 * the parsers take the body alone, so the tests cut the prefix off first. Valid messages must come
 * back field for field, and a table of broken bodies must be refused. Random edits of valid bodies
 * must be either refused or parsed into something that encodes to the same bytes.
 */
#include "zv/drvhost/protocol.h"

#include <gtest/gtest.h>

#include <random>

#include "zv/drvhost/client.h"

namespace {

using namespace zv::drvhost;

// The frame must hold at least its four prefix bytes; with fewer, begin() + 4 would lie past the
// end.
std::vector<std::uint8_t> bodyOf(const std::vector<std::uint8_t>& frame) {
    return std::vector<std::uint8_t>(frame.begin() + 4, frame.end());
}

TEST(DrvhostProtocol, RequestsSurviveTheRoundTrip) {
    std::vector<Request> requests(7);
    requests[0] = Request{Op::Open, 1, 3, "USBVEDA0", 0, 0, 0, {}};
    requests[1] = Request{Op::List, 2, 0, "{6A1D3C52-9B0E-4F57-A2C4-3B7E0D5F1A90}", 0, 0, 0, {}};
    requests[2] = Request{Op::Ioctl, 3, 0, "", 0x00222000, 8, 0, {1, 2, 3}};
    // The offset is 2^32, which needs more than 32 bits: a field cut to 32 bits would come back as
    // 0.
    requests[3] = Request{Op::Read, 4, 0, "", 0, 16, 0x100000000ull, {}};
    requests[4] = Request{Op::Write, 5, 0, "", 0, 0, 7, {9, 9}};
    requests[5] = Request{Op::Cancel, 3, 0, "", 0, 0, 0, {}};
    requests[6] = Request{Op::Rescan, 6, 0, "", 0, 0, 0, {}};
    for (const Request& r : requests) {
        const auto frame = encodeRequest(r);
        // The prefix counts the body without itself, so a frame of 20 bytes must announce 16.
        ASSERT_EQ(frame.size() - 4, (frame[0] << 24 | frame[1] << 16 | frame[2] << 8 | frame[3]));
        auto back = parseRequest(bodyOf(frame));
        ASSERT_TRUE(back) << static_cast<int>(r.op);
        EXPECT_EQ(back->op, r.op);
        EXPECT_EQ(back->id, r.id);
        EXPECT_EQ(back->access, r.access);
        EXPECT_EQ(back->name, r.name);
        EXPECT_EQ(back->code, r.code);
        EXPECT_EQ(back->length, r.length);
        EXPECT_EQ(back->offset, r.offset);
        EXPECT_EQ(back->data, r.data);
    }
}

TEST(DrvhostProtocol, MalformedRequestsAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
    };
    // A body starts with one operation byte and a four-byte id, followed by the operation's own
    // fields. "no id", for example, stops after three bytes, where five are needed.
    const Case cases[] = {
        {"empty", {}},
        {"no id", {3, 0, 0}},
        {"unknown operation", {9, 0, 0, 0, 1}},
        {"open without a name", {1, 0, 0, 0, 1, 0, 0, 0, 3}},
        {"open with unknown access bits", {1, 0, 0, 0, 1, 0, 0, 0, 8, 'A'}},
        {"open with a NUL in the name", {1, 0, 0, 0, 1, 0, 0, 0, 3, 'A', 0, 'B'}},
        {"ioctl without its lengths", {3, 0, 0, 0, 1, 0, 0x22, 0, 0}},
        {"ioctl asking for too much", {3, 0, 0, 0, 1, 0, 0x22, 0, 0, 0x7F, 0, 0, 0}},
        {"read with trailing bytes", {4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
        {"cancel with data", {6, 0, 0, 0, 1, 0}},
        {"rescan with data", {7, 0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) EXPECT_FALSE(parseRequest(c.body)) << c.name;
    // One byte over the limit, to test the boundary itself.
    std::vector<std::uint8_t> huge(kMaxBody + 1, 5);
    EXPECT_FALSE(parseRequest(huge));
}

TEST(DrvhostProtocol, RepliesSurviveTheRoundTrip) {
    // The status has its top bit set and is negative as a signed number, so the sign must survive
    // too.
    Reply r{Op::Ioctl, 7, static_cast<std::int32_t>(0xC0000120), 5, {1, 2}};
    auto back = parseReply(bodyOf(encodeReply(r)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, r.status);
    EXPECT_EQ(back->information, 5u);
    EXPECT_EQ(back->data, r.data);
    EXPECT_FALSE(parseReply(std::vector<std::uint8_t>{3, 0, 0}));
}

TEST(DrvhostProtocol, StatusesBecomeTheWindowsErrorsOfDeviceIoControl) {
    struct Case {
        std::uint32_t status;
        std::uint32_t error;
    };
    // Success and pending both give 0, while the warning 0x80000005 counts as an error. The last
    // row shows the fallback, 317, for a status without a mapping of its own.
    for (const Case& c :
         {Case{0, 0}, Case{0x103, 0}, Case{0x80000005, 234}, Case{0xC0000010, 1},
          Case{0xC0000023, 122}, Case{0xC0000022, 5}, Case{0xC0000120, 995}, Case{0xC00000BB, 50},
          Case{0xC00000B5, 121}, Case{0xC0000034, 2}, Case{0xC0001234, 317}}) {
        EXPECT_EQ(win32FromNtStatus(static_cast<std::int32_t>(c.status)), c.error)
            << std::hex << c.status;
    }
}

}  // namespace

namespace {

// Mutated frames never crash the parser; what it accepts encodes back to the same body.
TEST(DrvhostProtocol, MutatedBodiesAreParsedOrRefusedSafely) {
    // A fixed seed gives the same edits on every run, so a failure can be repeated.
    std::mt19937 random(17);
    const zv::drvhost::Request seeds[] = {
        {zv::drvhost::Op::Open, 1, 3, "USBVEDA0", 0, 0, 0, {}},
        {zv::drvhost::Op::Ioctl, 3, 0, "", 0x00222000, 8, 0, {1, 2, 3}},
        {zv::drvhost::Op::Write, 5, 0, "", 0, 0, 7, {9, 9}},
    };
    for (int i = 0; i < 3000; ++i) {
        auto frame = zv::drvhost::encodeRequest(seeds[i % 3]);
        std::vector<std::uint8_t> body(frame.begin() + 4, frame.end());
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 3) {
                case 0:
                    // An earlier edit may have emptied the body, and a remainder by zero is
                    // undefined.
                    if (!body.empty())
                        body[random() % body.size()] = static_cast<std::uint8_t>(random());
                    break;
                case 1:
                    // The remainder is below the current size, so this edit shortens: 10 bytes
                    // become 0 to 9.
                    if (!body.empty()) body.resize(random() % body.size());
                    break;
                default:
                    body.push_back(static_cast<std::uint8_t>(random()));
                    break;
            }
        }
        // A refusal passes. An accepted body must have just one encoding, so a byte that the
        // parser ignored would show up here as a difference.
        if (auto parsed = zv::drvhost::parseRequest(body)) {
            const auto again = zv::drvhost::encodeRequest(*parsed);
            EXPECT_EQ(std::vector<std::uint8_t>(again.begin() + 4, again.end()), body);
        }
    }
}

}  // namespace
