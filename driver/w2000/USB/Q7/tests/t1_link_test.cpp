// The second family's block link against a scripted terminal: block layout, chaining both
// ways, the terminal's S-blocks, error recovery and its limits, resynchronisation and the IFS
// exchange.
#include <gtest/gtest.h>

#include <string>

#include "T1Link.h"
#include "t1_port_fixture.h"

namespace {

using namespace zvdrv::q7;
using zvq7test::Block;
using zvq7test::Bytes;
using zvq7test::ScriptPort;
using zvq7test::Step;

// Node address bytes of the blocks: the high half is the destination, the low half the sender,
// with 0 the card, 1 the terminal and 2 the host. An answer therefore has the halves of its
// request swapped, 12 against 21.
constexpr UCHAR kToTerminal = 0x12;
constexpr UCHAR kToCard = 0x02;
constexpr UCHAR kFromTerminal = 0x21;
constexpr UCHAR kFromCard = 0x20;

// Steps of 3 modulo 256 repeat only after 256 bytes, so a chunk that is shifted, lost or sent
// twice shows up in a comparison.
Bytes Range(std::size_t n, UCHAR seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(seed + i * 3);
    return b;
}

// One link wired to its own scripted port. Each step pairs the bytes the host must write with the
// bytes that come back; an empty answer stands for silence. A write that differs from the script
// is seen in port.mismatches, which is why the tests check it beside the status.
struct Link {
    ScriptPort port;
    T1_LINK link{};
    explicit Link(std::vector<Step> script, ULONG state = kLinkReady, ULONG ifsc = 254) {
        // The initialisation comes first, so that the state and Ifsc a test asks for replace the
        // values it sets.
        InitT1Link(&link, &ScriptPort::kOps, &port);
        link.LinkState = state;
        link.Ifsc = ifsc;
        port.script = std::move(script);
    }
    struct Result {
        NTSTATUS status;
        Bytes reply;
        UCHAR dad, sad;
    };
    // The length goes in as the buffer's capacity and comes back as the answer's length, to which
    // the reply is cut. The two addresses also go both ways: afterwards they hold the destination
    // and the sender of the answer.
    Result Exchange(UCHAR dad, const Bytes& apdu, ULONG capacity = 512) {
        Bytes reply(capacity);
        ULONG n = capacity;
        UCHAR d = dad, s = kAddrHost;
        const NTSTATUS st = T1Transceive(&link, &d, &s, apdu.data(),
                                         static_cast<ULONG>(apdu.size()), reply.data(), &n);
        reply.resize(n);
        return {st, reply, d, s};
    }
};

TEST(T1Link, AStatusCommandToTheTerminalIsOneIBlockWithItsEdc) {
    const Bytes status = {0x20, 0x13, 0x00, 0x80, 0x00};
    // The last byte is the XOR of all bytes before it: 12^00^05^20^13^00^80^00 = A4. The literal
    // bytes check the Block helper itself, on which the other scripts rest.
    EXPECT_EQ(Block(kToTerminal, 0x00, status),
              (Bytes{0x12, 0x00, 0x05, 0x20, 0x13, 0x00, 0x80, 0x00, 0xA4}));
    Link l({{Block(kToTerminal, 0x00, status),
             Block(kFromTerminal, 0x00, {0x80, 0x01, 0x05, 0x90, 0x00})}});
    const auto r = l.Exchange(kAddrTerminal, status);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, (Bytes{0x80, 0x01, 0x05, 0x90, 0x00}));
    EXPECT_EQ(r.dad, kAddrHost);
    EXPECT_EQ(r.sad, kAddrTerminal) << "the answer names its sender";
    EXPECT_EQ(l.port.mismatches, 0u);
    EXPECT_EQ(l.link.Sequence, kSeqSend | kSeqReceive) << "both sequence numbers moved on";
    EXPECT_EQ(l.port.readEnables, 0) << "read-enable is reset after each block";
    EXPECT_EQ(l.port.constants.back(), kT1BlockTimeout);
}

