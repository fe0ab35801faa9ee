// The PIN-pad handler's records without a reader: the feature list and its codes, the code
// aliases, the PC/SC PIN records in both length forms, the PIN answers of CCID replies, the
// CT-BCS verification commands as secure PIN entry, and the PACE escape.
#include "pinpad_records.h"

#include <gtest/gtest.h>

#include "ccid_messages.h"

namespace zorccid {
namespace {

using Bytes = std::vector<UCHAR>;

// Takes only the first byte of each entry, stepping by kFeatureEntryLength, so a test can compare
// which features are listed and in what order without caring about their codes. An empty list
// gives an empty vector.
Bytes tags(const FeatureList& l) {
    Bytes t;
    for (ULONG i = 0; i < l.count; ++i) t.push_back(l.bytes[i * kFeatureEntryLength]);
    return t;
}

// Support bit 1 brings tags 6, 1, 2 and bit 2 brings 7, 3, 4; value 3 gives both groups, followed
// by 5, 11, 10, 8. The no-keypress setting leaves just 6, 7 and 8, while no-abort removes tag 11
// alone. Without PIN support the list is empty only when the fifth flag is true and the last value
// is 0xFFFFFFFF; otherwise tag 8 remains.
TEST(PinPadRecords, FeatureListFollowsPinSupportAndSettings) {
    struct Case {
        const char* name;
        FeatureSettings settings;
        Bytes tags;
    } cases[] = {
        {"verify and modify, all settings 0",
         {3, false, false, false, false, 0xFFFFFFFF},
         {6, 1, 2, 7, 3, 4, 5, 11, 10, 8}},
        {"verify only", {1, false, false, false, true, 0xFFFFFFFF}, {6, 1, 2, 5, 11, 10, 8}},
        {"modify only", {2, false, false, false, true, 0xFFFFFFFF}, {7, 3, 4, 5, 11, 10, 8}},
        {"no keypress", {3, true, false, false, true, 0xFFFFFFFF}, {6, 7, 8}},
        {"no abort", {3, false, true, false, true, 0xFFFFFFFF}, {6, 1, 2, 7, 3, 4, 5, 10, 8}},
        {"no PIN pad, value absent", {0, false, false, false, true, 0xFFFFFFFF}, {}},
        {"no PIN pad, value 0", {0, false, false, false, true, 0}, {8}},
        {"no PIN pad, key unreadable", {0, false, false, false, false, 0}, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tags(BuildFeatureList(c.settings)), c.tags);
    }
}

TEST(PinPadRecords, FeatureCodesAreWrittenInTheChosenByteOrder) {
    FeatureSettings s;
    s.pinSupport = 3;
    const FeatureList big = BuildFeatureList(s);
    // Ten entries of six bytes: a tag, the length 4 and a four-byte code. The last entry therefore
    // starts at 9 * 6 = 54.
    ASSERT_EQ(big.Length(), 60u);
    EXPECT_EQ(Bytes(big.bytes, big.bytes + 6), (Bytes{0x06, 0x04, 0x00, 0x22, 0x30, 0x1C}));
    EXPECT_EQ(Bytes(big.bytes + 54, big.bytes + 60), (Bytes{0x08, 0x04, 0x00, 0x22, 0x30, 0x04}));
    s.littleEndian = true;
    const FeatureList little = BuildFeatureList(s);
    // Only the code is turned round: 0x0022301C is 00 22 30 1C above and 1C 30 22 00 here, while
    // tag and length keep their places.
    EXPECT_EQ(Bytes(little.bytes, little.bytes + 6), (Bytes{0x06, 0x04, 0x1C, 0x30, 0x22, 0x00}));
}

TEST(PinPadRecords, FeatureListOutputByRoom) {
    FeatureSettings s;
    s.pinSupport = 1;
    const FeatureList l = BuildFeatureList(s);  // 7 entries, 42 bytes
    UCHAR out[64] = {};
    ULONG returned = 99;
    EXPECT_EQ(WriteFeatureList(l, out, 64, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 42u);
    // The marker value is set again so that the zero expected below must have been written by the
    // call and is not left over.
    returned = 99;
    // One byte short of 42 is still a success, but nothing counts as returned. The first four
    // bytes of the buffer then carry the size needed, in little-endian order.
    EXPECT_EQ(WriteFeatureList(l, out, 41, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(le32(out), 42u);
    // Three bytes cannot even hold that four-byte size, so this is the case that ends in an error,
    // again with a returned length of zero.
    EXPECT_EQ(WriteFeatureList(l, out, 3, &returned), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);
    // An empty list needs no room, so a null buffer of length 0 has to pass without being written
    // to.
    EXPECT_EQ(WriteFeatureList(FeatureList{}, nullptr, 0, &returned), STATUS_SUCCESS);
}

TEST(PinPadRecords, ReversedAndVendorCodesMeanTheHandlersCodes) {
    // Reversal works on the four bytes of the code: 0x08302200 becomes 0x00223008. 0x2C302200
    // would become 0x0022302C, which the handler does not know, so it comes back unchanged, and so
    // do codes already in the right form.
    const std::pair<ULONG, ULONG> cases[] = {
        {0x003100DC, IOCTL_CCID_ESCAPE},
        {0x00302200, IOCTL_CCID_ESCAPE},
        {0x08302200, IOCTL_CCID_VERIFY_PIN_START},
        {0x28302200, IOCTL_CCID_IFD_PIN_PROPERTIES},
        {0x54302200, IOCTL_CCID_EXECUTE_PACE},
        {IOCTL_CCID_VERIFY_PIN_DIRECT, IOCTL_CCID_VERIFY_PIN_DIRECT},
        {0x2C302200, 0x2C302200},  // no code of ours reversed
        {IOCTL_SMARTCARD_GET_FEATURE_REQUEST, IOCTL_SMARTCARD_GET_FEATURE_REQUEST},
    };
    for (auto [from, to] : cases) EXPECT_EQ(TranslatePinPadCode(from), to) << std::hex << from;
}

// A PIN_VERIFY_STRUCTURE whose bytes are their offsets, with the APDU behind the length.
Bytes verifyRecord(const Bytes& apdu, bool fourByteLength) {
    Bytes r;
    for (UCHAR i = 0; i < 15; ++i) r.push_back(i);
    const ULONG n = static_cast<ULONG>(apdu.size());
    // The length starts at offset 15 in both forms. As one byte it puts the APDU at offset 16, as
    // four little-endian bytes at offset 19. The one-byte form can describe at most 255 bytes of
    // APDU.
    if (fourByteLength) {
        r.resize(19);
        putLe32(r.data() + 15, n);
    } else {
        r.push_back(static_cast<UCHAR>(n));
    }
    r.insert(r.end(), apdu.begin(), apdu.end());
    return r;
}

TEST(PinPadRecords, PinVerifyRecordInBothLengthForms) {
    const Bytes apdu{0x00, 0x20, 0x00, 0x81, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    // The parsed structure is the 15 leading bytes without the one at offset 1. Because each input
    // byte equals its offset, a wrong byte dropped or a shifted copy shows up directly in the
    // comparison.
    const Bytes expected{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (bool four : {false, true}) {
        SCOPED_TRACE(four ? "ulDataLength" : "one length byte");
        const Bytes r = verifyRecord(apdu, four);
        PinRecord p;
        ASSERT_TRUE(ParsePinVerifyRecord(r.data(), static_cast<ULONG>(r.size()), &p));
        EXPECT_EQ(Bytes(p.structure, p.structure + p.structureLength), expected);
        EXPECT_EQ(p.apduOffset, four ? 19u : 16u);
        // The offset counts from the start of the caller's record, not from the shortened
        // structure, so the APDU must be fetched from r.
        EXPECT_EQ(Bytes(r.begin() + p.apduOffset, r.begin() + p.apduOffset + p.apduLength), apdu);
    }
}

TEST(PinPadRecords, PinRecordsWhoseLengthMatchesNoFormAreRefused) {
    PinRecord p;
    // The record has 16 + 4 = 20 bytes before the extra one is added. At 21 bytes the one-byte
    // length no longer fits, and the bytes from offset 15 read as a four-byte length give a far
    // larger number, so neither form matches.
    Bytes r = verifyRecord({0x00, 0x20, 0x00, 0x81}, false);
    r.push_back(0);  // one byte more than announced
    EXPECT_FALSE(ParsePinVerifyRecord(r.data(), static_cast<ULONG>(r.size()), &p));
    Bytes huge = verifyRecord({0x00, 0x20, 0x00, 0x81}, true);
    putLe32(huge.data() + 15, 0xFFFFFFF0);  // no wrap-around into a match
    EXPECT_FALSE(ParsePinVerifyRecord(huge.data(), static_cast<ULONG>(huge.size()), &p));
    // Sixteen bytes end right behind the one-byte length, which still announces four APDU bytes,
    // and they are too few for the four-byte form.
    EXPECT_FALSE(ParsePinVerifyRecord(r.data(), 16, &p));
    // A modification record has 20 leading bytes, so its one-byte length is at offset 20 and the
    // APDU at 21. Length 1 needs exactly 21 + 1 = 22 bytes; a record cut to 21, or a length of 2
    // in 22 bytes, is refused.
    Bytes modify(21, 0);
    modify.push_back(0x00);
    modify[20] = 1;
    EXPECT_TRUE(ParsePinModifyRecord(modify.data(), 22, &p));
    EXPECT_EQ(p.apduOffset, 21u);
    EXPECT_FALSE(ParsePinModifyRecord(modify.data(), 21, &p));
    modify[20] = 2;
    EXPECT_FALSE(ParsePinModifyRecord(modify.data(), 22, &p));
}

TEST(PinPadRecords, PinModifyRecordDropsTheSecondTimer) {
    Bytes r;
    for (UCHAR i = 0; i < 20; ++i) r.push_back(i);
    // Offsets 20 to 23 hold the length 5 and the APDU follows at 24, 29 bytes in all. Read as a
    // one-byte length, the 5 would call for 21 + 5 = 26 bytes, so only the four-byte form fits.
    r.resize(24);
    putLe32(r.data() + 20, 5);
    r.insert(r.end(), {0x00, 0x24, 0x00, 0x81, 0x00});
    PinRecord p;
    ASSERT_TRUE(ParsePinModifyRecord(r.data(), static_cast<ULONG>(r.size()), &p));
    EXPECT_EQ(Bytes(p.structure, p.structure + p.structureLength),
              (Bytes{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(p.apduOffset, 24u);
    EXPECT_EQ(p.apduLength, 5u);
}

TEST(PinPadRecords, StructureChecksAndMessageNormalisation) {
    UCHAR v[14] = {};
    EXPECT_TRUE(VerifyStructureAcceptable(v));
    v[6] = 8;
    EXPECT_FALSE(VerifyStructureAcceptable(v));
    // The structure is carried from check to check, so byte 6 has to return to an accepted value
    // first; otherwise the next refusal would say nothing about byte 7.
    v[6] = 7;
    v[7] = 2;
    EXPECT_FALSE(VerifyStructureAcceptable(v));
    v[7] = 0xFF;
    EXPECT_TRUE(VerifyStructureAcceptable(v));

    struct Case {
        UCHAR messages;
        Bytes indexes;
    } cases[] = {{0, {0xFF, 0xFF, 0xFF}}, {1, {1, 0xFF, 0xFF}}, {2, {1, 2, 0xFF}}, {3, {1, 2, 3}}};
    for (const Case& c : cases) {
        // Byte 10 is the number of messages and bytes 13 to 15 are their indexes. Normalising
        // always leaves a count of 3 and puts 0xFF in the places beyond the old count: a count of
        // 1 turns 1, 2, 3 into 1, FF, FF.
        UCHAR m[19] = {};
        m[10] = c.messages;
        m[13] = 1, m[14] = 2, m[15] = 3;
        NormaliseModifyStructure(m);
        EXPECT_EQ(m[10], 3);
        EXPECT_EQ(Bytes(m + 13, m + 16), c.indexes) << int(c.messages);
    }
    UCHAR m[19] = {};
    m[8] = 4;
    EXPECT_FALSE(ModifyStructureAcceptable(m));
    // Byte 8 is put back within its range before byte 10 is tried, so the second refusal is due to
    // byte 10 alone. There 4 is refused but 0xFF is accepted.
    m[8] = 3;
    m[10] = 4;
    EXPECT_FALSE(ModifyStructureAcceptable(m));
    m[10] = 0xFF;
    EXPECT_TRUE(ModifyStructureAcceptable(m));
}

// Builds a reply with the ten-byte CCID header: type 0x80, the data length in bytes 1 to 4, slot
// 0, sequence number 1, then status and error in bytes 7 and 8. The length always agrees with the
// data; a test that wants a false one patches it afterwards.
Bytes reply(UCHAR status, UCHAR error, const Bytes& data = {}) {
    Bytes r{0x80, 0, 0, 0, 0, 0, 1, status, error, 0};
    putLe32(r.data() + 1, static_cast<std::uint32_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(PinPadRecords, PinAnswersOfTheReplies) {
    // Data from the card passes through unchanged, while known reader errors become a two-byte
    // answer starting with 64. Error BF depends on minMax: 64 04 with it, otherwise 64 03 as for
    // BE. An unlisted error and a time extension succeed with an empty answer, so callers must
    // look at the returned length as well as the status.
    struct Case {
        const char* name;
        Bytes reply;
        bool minMax;
        Bytes answer;
    } cases[] = {
        {"card answer", reply(0x00, 0, {0x90, 0x00}), true, {0x90, 0x00}},
        {"PIN time-out", reply(0x40, 0xF0), true, {0x64, 0x00}},
        {"mute", reply(0x41, 0xFE), true, {0x64, 0x00}},
        {"cancelled", reply(0x40, 0xEF), true, {0x64, 0x01}},
        {"C0", reply(0x40, 0xC0), true, {0x64, 0x02}},
        {"BE", reply(0x40, 0xBE), true, {0x64, 0x03}},
        {"BF with min and max", reply(0x40, 0xBF), true, {0x64, 0x04}},
        {"BF without", reply(0x40, 0xBF), false, {0x64, 0x03}},
        {"aborted", reply(0x40, 0xFF), true, {0x64, 0x80}},
        {"other error", reply(0x40, 0x05), true, {}},
        {"time extension", reply(0x80, 0x01), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR out[8] = {};
        // Starts at 99 so that the empty answers prove the call writes a zero.
        ULONG returned = 99;
        EXPECT_EQ(PinAnswer(c.reply.data(), static_cast<ULONG>(c.reply.size()), c.minMax, out, 8,
                            &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(Bytes(out, out + returned), c.answer);
    }
    UCHAR out[2];
    ULONG returned = 0;
    // Three bytes do not fit into two: the answer is refused as a whole, not shortened. The same
    // holds below for a two-byte 64 00 with room for one.
    const Bytes data = reply(0, 0, {1, 2, 3});
    EXPECT_EQ(PinAnswer(data.data(), static_cast<ULONG>(data.size()), true, out, 2, &returned),
              STATUS_INVALID_PARAMETER);
    const Bytes timeout = reply(0x40, 0xF0);
    EXPECT_EQ(PinAnswer(timeout.data(), 10, true, out, 1, &returned), STATUS_INVALID_PARAMETER);
    // dwLength beyond what was stored is not read.
    Bytes lying = reply(0, 0, {0x90, 0x00});
    putLe32(lying.data() + 1, 200);
    // The output has room for all 200 announced bytes, so the refusal can only come from comparing
    // the length with the 12 bytes stored.
    UCHAR big[256];
    EXPECT_EQ(PinAnswer(lying.data(), static_cast<ULONG>(lying.size()), true, big, 256, &returned),
              STATUS_INVALID_PARAMETER);
}

TEST(PinPadRecords, PerformVerificationBecomesSecureVerification) {
    // Lc 0x11 covers object 52 with its 15 bytes. In 0x62 the high digit is the PIN length 6 and
    // the low digit the coding 2; 07 is the PIN position, and the APDU starts behind it. The
    // length 6 appears twice in the structure, at bytes 4 and 5, and the missing time-out object
    // gives the default 15.
    const Bytes cmd{0x20, 0x18, 0x01, 0x00, 0x11, 0x52, 0x0F, 0x62, 0x07, 0x00, 0x20,
                    0x00, 0x81, 0x08, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    CtbcsPinCommand c;
    ASSERT_EQ(ConvertCtbcsPinCommand(cmd.data(), static_cast<ULONG>(cmd.size()), &c),
              STATUS_SUCCESS);
    EXPECT_FALSE(c.modify);
    ASSERT_EQ(c.structureLength, kVerifyStructureLength);
    EXPECT_EQ(Bytes(c.structure, c.structure + 14),
              (Bytes{15, 0x89, 0x47, 0x04, 0x06, 0x06, 1, 0xFF, 0x09, 0x04, 0, 0, 0, 0}));
    EXPECT_EQ(c.apdu, (Bytes{0x00, 0x20, 0x00, 0x81, 0x08, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF}));
}

TEST(PinPadRecords, PerformVerificationDetails) {
    // ASCII, no length given, time-out 30, display text; the short APDU is completed.
    const Bytes cmd{0x20, 0x18, 0x01, 0x00, 0x0F, 0x50, 0x02, 'H',  'i',  0x80,
                    0x01, 0x1E, 0x52, 0x06, 0x03, 0x07, 0x00, 0x20, 0x00, 0x81};
    CtbcsPinCommand c;
    ASSERT_EQ(ConvertCtbcsPinCommand(cmd.data(), static_cast<ULONG>(cmd.size()), &c),
              STATUS_SUCCESS);
    // Object 80 with value 0x1E replaces the default time-out of 15.
    EXPECT_EQ(c.structure[0], 30);
    EXPECT_EQ(c.structure[1], 0x80 | 1 << 3 | 2);  // control bit 0: ASCII
    EXPECT_EQ(c.structure[2], 0x00);               // coding 3 is no format-2 block
    EXPECT_EQ(le16(c.structure + 4), 0x2000);
    // With no PIN length in the command this byte is 3, where the command with length 6 gives 1.
    EXPECT_EQ(c.structure[6], 3);
    EXPECT_EQ(c.apdu, (Bytes{0x00, 0x20, 0x00, 0x81}));

    const Bytes format2Short{0x20, 0x18, 0x01, 0x00, 0x08, 0x52, 0x06,
                             0x62, 0x07, 0x00, 0x20, 0x00, 0x81};
    // The same c is filled again, so the exact comparison also shows that the old APDU is
    // replaced, not extended. The bare four-byte header gains Lc 08 and an eight-byte block
    // starting with 2F.
    ASSERT_EQ(ConvertCtbcsPinCommand(format2Short.data(), 13, &c), STATUS_SUCCESS);
    EXPECT_EQ(c.apdu, (Bytes{0x00, 0x20, 0x00, 0x81, 0x08, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF}));
}

TEST(PinPadRecords, ModifyVerificationDataBecomesSecureModification) {
    const Bytes cmd{0x20, 0x19, 0x01, 0x00, 0x09, 0x52, 0x07,
                    0x62, 0x07, 0x0F, 0x00, 0x24, 0x00, 0x00};
    CtbcsPinCommand c;
    ASSERT_EQ(ConvertCtbcsPinCommand(cmd.data(), static_cast<ULONG>(cmd.size()), &c),
              STATUS_SUCCESS);
    EXPECT_TRUE(c.modify);
    ASSERT_EQ(c.structureLength, kModifyStructureLength);
    // The PIN positions 07 and 0F count from 1 over the whole APDU, whose data starts at position
    // 6. They become the data offsets 7 - 6 = 1 and 15 - 6 = 9 in bytes 4 and 5, one in each
    // eight-byte block.
    EXPECT_EQ(Bytes(c.structure, c.structure + 19), (Bytes{15, 0x89, 0x47, 0x04, 1, 9, 0x06, 0x06,
                                                           3, 1, 3, 0x09, 0x04, 0, 0, 0, 0, 0, 0}));
    // The header-only APDU is completed with two blocks of eight bytes, hence Lc 0x10 and 5 + 16 =
    // 21 bytes. Their first byte is 20, unlike the 2F of a verification.
    EXPECT_EQ(c.apdu, (Bytes{0x00, 0x24, 0x00, 0x00, 0x10, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(c.apdu.size(), 7u + 14u);
}

TEST(PinPadRecords, MalformedCtbcsCommandsAreRefused) {
    // The object body 01 06 00 20 00 is accepted at the end of this test, so cases reusing it
    // whole are refused for the defect their note names. The case without a note has a time-out
    // object of two bytes where one is taken.
    const Bytes cases[] = {
        {0x20, 0x18, 0x01, 0x00, 0x02, 0x52, 0x00},                          // too short
        {0x20, 0x18, 0x01, 0x00, 0x09, 0x52, 0x05, 0x01, 0x06, 0, 0x20, 0},  // Lc past the end
        {0x20, 0x18, 0x01, 0x00, 0x03, 0x80, 0x01, 0x0F},                    // no command
        {0x20, 0x18, 0x01, 0x00, 0x06, 0x52, 0x04, 0x01, 0x06, 0x00, 0x20},  // command too short
        {0x20, 0x18, 0x01, 0x00, 0x07, 0x52, 0x06, 0x01, 0x06, 0x00, 0x20},  // object past Lc
        {0x20, 0x18, 0x01, 0x00, 0x0B, 0x52, 0x05, 0x01, 0x06, 0x00, 0x20, 0x00, 0x80, 0x02, 1, 2},
        {0x20, 0x18, 0x01, 0x00, 0x0E, 0x52, 0x05, 0x01, 0x06, 0x00, 0x20, 0x00, 0x52, 0x05, 0x01,
         0x06, 0x00, 0x20, 0x00},                                                        // twice
        {0x20, 0x18, 0x01, 0x00, 0x09, 0x99, 0x00, 0x52, 0x05, 1, 6, 0x00, 0x20, 0x00},  // tag
        {0x20, 0x18, 0x01, 0x00, 0x07, 0x52, 0x05, 0x02, 0x02, 0x00, 0x20, 0x00},  // format 2, p 2
        {0x20, 0x18, 0x01, 0x00, 0x07, 0x52, 0x05, 0x02, 0x10, 0x00, 0x20, 0x00},  // gap before p
        {0x20, 0x18, 0x01, 0x00, 0x06, 0x52, 0xFF, 0x00},                          // FF length cut
    };
    for (const Bytes& b : cases) {
        CtbcsPinCommand c;
        EXPECT_EQ(ConvertCtbcsPinCommand(b.data(), static_cast<ULONG>(b.size()), &c),
                  STATUS_INVALID_PARAMETER)
            << ::testing::PrintToString(b);
    }
    // The three-byte length form is read most significant byte first.
    Bytes longForm{0x20, 0x18, 0x01, 0x00, 0x09, 0x52, 0xFF,
                   0x00, 0x05, 0x01, 0x06, 0x00, 0x20, 0x00};
    // After the marker FF the bytes 00 05 mean 5, which fills Lc 9 together with the four bytes of
    // tag and length. Read the other way round they would be 1280, far past the end.
    CtbcsPinCommand c;
    EXPECT_EQ(ConvertCtbcsPinCommand(longForm.data(), static_cast<ULONG>(longForm.size()), &c),
              STATUS_SUCCESS);
}

TEST(PinPadRecords, PaceEscapeAndStatusProbe) {
    std::vector<UCHAR> e;
    const Bytes in{0x02, 0x03, 0x00, 0xA1, 0xA2, 0xA3};
    ASSERT_TRUE(BuildPaceEscape(in.data(), 6, &e));
    // The input length 03 00 is little-endian and leaves as 00 03, followed by the data and two
    // zero bytes. Without data, as in the next call, the result stops after its first five bytes.
    EXPECT_EQ(e, (Bytes{0xD0, 0x20, 0x00, 0x02, 0x00, 0x00, 0x03, 0xA1, 0xA2, 0xA3, 0x00, 0x00}));
    const Bytes none{0x01, 0x00, 0x00};
    ASSERT_TRUE(BuildPaceEscape(none.data(), 3, &e));
    EXPECT_EQ(e, (Bytes{0xD0, 0x20, 0x00, 0x01, 0x00}));
    // Five bytes hold just two of the three announced data bytes, and two bytes do not even hold
    // the length field.
    EXPECT_FALSE(BuildPaceEscape(in.data(), 5, &e));
    EXPECT_FALSE(BuildPaceEscape(in.data(), 2, &e));

    // The value 10 counts only between the opening 10 10 01 and the closing 02 10 10. The second
    // input has the same 10s in its framing but nothing between, and the first cut to four bytes
    // lacks its closing part.
    const Bytes with{0x10, 0x10, 0x01, 0x10, 0x02, 0x10, 0x10};
    EXPECT_TRUE(StatusNamesPace(with.data(), 7));
    const Bytes outside{0x10, 0x10, 0x01, 0x02, 0x10, 0x10};
    EXPECT_FALSE(StatusNamesPace(outside.data(), 6));
    EXPECT_FALSE(StatusNamesPace(with.data(), 4));
}

TEST(PinPadRecords, SmallAnswersAndTimeouts) {
    UCHAR out[4] = {};
    ULONG returned = 9;
    // One byte of room is too little for a two-byte answer, yet the call succeeds and reports zero
    // bytes.
    EXPECT_EQ(WrongParametersAnswer(out, 1, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 0u);
    // The properties need four bytes. With three, the caller gets the two-byte answer 6B 80 under
    // a success status, so only the content and length tell the two apart.
    EXPECT_EQ(WritePinProperties(0x0210, 7, out, 3, &returned), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + returned), (Bytes{0x6B, 0x80}));
    EXPECT_EQ(WritePinProperties(0x0210, 7, out, 4, &returned), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + returned), (Bytes{0x10, 0x02, 7, 0}));
}

}  // namespace
}  // namespace zorccid
