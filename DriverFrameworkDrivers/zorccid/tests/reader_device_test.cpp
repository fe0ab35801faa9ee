// The reader device on each card slot as applications reach it: opened through its smart-card
// reader interface in the driver host, the standard smart-card requests through the library to
// the simulated reader, the driver's own requests with their size rules, the reader's PIN
// entry, card tracking and an unplug while a request runs.
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include "KCcidReaderFdo.h"
#include "ccid_fixture.h"
#include "ccid_ioctl.h"
#include "zv/kernel/host.h"

namespace zorccid::testing {
namespace {

namespace k = zv::kernel;
using Bytes = std::vector<UCHAR>;

constexpr GUID kReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
constexpr GUID kCcidInterface = {
    0x92FC609D, 0x2A20, 0x42DE, {0x8A, 0xF7, 0x61, 0x57, 0x7E, 0x99, 0xB6, 0xE7}};

Bytes u32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

struct Answer {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    Bytes data;

    // Waits for the end (a guard against a hang, not a time limit).
    bool wait() {
        std::unique_lock l(lock);
        return cv.wait_for(l, std::chrono::seconds(60), [this] { return done; });
    }
    bool finished() {
        std::lock_guard g(lock);
        return done;
    }
};

// A card that answers nothing at all: a PIN entry without a response.
class SilentAnswerCard : public zv::sim::CcidCard {
  public:
    std::vector<std::uint8_t> powerOn(std::uint8_t) override { return {0x3B, 0x02, 0x14, 0x50}; }
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>&, std::uint16_t) override {
        return {};
    }
};

class ReaderDeviceTest : public CcidTest {
  protected:
    void TearDown() override {
        for (auto& f : m_files) f->close();
        m_files.clear();
    }

