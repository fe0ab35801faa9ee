#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PCSCMisc.h"
#include "TerminalFiles.h"
#include "ct_api.h"
#include "ct_pcsc.h"
#include "hex.h"
#include "zv/platform/ccid_codes.h"

namespace {

namespace pc = zv::platform::pcsc;
using Bytes = std::vector<uint8_t>;

constexpr ScHandle kCard = 0x5A5A;

// The driver behind SCardControl: an answer per control code, given back the way a driver does
// (a buffer too small for the answer fails), and every call it got.
struct ScriptedAnswer {
    ScResult result = pc::kScardSuccess;
    Bytes bytes;
    // Entries with two initializers keep -1, which reports the real size of bytes. The signed
    // 64-bit type keeps -1 apart from every uint32_t length.
    int64_t claimedLength = -1;  // >= 0: the returned length reported, whatever was copied
};

struct ControlCall {
    ScHandle card;
    uint32_t code;
    uint32_t inLength;
    uint32_t outSize;
};

// scriptedControl has no parameter for a test's own data, so script and log are globals.
std::map<uint32_t, ScriptedAnswer> g_answers;
std::vector<ControlCall> g_calls;

ScResult scriptedControl(ScHandle card, uint32_t code, const void*, uint32_t inLength, void* out,
                         uint32_t outSize, uint32_t* returned) {
    // Logged before the outcome is decided, so refused requests count in g_calls too.
    g_calls.push_back({card, code, inLength, outSize});
    *returned = 0;
    const auto it = g_answers.find(code);
    // A code without a script fails like one the driver does not know; the OtherDriver case below
    // depends on it.
    if (it == g_answers.end()) return pc::kErrorInvalidFunction;
    const ScriptedAnswer& a = it->second;
    if (a.result != pc::kScardSuccess) return a.result;
    // Nothing is copied here and the returned length stays 0, as for a 9-byte answer to an 8-byte
    // buffer.
    if (a.bytes.size() > outSize) return pc::kScardEInsufficientBuffer;
    // data() of an empty vector may be null, which memcpy must not get even for a length of 0.
    if (!a.bytes.empty()) std::memcpy(out, a.bytes.data(), a.bytes.size());
    *returned = a.claimedLength >= 0 ? static_cast<uint32_t>(a.claimedLength)
                                     : static_cast<uint32_t>(a.bytes.size());
    return pc::kScardSuccess;
}

// Zero-filled apart from its length, its type and, when size reaches that far, the PIN byte. size
// must be at least 2, because the first two bytes are written unchecked.
Bytes descriptor(size_t size, uint8_t pinSupport) {
    Bytes d(size, 0);
    d[0] = static_cast<uint8_t>(size);
    d[1] = 0x21;
    if (size > kCcidDescriptorPinSupport) d[kCcidDescriptorPinSupport] = pinSupport;
    return d;
}

const Bytes kOurDriverInfo = hex("0C 00 DB 07 43 43 49 44");  // 0C 00 DB 07 "CCID"

class CcidQueryTest : public testing::Test {
  protected:
    void SetUp() override {
        m_saved = g_PCSCEntryPoints.fn;
        // Entry points a test does not set itself stay empty.
        g_PCSCEntryPoints.fn = {};
        g_PCSCEntryPoints.fn.SCardControl = scriptedControl;
        g_answers.clear();
        g_calls.clear();
    }
    void TearDown() override { g_PCSCEntryPoints.fn = m_saved; }

