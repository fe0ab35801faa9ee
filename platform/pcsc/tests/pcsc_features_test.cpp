/*
 * Checks how a feature-list answer is cut into records, which of a record's two byte orders
 * becomes the control code, how the request goes through an EntryPoints table, and how power modes
 * map to library calls. The pure functions run over case tables. The request test puts
 * scriptedControl into the table, so it needs no reader; g_script carries the scripted reply in
 * and the arguments seen back out, so it is set before a call and read after it.
 */
#include "zv/platform/pcsc_features.h"

#include <PCSC/reader.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace pc = zv::platform::pcsc;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PcscFeatureList, RecordsAreReadBothWaysAndARemainderIsDropped) {
    struct Case {
        const char* what;
        Bytes answer;
        std::vector<pc::FeatureRecord> records;
    };
    // A record is six bytes: tag, length, then a four-byte value kept in both orders. 04 30 22 00
    // gives code 0x00223004 read little-endian and part10Code 0x04302200 read big-endian. Two
    // records use 12 of the 14 bytes, so AA BB is dropped.
    const Case cases[] = {
        {"empty", {}, {}},
        {"shorter than a record", {0x08, 0x04, 0x04, 0x30, 0x22}, {}},
        // The maker's CCID driver with littleEndian set, then pcsc-lite's CCID driver.
        {"two records and two bytes over",
         {0x08, 0x04, 0x04, 0x30, 0x22, 0x00, 0x06, 0x04, 0x42, 0x33, 0x00, 0x06, 0xAA, 0xBB},
         {{8, 0x00223004, 0x04302200}, {6, 0x06003342, 0x42330006}}},
        // The length byte is not examined; tags outside 1 to 11 are records all the same.
        {"odd length byte and tag",
         {0x20, 0x02, 0x54, 0x30, 0x22, 0x00},
         {{0x20, 0x00223054, 0x54302200}}},
    };
    for (const Case& c : cases) {
        const auto got = pc::parseFeatureList(c.answer);
        // A wrong count has to end the test here, because the loop indexes the expected records by
        // the size of the parsed list.
        ASSERT_EQ(got.size(), c.records.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tag, c.records[i].tag) << c.what;
            EXPECT_EQ(got[i].code, c.records[i].code) << c.what;
            EXPECT_EQ(got[i].part10Code, c.records[i].part10Code) << c.what;
        }
    }
}

TEST(PcscFeatureList, TheMakersReadersGetTheCodeAsReadOthersThePart10Order) {
    EXPECT_EQ(pc::featureControlCode(0x00223004, true), 0x00223004u);
    // With false the value is byte-swapped: 06 00 33 42 becomes 42 33 00 06.
    EXPECT_EQ(pc::featureControlCode(0x06003342, false), 0x42330006u);
    EXPECT_EQ(pc::byteSwapped(pc::byteSwapped(0x12345678)), 0x12345678u);
}

TEST(PcscFeatureList, NamesOfTheElevenTags) {
    EXPECT_STREQ(pc::featureName(FEATURE_VERIFY_PIN_START), "FEATURE_VERIFY_PIN_START");
    EXPECT_STREQ(pc::featureName(FEATURE_MKT_READERDIRECT), "FEATURE_MKT_READERDIRECT");
    EXPECT_STREQ(pc::featureName(FEATURE_ABORT), "FEATURE_ABORT");
    EXPECT_EQ(pc::featureName(0), nullptr);
    EXPECT_EQ(pc::featureName(12), nullptr);
    EXPECT_EQ(pc::featureName(FEATURE_MKT_EXTRA_CAPABILITY), nullptr);
}

// One scripted SCardControl for the request.
struct ControlScript {
    uint32_t code = 0;
    uint32_t outSize = 0;
    pc::ScResult result = pc::kScardSuccess;
    Bytes answer;
};
ControlScript g_script;

pc::ScResult scriptedControl(pc::ScHandle, uint32_t code, const void*, uint32_t, void* out,
                             uint32_t outSize, uint32_t* returned) {
    g_script.code = code;
    g_script.outSize = outSize;
    *returned = 0;
    if (g_script.result != pc::kScardSuccess) return g_script.result;
    // Checked before the copy, so a script longer than the caller's buffer fails with a count of
    // zero instead of overrunning it.
    if (g_script.answer.size() > outSize) return pc::kScardEInsufficientBuffer;
    std::memcpy(out, g_script.answer.data(), g_script.answer.size());
    *returned = static_cast<uint32_t>(g_script.answer.size());
    return pc::kScardSuccess;
}

TEST(PcscFeatureList, TheRequestGoesOutInTheLibrarysNumberingWithTheCallersBuffer) {
    pc::EntryPoints fn{};
    fn.SCardControl = &scriptedControl;
    // Starts with a dummy record, so a count of one after the call shows that the list is
    // replaced, not appended to.
    std::vector<pc::FeatureRecord> records{{1, 2, 3}};

    g_script = {.answer = {0x08, 0x04, 0x04, 0x30, 0x22, 0x00}};
    EXPECT_EQ(pc::requestFeatureList(fn, 7, 128, &records), pc::kScardSuccess);
    // The double sits where the library would, so the code must already be renumbered when it
    // arrives: 0x00313520 has become 0x42000D48.
    EXPECT_EQ(g_script.code, static_cast<uint32_t>(CM_IOCTL_GET_FEATURE_REQUEST));
    EXPECT_EQ(g_script.outSize, 128u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, 0x00223004u);

    g_script = {.result = pc::kScardENotTransacted, .answer = {}};
    EXPECT_EQ(pc::requestFeatureList(fn, 7, 192, &records), g_script.result);
    EXPECT_TRUE(records.empty());

    fn.SCardControl = nullptr;
    // Refilled because the failed request above left the list empty; otherwise the last check
    // would prove nothing.
    records = {{1, 2, 3}};
    EXPECT_EQ(pc::requestFeatureList(fn, 7, 192, &records), pc::kErrorInvalidFunction);
    EXPECT_TRUE(records.empty());
}

TEST(PcscCardPower, PowerModesBecomeTheCallsPcscLiteHas) {
    struct Case {
        uint32_t mode;
        pc::PowerCall call;
        uint32_t disposition;
    };
    const Case cases[] = {
        {0, pc::PowerCall::Disconnect, pc::kUnpowerCard},
        {1, pc::PowerCall::Reconnect, pc::kUnpowerCard},
        {2, pc::PowerCall::Reconnect, pc::kResetCard},
        {3, pc::PowerCall::None, pc::kLeaveCard},
    };
    for (const Case& c : cases) {
        const pc::CardPowerCall got = pc::cardPowerCall(c.mode);
        EXPECT_EQ(got.call, c.call) << c.mode;
        EXPECT_EQ(got.disposition, c.disposition) << c.mode;
    }
}

}  // namespace
