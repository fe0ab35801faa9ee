// Secure PIN entry end to end: CT_data on a PC/SC terminal, a private pcscd, the simulated
// keypad reader behind our IFD handler and the demo card, whose PIN 81 ("1234" in ASCII) and
// retry counter judge the PIN block the reader built.
#include <fstream>
#include <optional>
#include <sstream>

#include "TraceLog.h"
#include "ccidmisc.h"
#include "pcsc_terminal.h"
#include "zv/platform/ccid_codes.h"
#include "zv/sim/keypad_reader.h"

namespace pcsctest {
namespace {

using zv::sim::toHex;

// The emulation's choice of path for the two PIN commands, as the port's command table makes it.
int PinCommand(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
               uint16_t size, bool modify) {
    uint16_t n = 0;
    auto run = modify ? DoCCIDPINModify : DoCCIDPINVerify;
    if (PCSCFeatureByTag(pd, modify ? FEATURE_MODIFY_PIN_START : FEATURE_VERIFY_PIN_START)->code) {
        return run(pd, command, length, response, size, &n, kPinModeStart);
    }
    if (PCSCFeatureByTag(pd, modify ? FEATURE_MODIFY_PIN_DIRECT : FEATURE_VERIFY_PIN_DIRECT)
            ->code) {
        return run(pd, command, length, response, size, &n, kPinModeDirect);
    }
    if (!pd->ccid.identified) return 0;
    pd->ccid.context = pd->hContext;
    pd->ccid.card = pd->hCard;
    const int r = modify ? DoVaskCCIDPINModify(&pd->ccid, command, length, response, size, &n)
                         : DoVaskCCIDPINVerify(&pd->ccid, command, length, response, size, &n);
    return r == 0 ? n : (r == -1 ? -1 : 0);
}
int Verify(PortData* pd, uint8_t*, uint8_t*, const uint8_t* c, uint16_t n, uint8_t* r,
           uint16_t size) {
    return PinCommand(pd, c, n, r, size, false);
}
int Modify(PortData* pd, uint8_t*, uint8_t*, const uint8_t* c, uint16_t n, uint8_t* r,
           uint16_t size) {
    return PinCommand(pd, c, n, r, size, true);
}
const PCSCCTCommand kPinTable[] = {
    {0x20, 0x18, {0, 0}, &Verify},
    {0x20, 0x19, {0, 0}, &Modify},
    {0xFF, 0xFF, {0, 0}, nullptr},
};

// The driver query of the open: the maker's CCID driver and its PIN support bits.
int QueryDriver(PCSCCCIDInfo* ccid) {
    auto control = g_PCSCEntryPoints.fn.SCardControl;
    uint32_t n = 0;
    if (control(ccid->card, IOCTL_CCID_DRIVER_INFO, nullptr, 0, ccid->driverInfo,
                sizeof ccid->driverInfo, &n) != 0 ||
        n != kCcidDriverInfoSize) {
        return 0;
    }
    ccid->identified = 1;
    if (control(ccid->card, IOCTL_CCID_GET_CLASS_DESCRIPTOR, nullptr, 0, ccid->classDescriptor,
                sizeof ccid->classDescriptor, &n) == 0 &&
        n == kCcidClassDescriptorSize) {
        const uint8_t bits = ccid->classDescriptor[kCcidDescriptorPinSupport];
        ccid->pinVerifySupported = (bits & kCcidPinVerifySupported) ? 1 : 0;
        ccid->pinModifySupported = (bits & kCcidPinModifySupported) ? 1 : 0;
    }
    return 1;
}

// PIN 81 is "1234"; the commands ask for 4 ASCII digits.
const char* const kVerify = "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
const char* const kModify = "20 19 01 00 12 52 10 41 06 0A 00 24 00 81 08 FF FF FF FF FF FF FF FF";

class PinEndToEnd : public PcscTerminalTest {
  protected:
    void SetUp() override {
        PcscTerminalTest::SetUp();
        m_table.emplace(g_PCSCCommandTable, kPinTable);
        m_query.emplace(g_PCSCCCIDQuery, &QueryDriver);
        m_trace = m_registryDir + "/trace.log";
        RegistrySetLogLevel(15);
        RegistrySetLogfileName(m_trace.c_str(), m_trace.size() + 1);
        ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
        LogOpen();
    }
    void TearDown() override {
        LogClose();
        RegistrySetLogLevel(0);
        PcscTerminalTest::TearDown();
        m_query.reset();
        m_table.reset();
    }

