// Mini drivers of the CCID driver: registration and its refusals, binding by the reader's
// MiniDriver value with one load per mini driver and its reference count, unit numbers from the
// mini driver's mask, the record's settings (shared open by version), the factory's device
// check, and the extension driver's handler with its own Parameters key.
#include <cstdio>
#include <fstream>

#include "KCcidSlotPdo.h"
#include "ccid_fixture.h"
#include "zorccex.h"

namespace zorccid::testing {
namespace {

int g_zorccexEntries = 0;
NTSTATUS zorccexEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    ++g_zorccexEntries;
    return zorccex::ZorccexDriverEntry(driver, path);
}

// A mini driver of the test: a Version 1 record without shared open, and a factory whose device
// check refuses when told to.
bool g_refuse = false;
struct TestFactory : KMiniDriverFactory {
    KCcidProtocolHandler* CreateProtocolHandler(const UCHAR*) override { return nullptr; }
    NTSTATUS CheckDevice(const UCHAR* device, const UCHAR* classDescriptor) override {
        if (!device || !classDescriptor) return STATUS_INVALID_PARAMETER;
        return g_refuse ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    }
} g_testFactory;
UNICODE_STRING g_testName;

NTSTATUS registerTestMini(PDRIVER_OBJECT driver, KMiniDriverFactory* factory, ULONG version) {
    RtlInitUnicodeString(&g_testName, u"TestMini");
    USBCCID_MINI_INIT_STRUCT r{};
    r.Version = version;
    r.Factory = factory;
    r.ServiceName = &g_testName;
    r.AllowSharedOpen = FALSE;
    r.ReadDelay = 7;
    r.NoAbortSupport = TRUE;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return InitializeUsbccidMiniDriver(driver, &r);
}
NTSTATUS versionOneEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    return registerTestMini(d, &g_testFactory, 1);
}
NTSTATUS nullFactoryEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    return registerTestMini(d, nullptr, 2);
}

std::string instanceOf(unsigned port) {
    char b[64];
    std::snprintf(b, sizeof b, "USB\\VID_E7A2&PID_3001\\%04u", port);
    return b;
}

bool loaded(const std::string& service) {
    for (const auto& s : zv::kernel::loadedDrivers()) {
        if (s == service) return true;
    }
    return false;
}

// A reader object for a handler: the slot and the library's extension.
class TestReader : public KSmcReader {
  public:
    explicit TestReader(KCcidUsbDevice* d) {
        m_usb = d;
        m_smartcard.Version = SMCLIB_VERSION;
        ok = SmartcardInitialize(&m_smartcard) == STATUS_SUCCESS;
        m_channel = &m_bytes;
    }
    ~TestReader() override { SmartcardExit(&m_smartcard); }
    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
    NTSTATUS CardPower() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS Transmit() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS CardTracking() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetProtocol() override { return STATUS_NOT_SUPPORTED; }
    bool ok = false;

  private:
    KByteChannel m_bytes;
};

class MiniDriverTest : public CcidTest {
  protected:
    void SetUp() override {
        CcidTest::SetUp();
        g_zorccexEntries = 0;
        g_refuse = false;
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("zorccex", zorccexEntry), STATUS_SUCCESS);
    }
    // The next reader, its MiniDriver value set before the driver reads it; null when it did
    // not start.
    KCcidUsbDevice* plugNamed(const std::string& mini, std::uint32_t* port,
                              zv::sim::CcidReaderConfig c = {}) {
        setString(enumKey(instanceOf(++m_plugs)) + "\\Device Parameters", "MiniDriver", mini);
        auto model = makeReader(c);
        m_models.push_back(model);
        KCcidUsbDevice* d = start(model);
        *port = m_port;
        return d;
    }
    Ticker m_ticker{m_host.clock()};
    unsigned m_plugs = 0;
    std::vector<std::shared_ptr<zv::sim::CcidReaderModel>> m_models;
};

TEST_F(MiniDriverTest, TwoReadersShareOneLoadUntilTheLastGoes) {
    EXPECT_EQ(g_zorccexEntries, 1);
    std::uint32_t a = 0, b = 0;
    KCcidUsbDevice* first = plugNamed("ZORCCEX", &a);
    KCcidUsbDevice* second = plugNamed("zorccex", &b);  // the name is matched without case
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_zorccexEntries, 1);
    EXPECT_EQ(MiniDriverReferences(u"ZORCCEX"), 2);
    // The record's settings and the card-slot ids' prefix.
    EXPECT_NE(first->MiniDriverFactory(), nullptr);
    EXPECT_EQ(first->MiniDriverVersion(), 2u);
    EXPECT_TRUE(first->SharedOpen());
    EXPECT_TRUE(first->AbortSupported());
    EXPECT_EQ(std::string(first->IdPrefix()), "ZORCCEX");
    ASSERT_NE(first->Child(0), nullptr);
    EXPECT_EQ(first->Child(0)->DeviceId().rfind("ZORCCEX_E7A2_3001", 0), 0u)
        << first->Child(0)->DeviceId();

    m_host.unplug(a);
    EXPECT_EQ(MiniDriverReferences(u"ZORCCEX"), 1);
    EXPECT_TRUE(loaded("zorccex"));
    m_host.unplug(b);
    EXPECT_EQ(MiniDriverReferences(u"ZORCCEX"), -1);
    EXPECT_FALSE(loaded("zorccex"));
}