    // Plugs the reader in with a card (or none) and waits for its reader interface.
    void plugReader(zv::sim::CcidReaderConfig c,
                    std::shared_ptr<zv::sim::CcidCard> card = std::make_shared<zv::sim::EchoCard>(),
                    bool builtIn = false) {
        if (builtIn) {
            // The host numbers its ports from 1 on.
            char instance[64];
            std::snprintf(instance, sizeof instance, "USB\\VID_E7A2&PID_3001\\%04u", m_port + 1);
            setString(enumKey(instance) + "\\Device Parameters", "MiniDriver", "true");
        }
        m_model = makeReader(std::move(c));
        if (card) m_model->insertCard(0, card, false);
        ASSERT_EQ(plug(m_model, &m_port), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(k::interfaceLinks(kReaderInterface).size(), 1u);
    }
    // The reader device read the slot's state at its start; a card there that is not active
    // holds the next power-on for the EMV wait, which passes here. Virtual time stands still
    // otherwise: no wait of a test ends by time.
    void settle() {
        k::waitForPnpIdle();
        m_host.clock().advance(std::chrono::milliseconds(500));
    }

    NTSTATUS open(k::UserFile** out) {
        const auto links = k::interfaceLinks(kReaderInterface);
        if (links.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        std::unique_ptr<k::UserFile> f;
        const NTSTATUS s =
            k::openUserFile(links[0], k::OpenAccess::ReadWrite, k::Caller{true, 3}, &f);
        if (NT_SUCCESS(s)) {
            *out = f.get();
            m_files.push_back(std::move(f));
        }
        return s;
    }

    std::shared_ptr<Answer> start(k::UserFile* f, ULONG code, Bytes in, ULONG out) {
        auto a = std::make_shared<Answer>();
        f->deviceIoControl(++m_id, code, std::move(in), out, [a](k::Completion c) {
            std::lock_guard g(a->lock);
            a->status = c.status;
            a->data.assign(c.data.begin(),
                           c.data.begin() + std::min<std::size_t>(c.data.size(), c.information));
            a->done = true;
            a->cv.notify_all();
        });
        return a;
    }
    std::shared_ptr<Answer> ioctl(k::UserFile* f, ULONG code, Bytes in, ULONG out) {
        auto a = start(f, code, std::move(in), out);
        EXPECT_TRUE(a->wait());
        return a;
    }
    // Power-up and T=1 as an application's connect does it.
    void connect(k::UserFile* f) {
        // A power-on after a reply that showed the card inactive waits the EMV time: virtual
        // time moves on while the power request runs, and only then.
        // The driver runs the request on the caller's thread.
        std::shared_ptr<Answer> atr;
        std::atomic<bool> started{false};
        std::thread caller([&] {
            auto a = start(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
            atr = a;
            started = true;
        });
        for (int i = 0; i < 20000 && !started; ++i) {  // a guard against a hang
            m_host.clock().advance(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        caller.join();
        ASSERT_TRUE(atr->wait());
        ASSERT_EQ(atr->status, STATUS_SUCCESS);
        auto p =
            ioctl(f, IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
        ASSERT_EQ(p->status, STATUS_SUCCESS);
    }
    ULONG state(k::UserFile* f) {
        auto s = ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4);
        return s->data.size() == 4 ? le32(s->data.data()) : 0xFFFFFFFF;
    }

    std::shared_ptr<zv::sim::CcidReaderModel> m_model;
    std::vector<std::unique_ptr<k::UserFile>> m_files;
    std::uint32_t m_id = 0;
};

TEST_F(ReaderDeviceTest, EachSlotGetsAReaderDeviceWithBothInterfaces) {
    zv::sim::CcidReaderConfig c;
    c.maxSlotIndex = 1;
    m_model = makeReader(c);
    ASSERT_EQ(plug(m_model, &m_port), STATUS_SUCCESS);
    k::waitForPnpIdle();
    EXPECT_EQ(k::interfaceLinks(kReaderInterface).size(), 2u);
    EXPECT_EQ(k::interfaceLinks(kCcidInterface).size(), 2u);
    m_host.unplug(m_port);
    k::waitForPnpIdle();
    EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
    EXPECT_TRUE(k::interfaceLinks(kCcidInterface).empty());
}

TEST_F(ReaderDeviceTest, AGenericReaderOpensOnceABuiltInPinPadReaderAgain) {
    for (bool builtIn : {false, true}) {
        SCOPED_TRACE(builtIn ? "built-in" : "generic");
        plugReader({}, std::make_shared<zv::sim::EchoCard>(), builtIn);
        k::UserFile *first = nullptr, *second = nullptr;
        ASSERT_EQ(open(&first), STATUS_SUCCESS);
        EXPECT_EQ(open(&second), builtIn ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        // The refused open left the count alone: after the close the reader opens again.
        for (auto& f : m_files) f->close();
        m_files.clear();
        EXPECT_EQ(open(&first), STATUS_SUCCESS);
        for (auto& f : m_files) f->close();
        m_files.clear();
        m_host.unplug(m_port);
        k::waitForPnpIdle();
    }
}

TEST_F(ReaderDeviceTest, StandardRequestsReachTheCardThroughTheLibrary) {
    plugReader({});
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    // Present and not powered; the reader's names from its card-slot device.
    EXPECT_EQ(state(f), ULONG(SCARD_SWALLOWED));
    auto vendor = ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 64);
    ASSERT_EQ(vendor->status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(vendor->data.begin(), vendor->data.end()).substr(0, 13), "ZORVA Systems");
    auto atr = ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr->status, STATUS_SUCCESS);
    EXPECT_EQ(atr->data, (Bytes{0x3B, 0x02, 0x14, 0x50}));
    auto p = ioctl(f, IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(p->status, STATUS_SUCCESS);
    EXPECT_EQ(p->data, u32(SCARD_PROTOCOL_T0));
    EXPECT_EQ(state(f), ULONG(SCARD_SPECIFIC));
    Bytes request = u32(SCARD_PROTOCOL_T0);
    Bytes header = u32(8);
    request.insert(request.end(), header.begin(), header.end());
    const Bytes apdu{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    request.insert(request.end(), apdu.begin(), apdu.end());
    auto t = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, request, 300);
    ASSERT_EQ(t->status, STATUS_SUCCESS);
    ASSERT_GE(t->data.size(), 8u);
    Bytes response(t->data.begin() + 8, t->data.end());
    Bytes expected = apdu;
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(response, expected);
}

TEST_F(ReaderDeviceTest, DriverRequestsKeepTheirSizeRules) {
    zv::sim::CcidReaderConfig c;
    c.pinSupport = 0x01;  // verification only
    plugReader(c);
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    const Bytes wrong{0x6B, 0x80};
    struct Case {
        const char* name;
        ULONG code;
        Bytes input;
        ULONG output;
        NTSTATUS status;
        Bytes answer;  // empty: only the length is checked
        size_t length;
    } cases[] = {
        {"driver info",
         IOCTL_CCID_DRIVER_INFO,
         {},
         8,
         STATUS_SUCCESS,
         {0x0C, 0x00, 0xDB, 0x07, 0x43, 0x43, 0x49, 0x44},
         8},
        {"driver info short", IOCTL_CCID_DRIVER_INFO, {}, 7, STATUS_BUFFER_TOO_SMALL, {}, 0},
        {"class descriptor", IOCTL_CCID_GET_CLASS_DESCRIPTOR, {}, 60, STATUS_SUCCESS, {}, 54},
        {"class descriptor short",
         IOCTL_CCID_GET_CLASS_DESCRIPTOR,
         {},
         53,
         STATUS_BUFFER_TOO_SMALL,
         {},
         0},
        {"reader index", IOCTL_CCID_GET_READER_INDEX, {}, 4, STATUS_SUCCESS, {}, 4},
        {"reader index short", IOCTL_CCID_GET_READER_INDEX, {}, 3, STATUS_SUCCESS, wrong, 2},
        {"identity word",
         IOCTL_CCID_GET_IDENTITY_WORD,
         {},
         7,
         STATUS_SUCCESS,
         u32(kIdentityWord),
         4},
        {"identity word room 8", IOCTL_CCID_GET_IDENTITY_WORD, {}, 8, STATUS_SUCCESS, wrong, 2},
        {"verify with 10 bytes", IOCTL_CCID_VERIFY_PIN, Bytes(10), 16, STATUS_SUCCESS, wrong, 2},
        {"verify with 10 bytes, no room",
         IOCTL_CCID_VERIFY_PIN,
         Bytes(10),
         1,
         STATUS_SUCCESS,
         {},
         0},
        {"modify on a verify-only reader",
         IOCTL_CCID_MODIFY_PIN,
         Bytes(24),
         16,
         STATUS_NOT_SUPPORTED,
         {},
         0},
        {"operating mode short", IOCTL_CCID_SET_OPERATING_MODE, Bytes(2), 2, STATUS_SUCCESS, wrong,
         2},
        {"operating mode 0", IOCTL_CCID_SET_OPERATING_MODE, u32(0), 0, STATUS_SUCCESS, {}, 0},
        {"lock without the mechanics", IOCTL_CCID_LOCK_CARD, {}, 0, STATUS_NOT_SUPPORTED, {}, 0},
        {"unknown code", 0x00222FFC, {}, 8, STATUS_INVALID_DEVICE_REQUEST, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = ioctl(f, c.code, c.input, c.output);
        EXPECT_EQ(a->status, c.status) << k::statusName(a->status);
        if (!c.answer.empty()) {
            EXPECT_EQ(a->data, c.answer);
        }
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(a->data.size(), c.length);
        }
    }
    auto descriptor = ioctl(f, IOCTL_CCID_GET_CLASS_DESCRIPTOR, {}, 54);
    ASSERT_EQ(descriptor->data.size(), 54u);
    EXPECT_EQ(descriptor->data[0], 0x36);
    EXPECT_EQ(descriptor->data[1], 0x21);
    EXPECT_EQ(descriptor->data[52], 0x01);
}

// The structure as the reader gets it is in the echo card's answer: bPINOperation, the
// structure with the language the reader displays, then the APDU.
TEST_F(ReaderDeviceTest, PinEntryGoesToTheReaderInOneSecureCommand) {
    {
        // The system's locale for callers that name no language.
        setString("SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "Default", "0407");
    }
    zv::sim::CcidReaderConfig c;
    c.pinSupport = 0x03;
    c.lcdLayout = 0x0210;
    c.languages = {0x0409};
    plugReader(c);
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    connect(f);
    const Bytes apdu{0x00, 0x20, 0x00, 0x81, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        ULONG code;
        size_t structure, langAt;
        USHORT lang, displayed;
        UCHAR operation;
    } cases[] = {
        {"verify, German asked, only English shown: none", IOCTL_CCID_VERIFY_PIN, 14, 8, 0x0407, 0,
         0},
        {"verify, English asked", IOCTL_CCID_VERIFY_PIN, 14, 8, 0x0409, 0x0409, 0},
        {"modify, none asked, German system: English", IOCTL_CCID_MODIFY_PIN, 19, 11, 0, 0x0409, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes in(t.structure, 0);
        in[0] = 30;  // seconds
        putLe16(in.data() + t.langAt, t.lang);
        in.insert(in.end(), apdu.begin(), apdu.end());
        auto a = ioctl(f, t.code, in, 64);
        ASSERT_EQ(a->status, STATUS_SUCCESS) << k::statusName(a->status);
        ASSERT_EQ(a->data.size(), 1 + in.size() + 2);
        EXPECT_EQ(a->data[0], t.operation);
        EXPECT_EQ(le16(a->data.data() + 1 + t.langAt), t.displayed);
        EXPECT_EQ(Bytes(a->data.end() - 2 - apdu.size(), a->data.end() - 2), apdu);
    }
    // An answer longer than the caller's room is a failed entry, and nothing is written.
    Bytes in(14, 0);
    in.insert(in.end(), apdu.begin(), apdu.end());
    EXPECT_EQ(ioctl(f, IOCTL_CCID_VERIFY_PIN, in, 8)->status, STATUS_LOGON_FAILURE);
}

TEST_F(ReaderDeviceTest, PinEntryWithoutAResponseFailsTheLogon) {
    zv::sim::CcidReaderConfig c;
    c.pinSupport = 0x01;
    plugReader(c, std::make_shared<SilentAnswerCard>());
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    connect(f);
    Bytes in(14, 0);
    const Bytes apdu{0x00, 0x20, 0x00, 0x81, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    in.insert(in.end(), apdu.begin(), apdu.end());
    EXPECT_EQ(ioctl(f, IOCTL_CCID_VERIFY_PIN, in, 64)->status, STATUS_LOGON_FAILURE);
    // Under T=0 a command whose length contradicts its Lc is refused before the reader.
    Bytes bad(14, 0);
    const Bytes contradicting{0x00, 0x20, 0x00, 0x81, 0x08, 1, 2};
    bad.insert(bad.end(), contradicting.begin(), contradicting.end());
    const auto before = m_model->commands().size();
    auto a = ioctl(f, IOCTL_CCID_VERIFY_PIN, bad, 64);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    EXPECT_EQ(a->data, (Bytes{0x6B, 0x80}));
    EXPECT_EQ(m_model->commands().size(), before);
}

TEST_F(ReaderDeviceTest, TrackingRequestsEndOnTheSlotsChanges) {
    zv::sim::CcidReaderConfig c;
    c.features = 0x000204BA | 0x4 | 0x8;  // automatic activation and voltage
    plugReader(c, nullptr);
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    EXPECT_EQ(state(f), ULONG(SCARD_ABSENT));
    auto present = start(f, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(present->finished());
    m_model->insertCard(0, std::make_shared<zv::sim::EchoCard>());
    ASSERT_TRUE(present->wait());
    EXPECT_EQ(present->status, STATUS_SUCCESS);
    EXPECT_EQ(state(f), ULONG(SCARD_POWERED));
    auto absent = start(f, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_FALSE(absent->finished());
    m_model->removeCard(0);
    ASSERT_TRUE(absent->wait());
    EXPECT_EQ(absent->status, STATUS_SUCCESS);
    EXPECT_EQ(state(f), ULONG(SCARD_ABSENT));
    // A held request ends when its caller closes.
    auto again = start(f, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(again->finished());
    for (auto& file : m_files) file->close();
    m_files.clear();
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->status, STATUS_CANCELLED);
}

TEST_F(ReaderDeviceTest, UnplugDuringATransmitFailsItAndTheReaderComesBack) {
    plugReader({});
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    connect(f);
    auto tracking = start(f, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    zv::sim::CcidScript silent;
    silent.silent = true;
    m_model->script(silent);
    Bytes request = u32(SCARD_PROTOCOL_T0);
    Bytes header = u32(8);
    request.insert(request.end(), header.begin(), header.end());
    const Bytes apdu{0x00, 0xB0, 0x00, 0x00, 0x10};
    request.insert(request.end(), apdu.begin(), apdu.end());
    const auto before = m_model->commands().size();
    auto t = start(f, IOCTL_SMARTCARD_TRANSMIT, request, 300);
    ASSERT_TRUE(m_model->waitForCommands(before + 1));
    m_host.unplug(m_port);
    ASSERT_TRUE(t->wait());
    EXPECT_FALSE(NT_SUCCESS(t->status));
    ASSERT_TRUE(tracking->wait());
    // Requests after the unplug fail at once.
    EXPECT_FALSE(NT_SUCCESS(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4)->status));
    for (auto& file : m_files) file->close();
    m_files.clear();
    k::waitForPnpIdle();
    EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
    // Plugged in again, the reader works.
    m_model = makeReader({});
    m_model->insertCard(0, std::make_shared<zv::sim::EchoCard>(), false);
    ASSERT_EQ(plug(m_model, &m_port), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    connect(f);
    EXPECT_EQ(state(f), ULONG(SCARD_SPECIFIC));
}

// The card-slot device's hardware id names the model to the reader device: 301D answers its
// vendor-name query itself and powers the card down before each reset; 301C sends that query on.
TEST_F(ReaderDeviceTest, IdTokenModelsAreKnownByTheirCardSlotIds) {
    const Bytes query{0xFF, 0x9A, 0x01, 0x01, 0x00};
    for (std::uint16_t product : {zv::sim::kIdTokenProductD, zv::sim::kIdTokenProductC}) {
        SCOPED_TRACE(product);
        plugReader(zv::sim::idTokenReaderConfig(product));
        k::UserFile* f = nullptr;
        ASSERT_EQ(open(&f), STATUS_SUCCESS);
        const auto before = m_model->commands();
        connect(f);
        const auto all = m_model->commands();
        std::vector<UCHAR> types;
        for (std::size_t i = before.size(); i < all.size(); ++i) types.push_back(all[i].type);
        ASSERT_FALSE(types.empty());
        // 0x63 power-off, 0x62 power-on.
        EXPECT_EQ(types.front(), product == zv::sim::kIdTokenProductD ? 0x63 : 0x62);
        Bytes request = u32(SCARD_PROTOCOL_T0);
        Bytes header = u32(8);
        request.insert(request.end(), header.begin(), header.end());
        request.insert(request.end(), query.begin(), query.end());
        const auto sent = m_model->commands().size();
        auto t = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, request, 300);
        ASSERT_EQ(t->status, STATUS_SUCCESS);
        ASSERT_GE(t->data.size(), 8u);
        const Bytes response(t->data.begin() + 8, t->data.end());
        if (product == zv::sim::kIdTokenProductD) {
            Bytes name{'Z', 'O', 'R', 'V', 'A', ' ', 'S', 'y', 's', 't', 'e', 'm', 's', 0x90, 0x00};
            EXPECT_EQ(response, name);
            EXPECT_EQ(m_model->commands().size(), sent);
        } else {
            Bytes echoed = query;
            echoed.push_back(0x90);
            echoed.push_back(0x00);
            EXPECT_EQ(response, echoed);
        }
        for (auto& file : m_files) file->close();
        m_files.clear();
        m_host.unplug(m_port);
        k::waitForPnpIdle();
    }
}

}  // namespace
}  // namespace zorccid::testing