// PCB bit 20 says more follows and bit 40 is the send number. The card's 90 is an R-block asking
// for number 1, which releases the second chunk.
TEST(T1Link, ALongApduGoesOutAsChainedBlocksOfIfscBytes) {
    const Bytes apdu = Range(300, 1);
    const Bytes first(apdu.begin(), apdu.begin() + 254);
    const Bytes second(apdu.begin() + 254, apdu.end());
    Link l({{Block(kToCard, 0x20, first), Block(kFromCard, 0x90)},
            {Block(kToCard, 0x40, second), Block(kFromCard, 0x00, {0x90, 0x00})}});
    const auto r = l.Exchange(kAddrCard, apdu);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, (Bytes{0x90, 0x00}));
    EXPECT_EQ(l.port.mismatches, 0u);
    ASSERT_EQ(l.port.written.size(), 2u);
    // Three header bytes, the data and one EDC byte: 3 + 254 + 1 = 258, then 3 + 46 + 1 = 50 for
    // the rest of the 300 bytes.
    EXPECT_EQ(l.port.written[0].size(), 258u);
    EXPECT_EQ(l.port.written[1].size(), 50u);
}

// The first part carries number 0 with the more bit, so the host asks for number 1 with R-block
// 90, and the second part arrives as 40. The host's acknowledgement carries no data.
TEST(T1Link, AChainedAnswerIsAcknowledgedAndJoined) {
    const Bytes part1 = Range(200, 9), part2 = Range(100, 77);
    Bytes whole = part1;
    whole.insert(whole.end(), part2.begin(), part2.end());
    Link l({{Block(kToCard, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x00}), Block(kFromCard, 0x20, part1)},
            {Block(kToCard, 0x90), Block(kFromCard, 0x40, part2)}});
    const auto r = l.Exchange(kAddrCard, {0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, whole);
    EXPECT_EQ(l.port.mismatches, 0u);
}

TEST(T1Link, TheTerminalsRequestsAreAnsweredAndTheExchangeGoesOn) {
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    const Bytes answer = {0x11, 0x22, 0x90, 0x00};
    // A waiting-time extension of 3 stretches the next wait to three block time-outs.
    Link wtx({{Block(kToCard, 0x00, apdu), Block(kFromCard, 0xC3, {0x03})},
              {Bytes{0x02, 0xE3, 0x01, 0x03, 0xE3}, Block(kFromCard, 0x00, answer)}});
    auto r = wtx.Exchange(kAddrCard, apdu);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, answer);
    EXPECT_EQ(wtx.port.mismatches, 0u);
    // Three times the block time-out of 5000. The longer wait has to be set before the receive
    // that follows the response.
    EXPECT_EQ(wtx.port.constants.back(), 15000u);

    // The terminal's IFS request sets what the host sends from then on.
    Link ifs({{Block(kToCard, 0x00, apdu), Block(kFromCard, 0xC1, {0x10})},
              {Block(kToCard, 0xE1, {0x10}), Block(kFromCard, 0x00, answer)}});
    r = ifs.Exchange(kAddrCard, apdu);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The exchange starts with Ifsc 254; the request lowers it to 16, and the response E1 repeats
    // the value. The five-byte command is not sent again.
    EXPECT_EQ(ifs.link.Ifsc, 0x10u);
    EXPECT_EQ(ifs.port.mismatches, 0u);

    // An abort after the whole command went restarts the answer.
    Link abort({{Block(kToCard, 0x00, apdu), Block(kFromCard, 0x20, {0x55, 0x66})},
                {Block(kToCard, 0x90), Block(kFromCard, 0xC2)},
                {Block(kToCard, 0xE2), Block(kFromCard, 0x40, answer)}});
    // The abort does not reset the numbering: the part with number 0 was already accepted, so the
    // new answer comes as number 1 (PCB 40). Bytes 55 66 must leave the buffer, or they would
    // stand in front of it.
    r = abort.Exchange(kAddrCard, apdu);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, answer) << "the aborted part of the answer is dropped";
    EXPECT_EQ(abort.port.mismatches, 0u);
}