TEST_F(MiniDriverTest, OwnUnitNumbersComeFromTheMiniDriversMask) {
    std::uint32_t ports[3] = {};
    for (unsigned i = 0; i < 3; ++i) {
        KCcidUsbDevice* d = plugNamed("ZORCCEX", &ports[i]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->UnitNo(), i + 1);
    }
    m_host.unplug(ports[1]);
    std::uint32_t again = 0;
    KCcidUsbDevice* d = plugNamed("ZORCCEX", &again);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->UnitNo(), 2u);
    EXPECT_EQ(getDword(enumKey(instanceOf(m_plugs)) + "\\Device Parameters", "UnitNo"), 2u);
}

TEST_F(MiniDriverTest, VersionOneKeepsSharedOpenAndTheFactoryChecksDevices) {
    ASSERT_EQ(zv::kernel::registerBuiltinDriver("testmini", versionOneEntry), STATUS_SUCCESS);
    std::uint32_t port = 0;
    KCcidUsbDevice* d = plugNamed("TESTMINI", &port);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->MiniDriverVersion(), 1u);
    EXPECT_TRUE(d->SharedOpen());  // not taken from a Version 1 record
    EXPECT_FALSE(d->AbortSupported());
    g_refuse = true;
    KCcidUsbDevice* refused = plugNamed("TESTMINI", &port);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(g_lastStart, STATUS_NOT_SUPPORTED);
}

TEST_F(MiniDriverTest, RefusedRegistrationsAndUnknownMiniDrivers) {
    // A null factory: the mini driver's DriverEntry fails with the registration's status.
    EXPECT_EQ(zv::kernel::registerBuiltinDriver("nullfactory", nullFactoryEntry),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(MiniDriverReferences(u"TestMini"), -1);
    USBCCID_MINI_INIT_STRUCT r{};
    r.Version = 3;
    r.Factory = &g_testFactory;
    r.ServiceName = &g_testName;
    EXPECT_EQ(InitializeUsbccidMiniDriver(nullptr, &r), STATUS_UNSUCCESSFUL);
    r.Version = 2;
    r.ServiceName = nullptr;
    EXPECT_EQ(InitializeUsbccidMiniDriver(nullptr, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InitializeUsbccidMiniDriver(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // A reader naming a mini driver that is nowhere: it does not start.
    std::uint32_t port = 0;
    EXPECT_EQ(plugNamed("NOSUCHMINI", &port), nullptr);
}

TEST_F(MiniDriverTest, ExtensionHandlerIsThePinPadHandlerOnShortApdus) {
    zv::sim::CcidReaderConfig c;
    c.pinSupport = 0;
    std::uint32_t port = 0;
    KCcidUsbDevice* d = plugNamed("ZORCCEX", &port, c);
    ASSERT_NE(d, nullptr);
    KMiniDriverFactory* f = d->MiniDriverFactory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->CheckDevice(d->ClassDescriptor().Bytes(), d->ClassDescriptor().Bytes()),
              STATUS_SUCCESS);
    for (bool keyPresent : {false, true}) {
        SCOPED_TRACE(keyPresent ? "Parameters key without the value" : "no Parameters key");
        if (keyPresent)
            setDword("SYSTEM\\CurrentControlSet\\Services\\ZORCCEX\\Parameters", "Other", 1);
        std::unique_ptr<KCcidProtocolHandler> h(
            f->CreateProtocolHandler(d->ClassDescriptor().Bytes()));
        ASSERT_NE(h, nullptr);
        auto* pinpad = dynamic_cast<KPinPadHandlerOn<KApduProtocolHandler>*>(h.get());
        ASSERT_NE(pinpad, nullptr);
        EXPECT_EQ(dynamic_cast<KExtendedApduProtocolHandler*>(h.get()), nullptr);
        TestReader reader(d);
        ASSERT_TRUE(reader.ok);
        ASSERT_EQ(h->Initialize(&reader), STATUS_SUCCESS);
        // Unreadable key: the setting counts as 0 and the reader-direct code stays listed.
        EXPECT_EQ(pinpad->Features().count, keyPresent ? 0u : 1u);
    }
}

}  // namespace
}  // namespace zorccid::testing