    pc::EntryPoints m_saved{};
};

// calls is 1 when the driver information was already rejected and 2 when the class descriptor was
// asked for as well.
struct QueryCase {
    const char* name;
    ScriptedAnswer info;
    ScriptedAnswer classDescriptor;
    int result;
    uint32_t identified;
    uint32_t verify;
    uint32_t modify;
    size_t calls;
};

// googletest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

const ScriptedAnswer kOk54 = {pc::kScardSuccess, descriptor(54, 0x03)};

// Copies kOurDriverInfo and kOk54, so both must be defined above it. In the PIN byte 01 stands for
// verify and 02 for modify: 03 gives both and FC neither. A bad descriptor gives -2 but leaves
// identified at 1, since the driver information had already been accepted.
const QueryCase kQueries[] = {
    {"VerifyAndModify", {pc::kScardSuccess, kOurDriverInfo}, kOk54, 0, 1, 1, 1, 2},
    {"VerifyOnly",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(54, 0x01)},
     0,
     1,
     1,
     0,
     2},
    {"ModifyOnly",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(54, 0x02)},
     0,
     1,
     0,
     1,
     2},
    {"NoPinPad",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(54, 0x00)},
     0,
     1,
     0,
     0,
     2},
    {"OtherPinBitsMeanNothing",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(54, 0xFC)},
     0,
     1,
     0,
     0,
     2},
    // Only the length of the driver information counts.
    {"AnyEightBytesIdentify", {pc::kScardSuccess, Bytes(8, 0)}, kOk54, 0, 1, 1, 1, 2},
    {"InfoSevenBytes", {pc::kScardSuccess, Bytes(7, 1)}, kOk54, -2, 0, 0, 0, 1},
    {"InfoNineBytesDoNotFit", {pc::kScardSuccess, Bytes(9, 1)}, kOk54, -2, 0, 0, 0, 1},
    {"InfoEmpty", {pc::kScardSuccess, {}}, kOk54, -2, 0, 0, 0, 1},
    {"InfoClaimsMoreThanTheBuffer",
     {pc::kScardSuccess, kOurDriverInfo, 4096},
     kOk54,
     -2,
     0,
     0,
     0,
     1},
    {"InfoFails", {pc::kErrorInvalidFunction, {}}, kOk54, -2, 0, 0, 0, 1},
    {"Descriptor53Bytes",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(53, 0)},
     -2,
     1,
     0,
     0,
     2},
    {"Descriptor53BytesWithPinBitBeyond",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(54, 0x03), 53},
     -2,
     1,
     0,
     0,
     2},
    {"Descriptor55BytesDoNotFit",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(55, 0x03)},
     -2,
     1,
     0,
     0,
     2},
    {"DescriptorClaimsMore",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardSuccess, descriptor(54, 0x03), 60},
     -2,
     1,
     0,
     0,
     2},
    {"DescriptorFails",
     {pc::kScardSuccess, kOurDriverInfo},
     {pc::kScardEInvalidParameter, {}},
     -2,
     1,
     0,
     0,
     2},
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second testing::Test
// base.
class CcidQueryCaseTest : public CcidQueryTest, public testing::WithParamInterface<QueryCase> {};

TEST_P(CcidQueryCaseTest, TakesOnlyTheExactAnswersOfOurDriver) {
    const QueryCase& c = GetParam();
    g_answers[IOCTL_CCID_DRIVER_INFO] = c.info;
    g_answers[IOCTL_CCID_GET_CLASS_DESCRIPTOR] = c.classDescriptor;
    PCSCCCIDInfo ccid{};
    ccid.card = kCard;
    EXPECT_EQ(CCIDQueryDriverInfo(&ccid), c.result);
    EXPECT_EQ(ccid.identified, c.identified);
    EXPECT_EQ(ccid.pinVerifySupported, c.verify);
    EXPECT_EQ(ccid.pinModifySupported, c.modify);
    // Must stop the test on a mismatch: the loop indexes two-element arrays by the number of calls
    // made.
    ASSERT_EQ(g_calls.size(), c.calls);
    const uint32_t codes[] = {IOCTL_CCID_DRIVER_INFO, IOCTL_CCID_GET_CLASS_DESCRIPTOR};
    // The query has to offer exactly these sizes; a larger buffer would let the 9-byte and 55-byte
    // answers through.
    const uint32_t sizes[] = {kCcidDriverInfoSize, kCcidClassDescriptorSize};
    for (size_t i = 0; i < g_calls.size(); ++i) {
        EXPECT_EQ(g_calls[i].card, kCard);
        EXPECT_EQ(g_calls[i].code, codes[i]);
        EXPECT_EQ(g_calls[i].inLength, 0u);
        EXPECT_EQ(g_calls[i].outSize, sizes[i]);
    }
}

// googletest accepts only letters, digits and underscores here and needs unique names, which binds
// the names in kQueries.
INSTANTIATE_TEST_SUITE_P(Cases, CcidQueryCaseTest, testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CcidQueryTest, WithoutControlOrRecordNothingIsAsked) {
    PCSCCCIDInfo ccid{};
    EXPECT_EQ(CCIDQueryDriverInfo(nullptr), -2);
    g_PCSCEntryPoints.fn.SCardControl = nullptr;
    EXPECT_EQ(CCIDQueryDriverInfo(&ccid), -2);
    EXPECT_TRUE(g_calls.empty());
}

// Uses one record twice, so values left by the successful first query would show after the second
// one fails.
TEST_F(CcidQueryTest, AFailedQueryLeavesNoEarlierIdentification) {
    g_answers[IOCTL_CCID_DRIVER_INFO] = {pc::kScardSuccess, kOurDriverInfo};
    g_answers[IOCTL_CCID_GET_CLASS_DESCRIPTOR] = kOk54;
    PCSCCCIDInfo ccid{};
    ASSERT_EQ(CCIDQueryDriverInfo(&ccid), 0);
    g_answers[IOCTL_CCID_DRIVER_INFO] = {pc::kErrorInvalidFunction, {}};
    EXPECT_EQ(CCIDQueryDriverInfo(&ccid), -2);
    EXPECT_EQ(ccid.identified + ccid.pinVerifySupported + ccid.pinModifySupported, 0u);
}