// The 40 bytes go as 32 + 8. After the abort is confirmed with E2, the card's R-block 90 asks for
// the second chunk, but the chain it belonged to is gone. The exchange ends with its own status,
// and the last 8 bytes are not sent.
TEST(T1Link, AnAbortWhileTheHostChainsEndsTheExchangeAtTheNextRequestForData) {
    const Bytes apdu = Range(40, 5);
    Link l({{Block(kToCard, 0x20, Bytes(apdu.begin(), apdu.begin() + 32)), Block(kFromCard, 0xC2)},
            {Block(kToCard, 0xE2), Block(kFromCard, 0x90)}},
           kLinkReady, 32);
    const auto r = l.Exchange(kAddrCard, apdu);
    EXPECT_EQ(r.status, kStatusChainAborted);
    EXPECT_EQ(l.port.mismatches, 0u);
    EXPECT_TRUE(r.reply.empty());
}

// The host sends the abort request C2 itself and reports the small buffer only once the card has
// confirmed with E2. Without that confirmation the link's condition matters more, so the caller
// gets the link error instead.
TEST(T1Link, AnAnswerLongerThanTheCallersBufferIsAbortedAndReportedTooSmall) {
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x00};
    Link ok({{Block(kToCard, 0x00, apdu), Block(kFromCard, 0x00, Range(20, 0))},
             {Block(kToCard, 0xC2), Block(kFromCard, 0xE2)}});
    auto r = ok.Exchange(kAddrCard, apdu, 10);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ok.port.mismatches, 0u);
    EXPECT_LE(r.reply.size(), 10u);

    // Silence after the abort request makes the link mute, and the time-out hides the fact that
    // the buffer was too small.
    Link silent({{Block(kToCard, 0x00, apdu), Block(kFromCard, 0x00, Range(20, 0))},
                 {Block(kToCard, 0xC2), {}}});
    r = silent.Exchange(kAddrCard, apdu, 10);
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(silent.link.LinkState, kLinkMute);

    // An R-block is no answer to an abort request. The request goes out three times in all before
    // the link is put in the error state.
    const Bytes junk = Block(kFromCard, 0x90);
    Link refused({{Block(kToCard, 0x00, apdu), Block(kFromCard, 0x00, Range(20, 0))},
                  {Block(kToCard, 0xC2), junk},
                  {Block(kToCard, 0xC2), junk},
                  {Block(kToCard, 0xC2), junk}});
    r = refused.Exchange(kAddrCard, apdu, 10);
    EXPECT_EQ(r.status, STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(refused.link.LinkState, kLinkError);
}

// R-block 81 reports an EDC error and 82 any other fault, silence included. Both ask for number 0
// again, because no block has been accepted yet.
TEST(T1Link, ErrorsAreAnsweredWithRBlocksUntilTheBudgetIsUsed) {
    const Bytes apdu = {0x00, 0xCA, 0x00, 0x00, 0x00};
    const Bytes good = Block(kFromCard, 0x00, {0x90, 0x00});
    Bytes badEdc = good;
    badEdc.back() ^= 0xFF;
    const Bytes wrongSequence = Block(kFromCard, 0x40, {0x90, 0x00});
    // C5 has the form of an S-block request but is none of the types the link answers.
    const Bytes unknownS = Block(kFromCard, 0xC5);
    const Bytes rWithData = Block(kFromCard, 0x90, {0x01});
    struct Case {
        const char* name;
        Bytes bad;
        UCHAR nack;  // the host's R-block PCB
        bool mute;   // a time-out rather than a bad block
    };
    const Case cases[] = {
        {"EDC error", badEdc, 0x81, false},
        {"silence", {}, 0x82, true},
        {"cut block", Bytes(good.begin(), good.begin() + 4), 0x82, true},
        {"wrong N(S)", wrongSequence, 0x82, false},
        {"unknown S-block", unknownS, 0x82, false},
        {"R-block with data", rWithData, 0x82, false},
    };
    for (const auto& k : cases) {
        // One error, then the right answer.
        Link once({{Block(kToCard, 0x00, apdu), k.bad}, {Block(kToCard, k.nack), good}});
        auto r = once.Exchange(kAddrCard, apdu);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << k.name;
        EXPECT_EQ(r.reply, (Bytes{0x90, 0x00})) << k.name;
        EXPECT_EQ(once.port.mismatches, 0u) << k.name;

        // Errors without end: three R-blocks, then the exchange gives up.
        Link always({{Block(kToCard, 0x00, apdu), k.bad},
                     {Block(kToCard, k.nack), k.bad},
                     {Block(kToCard, k.nack), k.bad},
                     {Block(kToCard, k.nack), k.bad}});
        r = always.Exchange(kAddrCard, apdu);
        EXPECT_NE(r.status, STATUS_SUCCESS) << k.name;
        // The command once and three R-blocks. The command itself is not repeated, which matters
        // for cards where running it twice would have an effect.
        EXPECT_EQ(always.port.written.size(), 4u) << k.name;
        EXPECT_EQ(always.port.mismatches, 0u) << k.name;
        EXPECT_TRUE(r.reply.empty()) << k.name;
        // The last fault decides how the link is left: mute after a time-out, error after a block
        // that arrived but was wrong.
        if (k.mute) {
            EXPECT_EQ(r.status, STATUS_TIMEOUT) << k.name;
            EXPECT_EQ(always.link.LinkState, kLinkMute) << k.name;
        } else {
            EXPECT_EQ(always.link.LinkState, kLinkError) << k.name;
        }
    }
}

