/*
 * Checks the control codes of the simulated CCID and serial drivers and the behaviour of the bare
 * reader slot. The driver tests install handlers on a SimReader and send requests through ask(),
 * which also sets the size of the caller's answer buffer. The slot tests follow one reader through
 * a sequence of cards, power states and handlers, so their lines depend on the ones before.
 */
#include "zv/sim/controls.h"

#include <gtest/gtest.h>

#include "zv/sim/filesystem_card.h"

namespace zv::sim {
namespace {

Reply ask(SimReader& r, uint32_t code, size_t outputSize, Bytes input = {}) {
    return r.control(ControlRequest{code, std::move(input), outputSize});
}

TEST(FeatureList, CcidDriverListFollowsItsOptions) {
    struct Case {
        CcidFeatureOptions options;
        std::vector<uint8_t> tags;
    };
    // The order of the tags is compared as well. Tag 8 is there in each case; noKeypress leaves
    // just 6, 7 and 8, and noAbortFeature takes out 11 alone.
    const Case cases[] = {
        {{}, {8}},
        {{.pinVerify = true}, {6, 1, 2, 5, 11, 10, 8}},
        {{.pinVerify = true, .pinModify = true}, {6, 1, 2, 7, 3, 4, 5, 11, 10, 8}},
        {{.pinVerify = true, .pinModify = true, .noKeypress = true}, {6, 7, 8}},
        {{.pinModify = true, .noAbortFeature = true}, {7, 3, 4, 5, 10, 8}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> tags;
        for (const Feature& f : ccidFeatures(c.options)) tags.push_back(f.tag);
        EXPECT_EQ(tags, c.tags);
    }
}

TEST(FeatureList, BothByteOrders) {
    const Feature f[] = {{kFeatureVerifyPinDirect, kCodeVerifyPinDirect},
                         {kFeatureMktReaderDirect, kCodeMktReaderDirect}};
    // An entry is the tag, the length 4 and the code. Only the four code bytes change with the
    // byte order: 0x0022301C reads 00 22 30 1C or 1C 30 22 00.
    EXPECT_EQ(toHex(featureList(f, ByteOrder::BigEndian)), "06 04 00 22 30 1C 08 04 00 22 30 04");
    EXPECT_EQ(toHex(featureList(f, ByteOrder::LittleEndian)),
              "06 04 1C 30 22 00 08 04 04 30 22 00");
    EXPECT_EQ(toHex(featureList(serialDriverFeatures(), ByteOrder::LittleEndian)),
              "08 04 DC 00 31 00");
}

TEST(CcidDriver, AnswersItsCodesInBothNumberings) {
    SimReader r({"ZORVA CCID", "", "", ""});
    installCcidDriver(r, {.pinVerify = true}, ByteOrder::LittleEndian);

    // The same request has one number on Windows and another under pcsc-lite, and both must reach
    // the same handler.
    for (uint32_t code : {kIoctlGetFeatureRequest, pcscLiteCode(kIoctlGetFeatureRequest)}) {
        Reply list = ask(r, code, 192);
        ASSERT_EQ(list.status, Status::Ok);
        // Seven features for PIN verification alone, at six bytes each, make 42 bytes; the last
        // entry is tag 8.
        ASSERT_EQ(list.data.size(), 7u * 6);
        EXPECT_EQ(toHex(std::span(list.data).last(6)), "08 04 04 30 22 00");
    }
    // pcsc-lite adds the function number to 0x42000000, and 0xD48 is 3400, the function number of
    // the feature request.
    EXPECT_EQ(pcscLiteCode(kIoctlGetFeatureRequest), 0x42000D48u);

    EXPECT_EQ(toHex(ask(r, kIoctlCcidDriverInfo, 8).data), "0C 00 DB 07 43 43 49 44");
    Reply desc = ask(r, pcscLiteCode(kIoctlCcidGetClassDescriptor), 300);
    ASSERT_EQ(desc.data.size(), 54u);
    EXPECT_EQ(desc.data[0], 54);
    // Byte 52 of the CCID class descriptor holds the PIN support bits: 01 is verification, 02
    // modification. With both options set, the next test expects 03.
    EXPECT_EQ(desc.data[52], 0x01);
}

TEST(CcidDriver, ShortAnswerBuffersFail) {
    SimReader r({"ZORVA CCID", "", "", ""});
    installCcidDriver(r, {.pinVerify = true, .pinModify = true}, ByteOrder::BigEndian);
    // Verification and modification together give ten features, so 60 bytes is the smallest buffer
    // that works.
    EXPECT_EQ(ask(r, kIoctlGetFeatureRequest, 59).status, Status::InsufficientBuffer);
    EXPECT_EQ(ask(r, kIoctlGetFeatureRequest, 60).status, Status::Ok);
    // One byte less than the eight-byte driver info, and below it one less than the 54-byte
    // descriptor.
    EXPECT_EQ(ask(r, kIoctlCcidDriverInfo, 7).status, Status::InsufficientBuffer);
    EXPECT_EQ(ask(r, kIoctlCcidGetClassDescriptor, 53).status, Status::InsufficientBuffer);
    EXPECT_EQ(ask(r, kIoctlCcidGetClassDescriptor, 54).data[52], 0x03);
}

TEST(ReaderDirect, AnswersFromItsTableAndRefusesTheRest) {
    SimReader r({"ZORVA Class 3", "", "", ""});
    // The table's commands match as prefixes: 20 13 00 81 also answers 20 13 00 81 00, and the
    // bare 20 answers 20 16, which has no entry of its own. A command no entry matches gets 6D 00.
    installSerialDriver(r, {{fromHex("20 13 00 81"), fromHex("81 02 40 50 90 00")},
                            {fromHex("20 30 00 00 00"), fromHex("01 02 03 04 90 00")},
                            {fromHex("20"), fromHex("6A 00")}});
    EXPECT_EQ(toHex(ask(r, kIoctlZorvaSpecific, 64, fromHex("20 13 00 81 00")).data),
              "81 02 40 50 90 00");
    EXPECT_EQ(toHex(ask(r, kIoctlZorvaSpecific, 64, fromHex("20 30 00 00 00")).data),
              "01 02 03 04 90 00");
    EXPECT_EQ(toHex(ask(r, kIoctlZorvaSpecific, 64, fromHex("20 16 50 00 00")).data), "6A 00");
    EXPECT_EQ(toHex(ask(r, kIoctlZorvaSpecific, 64, fromHex("00 A4 00 00")).data), "6D 00");
    // The answer has six bytes. With room for four the request fails and is not cut short.
    EXPECT_EQ(ask(r, kIoctlZorvaSpecific, 4, fromHex("20 30 00 00 00")).status,
              Status::InsufficientBuffer);
}

TEST(SimReader, UnknownCodesAndHandlerFailures) {
    SimReader r({"R", "", "", ""});
    EXPECT_EQ(ask(r, 0x1234, 10).status, Status::NotSupported);
    // The exception must not reach the caller of control(): it comes back as CommError.
    r.onControl(0x1234, [](const ControlRequest&) -> Reply { throw std::runtime_error("x"); });
    EXPECT_EQ(ask(r, 0x1234, 10).status, Status::CommError);
    r.onControl(0x1234, [](const ControlRequest& q) { return Reply::ok(q.input); });
    EXPECT_EQ(toHex(ask(r, 0x1234, 10, fromHex("AB")).data), "AB");
    r.clearControl(0x1234);
    EXPECT_EQ(ask(r, 0x1234, 10).status, Status::NotSupported);

    const auto log = r.exchanges();
    // Four requests make four entries, because refused and failed ones are logged too. Index 2 is
    // the one that echoed its input.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].kind, Exchange::Kind::Control);
    EXPECT_EQ(log[2].code, 0x1234u);
    EXPECT_EQ(toHex(log[2].input), "AB");
}

TEST(SimReader, SlotPowerAndTransmit) {
    SimReader r({"R", "ZORVA", "CT 7", "0815"});
    EXPECT_EQ(r.power(PowerAction::Up).status, Status::NoCard);
    EXPECT_EQ(r.transmit(fromHex("00 A4 00 0C")).status, Status::NoCard);

    auto card = makeDemoCard();
    r.insertCard(card);
    // A card without power gives an empty answer, which the reader turns into CommError; NoCard is
    // kept for the empty slot.
    EXPECT_EQ(r.transmit(fromHex("00 A4 00 0C")).status, Status::CommError) << "no power yet";
    EXPECT_EQ(r.attribute(kAttrAtrString).status, Status::NotSupported);
    EXPECT_EQ(r.power(PowerAction::Up).data, card->atr());
    EXPECT_EQ(r.attribute(kTagIfdAtr).data, card->atr());
    EXPECT_EQ(toHex(r.transmit(fromHex("00 A4 00 0C 02 3F 00")).data), "90 00");
    EXPECT_EQ(r.setProtocol(Protocol::T1).status, Status::Ok);
    EXPECT_EQ(r.setProtocol(Protocol::T0).status, Status::ProtocolNotSupported);

    EXPECT_EQ(r.removeCard(), card);
    // Pulling the card also takes its power away, even for a caller that still holds the object.
    EXPECT_FALSE(card->powered());
    EXPECT_FALSE(r.present());

    // A swap shows as one empty poll.
    r.insertCard(makeDemoCard());
    // The slot was empty before the first insertion, so only this second one counts as a swap.
    r.insertCard(card);
    // These two calls must stay in this order, since the first one uses up the swap flag.
    EXPECT_FALSE(r.present());
    EXPECT_TRUE(r.present());
    EXPECT_EQ(r.card(), card);
    r.removeCard();

    EXPECT_EQ(toHex(r.attribute(kAttrVendorName).data), "5A 4F 52 56 41 00");
    // The terminating zero is part of the value, so four characters give five bytes.
    EXPECT_EQ(r.attribute(kAttrVendorIfdSerial).data, (Bytes{'0', '8', '1', '5', 0}));
    EXPECT_EQ(SimReader({"R", "", "", ""}).attribute(kAttrVendorName).status, Status::NotSupported);
}

TEST(SmartcardPower, ModesActOnTheCard) {
    SimReader r({"R", "", "", ""});
    installSerialDriver(r);
    auto card = makeDemoCard();
    r.insertCard(card);
    // The first of the four bytes selects the mode: 1 powers the card up, 0 powers it down, and 7
    // below is no mode at all.
    const Bytes cold{1, 0, 0, 0}, down{0, 0, 0, 0};
    EXPECT_EQ(ask(r, kIoctlSmartcardPower, 32, cold).status, Status::Ok);
    EXPECT_TRUE(card->powered());
    EXPECT_EQ(ask(r, pcscLiteCode(kIoctlSmartcardPower), 32, down).status, Status::Ok);
    EXPECT_FALSE(card->powered());
    EXPECT_EQ(ask(r, kIoctlSmartcardPower, 32, Bytes{7, 0, 0, 0}).status, Status::NotSupported);
    r.removeCard();
    // The same request that worked above now fails for the empty slot, not for its mode.
    EXPECT_EQ(ask(r, kIoctlSmartcardPower, 32, cold).status, Status::NoCard);
}

}  // namespace
}  // namespace zv::sim