// The PC/SC port's open runs the query: a keypad reader on our driver becomes a keypad
// terminal without display.
class PcscOpenSlotTest : public CcidQueryTest {
  protected:
    static ScResult establish(uint32_t, const void*, const void*, ScContext* context) {
        *context = 0x77;
        return pc::kScardSuccess;
    }
    static ScResult connect(ScContext, const char*, uint32_t, uint32_t, ScHandle* card,
                            uint32_t* protocol) {
        *card = kCard;
        *protocol = pc::kProtocolT1;
        return pc::kScardSuccess;
    }
    static ScResult done(uintptr_t) { return pc::kScardSuccess; }
    static ScResult disconnect(ScHandle, uint32_t) { return pc::kScardSuccess; }
    // Fails for every attribute, so the open has to succeed without any.
    static ScResult noAttribute(ScHandle, uint32_t, uint8_t*, uint32_t* length) {
        *length = 0;
        return pc::kScardEUnknownReader;
    }

    void SetUp() override {
        CcidQueryTest::SetUp();
        CTInstallLayers();
        // Set after the base SetUp, which empties the table and would wipe these entries.
        auto& fn = g_PCSCEntryPoints.fn;
        fn.SCardEstablishContext = establish;
        fn.SCardConnectA = connect;
        fn.SCardReleaseContext = done;
        fn.SCardDisconnect = disconnect;
        fn.SCardGetAttrib = noAttribute;
        // An entry of the table, as the port driver finds its terminal by the port record.
        m_entry = &CTContextTable[kCtContextCount - 1];
        m_entry->portData = new PortData{};
        m_entry->portData->owner = m_entry;
        m_entry->portData->state = PCSC_STATE_LIBRARY;
    }
    // The entry belongs to a process-wide table, so its pointer and flags are cleared for later
    // tests.
    void TearDown() override {
        delete m_entry->portData;
        m_entry->portData = nullptr;
        m_entry->display = m_entry->keypad = 0;
        CcidQueryTest::TearDown();
    }

    CTContext* m_entry = nullptr;
};

TEST_F(PcscOpenSlotTest, PinPadOfOurDriverMakesAKeypadTerminal) {
    struct Case {
        const char* name;
        bool ourDriver;
        uint8_t pinSupport;
        uint32_t display;
        uint32_t keypad;
    };
    // The verify bit alone decides: with modify only, or with 03 from a driver that was not
    // identified, the display stays 1 and the keypad 0.
    const Case cases[] = {
        {"VerifySupported", true, 0x01, 0, 1},
        {"ModifyOnly", true, 0x02, 1, 0},
        {"OtherDriver", false, 0x03, 1, 0},
    };
    for (const Case& c : cases) {
        // Otherwise OtherDriver would inherit the driver information scripted for the case before
        // it.
        g_answers.clear();
        if (c.ourDriver) g_answers[IOCTL_CCID_DRIVER_INFO] = {pc::kScardSuccess, kOurDriverInfo};
        g_answers[IOCTL_CCID_GET_CLASS_DESCRIPTOR] = {pc::kScardSuccess,
                                                      descriptor(54, c.pinSupport)};
        // The opposite of a keypad terminal's flags, set again each round because an earlier open
        // may have changed them.
        m_entry->display = 1;
        m_entry->keypad = 0;
        ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "ZORVA Std Reader 0"), 1) << c.name;
        EXPECT_EQ(m_entry->portData->ccid.identified, c.ourDriver ? 1u : 0u) << c.name;
        EXPECT_EQ(m_entry->portData->ccid.card, kCard) << c.name;
        EXPECT_EQ(m_entry->display, c.display) << c.name;
        EXPECT_EQ(m_entry->keypad, c.keypad) << c.name;
        PCSCClosePort(&m_entry->portRecord);
    }
}

// Preparing a PC/SC port builds the identity from the stored FF FF FF FF: a PC/SC reader has
// none of the native capabilities until the open finds them.
TEST(PcscPrepareSlotTest, PreparedPortLoadsPcscCapabilities) {
    CTInstallLayers();
    CTContext entry;
    // Start at 1 so that the zeros below prove that the prepare call wrote them.
    entry.flag1 = entry.display = entry.keypad = entry.AlphaDisplay = 1;
    PCSCPreparePortData(&entry);
    EXPECT_EQ(entry.flag1 + entry.display + entry.keypad + entry.AlphaDisplay, 0u);
    EXPECT_NE(entry.treeState, nullptr);
    EXPECT_EQ(entry.identityCached, 0);
    EXPECT_EQ(entry.pcscPort, 0);
    // The entry is a local outside the table, so the test frees what hangs on it.
    PCSCFreePortData(&entry);
    FreeTreeState(&entry);
}

}  // namespace