// The number in the R-block tells a repeat from an acknowledgement. After chunk 0, R-block 80 asks
// for 0 again and the same bytes go out with the same PCB; 90 asks for 1 and moves on to the last
// 8 bytes.
TEST(T1Link, AnRBlockForTheOtherNumberResendsTheLastChunk) {
    const Bytes apdu = Range(40, 2);
    const Bytes c1(apdu.begin(), apdu.begin() + 32), c2(apdu.begin() + 32, apdu.end());
    Link l({{Block(kToCard, 0x20, c1), Block(kFromCard, 0x80)},  // N(R) 0: send it again
            {Block(kToCard, 0x20, c1), Block(kFromCard, 0x90)},
            {Block(kToCard, 0x40, c2), Block(kFromCard, 0x00, {0x90, 0x00})}},
           kLinkReady, 32);
    const auto r = l.Exchange(kAddrCard, apdu);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(l.port.mismatches, 0u);

    // Asking for more after the last chunk is an error.
    Link more({{Block(kToCard, 0x00, {0x01}), Block(kFromCard, 0x90)},
               {Block(kToCard, 0x82), Block(kFromCard, 0x00, {0x90, 0x00})}});
    EXPECT_EQ(more.Exchange(kAddrCard, {0x01}).status, STATUS_SUCCESS);
    EXPECT_EQ(more.port.mismatches, 0u);
}

// A write failure is reported like a silent terminal, so the next exchange starts by
// resynchronising.
TEST(T1Link, AFailedWriteLeavesTheLinkMute) {
    Link l({});
    l.port.writeFails = true;
    EXPECT_EQ(l.Exchange(kAddrCard, {0x00}).status, STATUS_TIMEOUT);
    EXPECT_EQ(l.link.LinkState, kLinkMute);
}