    // One keypad reader with the demo card as terminal 1.
    void Open(zv::sim::KeypadOptions options) {
        m_reader = std::make_shared<zv::sim::KeypadReader>(
            zv::sim::ReaderInfo{"ZORVA Keypad", "ZORVA", "Keypad", "KP01"}, options);
        m_card = zv::sim::makeDemoCard();
        m_reader->insertCard(m_card);
        m_pcscd->addReader(m_reader);
        m_pcscd->start();
        const std::string name = m_pcscd->readerName(0);
        SetPort(1, "PCSC;" + name + ";0;0;reader via PCSC " + name + ": unknown readertyp");
        ASSERT_EQ(Init(1, 1), 0);
        ASSERT_EQ(toHex(Data(1, 0, 2, fromHex("00 A4 04 0C 06 D2 76 00 00 05 01")).data), "90 00");
    }

    std::string Pin(const char* command, const char* keys) {
        m_reader->pressKeys(keys);
        const Answer a = Data(1, 1, 2, fromHex(command));
        EXPECT_EQ(a.rc, 0) << keys;
        return toHex(a.data);
    }

    std::string TraceText() {
        std::ifstream in(m_trace);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    struct Case {
        const char* keys;
        const char* answer;
        int retries;
    };
    // Right, wrong (the card counts it), cancelled and timed out on the keypad.
    void RunVerifyCases() {
        const Case cases[] = {
            {"1234", "90 00", 3}, {"1243", "63 C2", 2}, {"12C", "64 01", 2},
            {"12", "64 00", 2},   {"1234", "90 00", 3},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(Pin(kVerify, c.keys), c.answer) << c.keys;
            EXPECT_EQ(m_card->retriesLeft(0x81), c.retries) << c.keys;
        }
    }
    // Old PIN, new PIN, its confirmation: the card judges the old one.
    void RunModifyCases() {
        EXPECT_EQ(Pin(kModify, "999988888888"), "63 C2");
        EXPECT_EQ(Pin(kModify, "12C"), "64 01");
        EXPECT_EQ(Pin(kModify, "123488"), "64 00");
        EXPECT_EQ(Pin(kModify, "123482648264"), "90 00");
        EXPECT_EQ(toHex(*m_card->pinValue(0x81)), "38 32 36 34");
        EXPECT_EQ(m_card->retriesLeft(0x81), 3);
    }

    std::string m_trace;
    std::optional<Seam<const PCSCCTCommand*>::Override> m_table;
    std::optional<Seam<PCSCCCIDQuery>::Override> m_query;
    std::shared_ptr<zv::sim::KeypadReader> m_reader;
    std::shared_ptr<zv::sim::FileSystemCard> m_card;
};

TEST_F(PinEndToEnd, DirectMode) {
    zv::sim::KeypadOptions options;
    options.features.noKeypress = true;
    Open(options);
    RunVerifyCases();
    RunModifyCases();
    EXPECT_EQ(m_reader->keysLeft(), 0u);
}

TEST_F(PinEndToEnd, StartFinishMode) {
    Open({});
    RunVerifyCases();
    RunModifyCases();
    EXPECT_EQ(m_reader->keysLeft(), 0u);
}

TEST_F(PinEndToEnd, ThroughTheCcidDriversOwnRequests) {
    zv::sim::KeypadOptions options;
    options.features = {.pinVerify = true, .pinModify = true, .noKeypress = true};
    Open(options);
    // Without part-10 PIN features the driver's own requests carry the entry.
    int index = CTFindEntry(1);
    ASSERT_GE(index, 0);
    PortData* pd = CTContextTable[index].portData;
    for (uint32_t tag : {FEATURE_VERIFY_PIN_DIRECT, FEATURE_MODIFY_PIN_DIRECT}) {
        PCSCFeatureByTag(pd, tag)->code = 0;
    }
    ASSERT_EQ(pd->ccid.identified, 1u);
    EXPECT_EQ(Pin(kVerify, "1234"), "90 00");
    EXPECT_EQ(Pin(kVerify, "4321"), "63 C2");
    EXPECT_EQ(Pin(kModify, "123456785678"), "90 00");
    EXPECT_EQ(toHex(*m_card->pinValue(0x81)), "35 36 37 38");
}

TEST_F(PinEndToEnd, TraceHoldsNoPinDigits) {
    Open({});
    EXPECT_EQ(Pin(kVerify, "1234"), "90 00");
    EXPECT_EQ(Pin(kModify, "123482648264"), "90 00");
    // INPUT from the keypad goes to the reader, whose digits come back.
    EXPECT_EQ(Pin("20 16 50 00 00", "5917E"), "35 39 31 37 90 00");
    // A plain VERIFY from the application carries the PIN itself.
    EXPECT_EQ(toHex(Data(1, 0, 2, fromHex("00 20 00 81 04 38 32 36 34")).data), "90 00");
    LogClose();

    const std::string trace = TraceText();
    ASSERT_NE(trace.find("PCSCSendFeatureRequest"), std::string::npos) << "nothing traced";
    for (const char* secret : {"31 32 33 34", "38 32 36 34", "35 39 31 37"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
    }
    LogOpen();
}

}  // namespace
}  // namespace pcsctest