// The request uses address byte 00 instead of the usual 12 or 02, and its EDC equals the PCB, C0.
// Success clears both sequence numbers and puts Ifsc back from 254 to 32, so a larger size has to
// be agreed again afterwards.
TEST(T1Link, ResynchronisationResetsTheLinkOrDeclaresItDead) {
    const Bytes request = {0x00, 0xC0, 0x00, 0xC0};
    const Bytes response = Block(0x21, 0xE0);
    Link ok({{request, response}}, kLinkError);
    ok.link.Sequence = kSeqSend | kSeqReceive;
    ok.link.Ifsc = 254;
    EXPECT_EQ(T1Resynch(&ok.link), STATUS_SUCCESS);
    EXPECT_EQ(ok.link.LinkState, kLinkReady);
    EXPECT_EQ(ok.link.Sequence, 0);
    EXPECT_EQ(ok.link.Ifsc, 32u);
    EXPECT_EQ(ok.port.mismatches, 0u);

    // Silence and a wrong S-block (E1 instead of E0) use up one try each; the third and last try
    // still counts as full success.
    Link third({{request, {}}, {request, Block(0x21, 0xE1)}, {request, response}}, kLinkError);
    EXPECT_EQ(T1Resynch(&third.link), STATUS_SUCCESS);

    Link silent({{request, {}}, {request, {}}, {request, {}}}, kLinkError);
    EXPECT_EQ(T1Resynch(&silent.link), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(silent.link.LinkState, kLinkDead);
    EXPECT_EQ(silent.port.written.size(), 3u);

    // Called directly, the function refuses these states without writing and returns a status that
    // names the state. An exchange does resynchronise from them, as the next test shows.
    for (const ULONG state : {kLinkMute, kLinkDead}) {
        Link at({}, state);
        EXPECT_EQ(T1Resynch(&at.link),
                  state == kLinkDead ? STATUS_INVALID_DEVICE_STATE : STATUS_TIMEOUT);
        EXPECT_TRUE(at.port.written.empty()) << "refused at once in state " << state;
    }
}

// The command follows only after the E0 response, and with send number 0, since resynchronisation
// has reset the numbering.
TEST(T1Link, AnExchangeOnAMuteOrDeadLinkResynchronisesFirst) {
    const Bytes request = {0x00, 0xC0, 0x00, 0xC0};
    const Bytes apdu = {0x00, 0xCA, 0x00, 0x00, 0x00};
    for (const ULONG state : {kLinkError, kLinkMute, kLinkDead}) {
        Link l({{request, Block(0x21, 0xE0)},
                {Block(kToCard, 0x00, apdu), Block(kFromCard, 0x00, {0x90, 0x00})}},
               state);
        EXPECT_EQ(l.Exchange(kAddrCard, apdu).status, STATUS_SUCCESS) << "state " << state;
        EXPECT_EQ(l.port.mismatches, 0u);
        EXPECT_EQ(l.link.LinkState, kLinkReady);
    }
    Link dead({{request, {}}, {request, {}}, {request, {}}}, kLinkDead);
    EXPECT_EQ(dead.Exchange(kAddrCard, apdu).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(dead.port.written.size(), 3u) << "no command on a link that stays dead";

    // Errors used up after a pending resynchronisation leave the link dead.
    const Bytes bad = Block(kFromCard, 0xC5);
    Link after({{request, Block(0x21, 0xE0)},
                {Block(kToCard, 0x00, apdu), bad},
                {Block(kToCard, 0x82), bad},
                {Block(kToCard, 0x82), bad},
                {Block(kToCard, 0x82), bad}},
               kLinkError);
    EXPECT_EQ(after.Exchange(kAddrCard, apdu).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(after.link.LinkState, kLinkDead);
}

// This exchange goes to the terminal, not the card. FE is 254, the largest size allowed, and the
// response must carry the same value.
TEST(T1Link, TheIfsExchangeWantsItsValueEchoed) {
    const Bytes request = Block(kToTerminal, 0xC1, {0xFE});
    Link ok({{request, Block(kFromTerminal, 0xE1, {0xFE})}});
    EXPECT_EQ(T1SetIfsd(&ok.link, 254), STATUS_SUCCESS);
    EXPECT_EQ(ok.port.mismatches, 0u);

    const Bytes wrong = Block(kFromTerminal, 0xE1, {0x20});
    // A response with 20 in place of FE is a refusal: after three of them the link is dead.
    // Silence, in the next case, is not retried and leaves it only mute.
    Link refused({{request, wrong}, {request, wrong}, {request, wrong}});
    EXPECT_EQ(T1SetIfsd(&refused.link, 254), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(refused.link.LinkState, kLinkDead);

    Link silent({{request, {}}});
    EXPECT_EQ(T1SetIfsd(&silent.link, 254), STATUS_TIMEOUT);
    EXPECT_EQ(silent.link.LinkState, kLinkMute);

    // 0 and 255 lie just outside the valid range 1 to 254 and are refused before a byte is
    // written.
    for (const ULONG v : {0u, 255u}) {
        Link bad({});
        EXPECT_EQ(T1SetIfsd(&bad.link, v), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(bad.port.written.empty());
    }
}

// ReceiveLength counts the whole block: 3 + 2 + 1 = 6, and 3 + 255 + 1 = 259 for the longest. A
// block with a wrong EDC keeps its length, while one cut short gives 0, so that no partial block
// looks usable.
TEST(T1Link, ReceivedBlocksAreCheckedWhole) {
    struct Case {
        Bytes in;
        NTSTATUS status;
        ULONG length;
    };
    const Case cases[] = {
        {Block(kFromCard, 0x00, {0x90, 0x00}), STATUS_SUCCESS, 6},
        {{0x20, 0x00, 0x02, 0x90, 0x00, 0x00}, STATUS_CRC_ERROR, 6},
        {{0x20, 0x00}, STATUS_TIMEOUT, 0},
        {{0x20, 0x00, 0x05, 0x90}, STATUS_TIMEOUT, 0},
        {{}, STATUS_TIMEOUT, 0},
        {Block(kFromCard, 0x00, Range(255, 0)), STATUS_SUCCESS, 259},
    };
    for (const auto& k : cases) {
        Link l({});
        // The bytes are put straight into the port's input, so the receive is tested without a
        // write before it.
        l.port.in.assign(k.in.begin(), k.in.end());
        EXPECT_EQ(ReceiveT1Block(&l.link), k.status);
        EXPECT_EQ(l.link.ReceiveLength, k.length);
        // Also holds on the failing receives: each read-enable must be taken back on the error
        // paths too.
        EXPECT_EQ(l.port.readEnables, 0);
    }
    // The block has 5 bytes (3 + 1 + 1) but only 4 are passed, so the length in its header does
    // not match.
    EXPECT_FALSE(T1BlockValid(Block(kFromCard, 0x00, {0x01}).data(), 4));
}

// The third field marks the last command, and an entry with a null pointer ends a list that has no
// such mark. The send numbers run on across the commands: 00, 40, 00.
TEST(T1Link, ACommandListStopsAtItsLastEntry) {
    const UCHAR s1[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    const UCHAR s2[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x20};
    const UCHAR rb[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    const T1_COMMAND list[] = {{s1, sizeof s1, FALSE},
                               {s2, sizeof s2, FALSE},
                               {rb, sizeof rb, TRUE},
                               {s1, sizeof s1, FALSE},
                               {nullptr, 0, FALSE}};
    const Bytes data = {0x01, 0x03, 'Q', '7', ' ', 0x90, 0x00};
    Link l({{Block(kToTerminal, 0x00, Bytes(s1, s1 + 7)), Block(kFromTerminal, 0x00, {0x90, 0x00})},
            {Block(kToTerminal, 0x40, Bytes(s2, s2 + 7)), Block(kFromTerminal, 0x40, {0x90, 0x00})},
            {Block(kToTerminal, 0x00, Bytes(rb, rb + 5)), Block(kFromTerminal, 0x00, data)}});
    UCHAR reply[64];
    ULONG n = 0;
    EXPECT_EQ(T1SendCommandList(&l.link, list, reply, sizeof reply, &n), STATUS_SUCCESS);
    // Only the last command's answer is handed back, with its 90 00 at the end; the answers to the
    // two selects are not put in front of it.
    EXPECT_EQ(Bytes(reply, reply + n), data);
    EXPECT_EQ(l.port.written.size(), 3u);
    EXPECT_EQ(l.port.mismatches, 0u);

    // No entry is marked here, so the null entry alone has to stop the list after one write.
    const T1_COMMAND two[] = {{s1, sizeof s1, FALSE}, {nullptr, 0, FALSE}};
    Link z(
        {{Block(kToTerminal, 0x00, Bytes(s1, s1 + 7)), Block(kFromTerminal, 0x00, {0x90, 0x00})}});
    EXPECT_EQ(T1SendCommandList(&z.link, two, reply, sizeof reply, &n), STATUS_SUCCESS);
    EXPECT_EQ(z.port.written.size(), 1u);
}

}  // namespace
