// The PIN-pad handler on the simulated CCID reader with a keypad, its requests going first to the
// handler and then through the smart-card library, as the reader device hands them on: the
// feature list with the reader's probe, direct and interactive PIN entry (key polls, finish,
// abort), the reader-direct CT-BCS PIN commands, the PIN properties, PACE and the escape.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "KCcidSmcReader.h"
#include "KPinPadProtocolHandler.h"
#include "ccid_fixture.h"
#include "zv/sim/ccid_keypad.h"
#include "zv/sim/filesystem_card.h"

namespace zorccid::testing {
namespace {

using Bytes = std::vector<UCHAR>;

KCcidSmcReader* g_smcReader = nullptr;
KCcidProtocolHandler* g_handler = nullptr;
PDEVICE_OBJECT g_readerDevice = nullptr;

NTSTATUS readerDispatch(PDEVICE_OBJECT, PIRP irp) {
    LONG status = STATUS_SUCCESS;
    if (g_handler->PreHandleIoctl(irp, status)) return status;
    return SmartcardDeviceControl(g_smcReader->Smartcard(), irp);
}

NTSTATUS readerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    NTSTATUS s =
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &g_readerDevice);
    if (!NT_SUCCESS(s)) return s;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = readerDispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {
        IoDeleteDevice(g_readerDevice);
        g_readerDevice = nullptr;
    };
    g_readerDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

Bytes u32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// The card behind the keypad: what each PIN entry sent, and its answer.
class PinCard : public zv::sim::CcidCard {
  public:
    std::vector<std::uint8_t> powerOn(std::uint8_t) override { return {0x3B, 0x02, 0x14, 0x50}; }
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>&, std::uint16_t) override {
        return {0x90, 0x00};
    }
    std::vector<std::uint8_t> secure(const std::vector<std::uint8_t>& data) override {
        std::lock_guard g(lock);
        entries.push_back(data);
        return answer;
    }
    std::mutex lock;
    std::vector<Bytes> entries;
    Bytes answer{0x90, 0x00};
};

// The slot as the reader device sees it: interrupt messages go on to the handler, and are
// counted once the handler has them.
struct ForwardingSlot : TestSlot {
    void HandleNotification(const UCHAR* m, ULONG n) override {
        if (g_handler) {
            Bytes copy(m, m + n);
            g_handler->HandleNotification(copy.data(), n);
        }
        TestSlot::HandleNotification(m, n);
    }
};

// A request to the reader device that may stay pending.
class Request {
  public:
    Request(ULONG code, const Bytes& input, ULONG outputLength) {
        KeInitializeEvent(&m_event, NotificationEvent, FALSE);
        m_buffer = input;
        m_buffer.resize(std::max<size_t>(input.size(), outputLength));
        PIRP irp = IoBuildDeviceIoControlRequest(code, g_readerDevice, m_buffer.data(),
                                                 static_cast<ULONG>(input.size()), m_buffer.data(),
                                                 outputLength, FALSE, &m_event, &m_iosb);
        m_pending = IoCallDriver(g_readerDevice, irp) == STATUS_PENDING;
    }
    // Waits for the end without a limit: a timed wait would move virtual time on and so end
    // the PIN entry it waits for (the run's time-out catches a driver that never answers).
    bool wait() {
        if (!m_pending) return true;
        return KeWaitForSingleObject(&m_event, Executive, KernelMode, FALSE, nullptr) ==
               STATUS_SUCCESS;
    }
    bool done() { return KeReadStateEvent(&m_event) != 0 || !m_pending; }
    NTSTATUS status() const { return m_iosb.Status; }
    Bytes data() const {
        return Bytes(m_buffer.begin(), m_buffer.begin() + static_cast<long>(m_iosb.Information));
    }

  private:
    KEVENT m_event;
    IO_STATUS_BLOCK m_iosb{};
    Bytes m_buffer;
    bool m_pending = false;
};

struct Answer {
    NTSTATUS status;
    Bytes data;
};

// PIN_VERIFY_STRUCTURE with a one-byte length: time-out 0, BCD at data byte 1, min 4 max 8.
Bytes verifyRecord(UCHAR entryValidation = 2, UCHAR messages = 1) {
    Bytes r{0x00,     0x00, 0x89, 0x47, 0x04, 0x08, 0x04, entryValidation,
            messages, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00};
    const Bytes apdu{0x00, 0x20, 0x00, 0x81, 0x08, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    r.push_back(static_cast<UCHAR>(apdu.size()));
    r.insert(r.end(), apdu.begin(), apdu.end());
    return r;
}
// The CCID structure of that record (bTimerOut2 dropped) and the APDU.
const Bytes kVerifyStructure{0x00, 0x89, 0x47, 0x04, 0x08, 0x04, 0x02,
                             0x01, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00};
const Bytes kVerifyApdu{0x00, 0x20, 0x00, 0x81, 0x08, 0x2F, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class PinPadTest : public CcidTest {
  protected:
    void SetUp() override {
        CcidTest::SetUp();
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("pinpadtest", readerEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (m_reader) m_reader->CancelTracking(STATUS_CANCELLED);
        g_handler = nullptr;
        m_handler.reset();  // the PIN thread joined while the device is still there
        if (m_device) m_device->DetachSlot(0);
        g_smcReader = nullptr;
    }
    // A started PIN-pad reader with the card powered; settings on its card-slot device.
    void startWith(UCHAR pinSupport = 3, std::map<std::string, ULONG> settings = {},
                   USHORT lcdLayout = 0x0210, bool abortSupport = true) {
        // Without abort support a PIN entry has no time limit: it stays open until the test
        // lets the reader answer, however slow the machine.
        if (!abortSupport)
            setDword(enumKey("USB\\VID_E7A2&PID_3001\\0001") + "\\Device Parameters",
                     "NoAbortSupport", 1);
        zv::sim::CcidReaderConfig c;
        c.pinSupport = pinSupport;
        c.lcdLayout = lcdLayout;
        m_model = makeReader(c);
        m_card = std::make_shared<PinCard>();
        if (m_keypad) m_model->setKeypad(m_keypad, m_keyMessages);
        m_model->insertCard(0, m_slotCard ? m_slotCard : m_card, false);
        m_device = start(m_model);
        ASSERT_NE(m_device, nullptr);
        ASSERT_EQ(m_device->AbortSupported(), abortSupport);
        KCcidSlotPdo* slot = m_device->Child(0);
        ASSERT_NE(slot, nullptr);
        {
            KRegistryKey hw;
            ASSERT_EQ(hw.OpenDeviceKey(slot->DeviceObject()), STATUS_SUCCESS);
            for (const auto& [name, value] : settings) {
                const std::u16string n(name.begin(), name.end());
                hw.WriteDword(n.c_str(), value);
            }
        }
        KCcidReaderSetup setup;
        setup.readerDevice = g_readerDevice;
        setup.slotPdo = slot->DeviceObject();
        setup.usb = m_device;
        setup.slot = 0;
        setup.hardwareId = "ZORCCID_E7A2_3001";
        setup.manufacturer = "ZORVA Systems";
        setup.description = "ZORVA Systems USB CCID reader";
        m_handler.reset(static_cast<KPinPadProtocolHandler*>(
            MakeBuiltInPinPadHandler(m_device->ClassDescriptor().Bytes())));
        ASSERT_NE(m_handler, nullptr);
        m_reader = std::make_unique<KCcidSmcReader>(setup, &m_channel, m_handler.get(), &m_tracker);
        ASSERT_EQ(m_reader->Initialize(), STATUS_SUCCESS);
        g_smcReader = m_reader.get();
        g_handler = m_handler.get();
        PSMARTCARD_EXTENSION e = m_reader->Smartcard();
        m_device->AttachSlot(0, &m_forward, e->SmartcardReply.Buffer, e->SmartcardReply.BufferSize);
        ASSERT_EQ(m_reader->Start(), STATUS_SUCCESS);
        ASSERT_EQ(control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    }
    Answer control(ULONG code, const Bytes& input, ULONG outputLength) {
        Request r(code, input, outputLength);
        EXPECT_TRUE(r.wait());
        return {r.status(), r.data()};
    }
    std::vector<zv::sim::CcidReaderModel::Command> commandsOf(UCHAR type) {
        std::vector<zv::sim::CcidReaderModel::Command> out;
        for (auto& c : m_model->commands()) {
            if (c.type == type) out.push_back(c);
        }
        return out;
    }
    Bytes lastData(UCHAR type) {
        auto c = commandsOf(type);
        if (c.empty()) return {};
        return Bytes(c.back().message.begin() + 10, c.back().message.end());
    }
    // The interactive state reaches s (the PIN thread sets it); a generous limit.
    bool stateBecomes(ULONG s) {
        for (int i = 0; i < 60000; ++i) {
            if (m_handler->InteractiveState() == s) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool sent(UCHAR type, size_t count) {
        for (int i = 0; i < 60000; ++i) {
            if (commandsOf(type).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool keyArrives(size_t count) {
        for (int i = 0; i < 60000; ++i) {
            {
                std::lock_guard g(m_forward.lock);
                if (m_forward.notifications.size() >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    Ticker m_ticker{m_host.clock()};
    // Set before startWith: the reader's keypad and the card behind it.
    std::shared_ptr<zv::sim::CcidKeypad> m_keypad;
    bool m_keyMessages = false;
    std::shared_ptr<zv::sim::CcidCard> m_slotCard;
    std::shared_ptr<zv::sim::CcidReaderModel> m_model;
    std::shared_ptr<PinCard> m_card;
    KCcidUsbDevice* m_device = nullptr;
    KByteChannel m_channel;
    KCardTracker m_tracker;
    ForwardingSlot m_forward;
    std::unique_ptr<KPinPadProtocolHandler> m_handler;
    std::unique_ptr<KCcidSmcReader> m_reader;
};

Bytes shortened(Bytes b) {
    b.pop_back();
    return b;
}

Bytes secureOf(UCHAR operation, const Bytes& structure, const Bytes& apdu) {
    Bytes d{operation};
    d.insert(d.end(), structure.begin(), structure.end());
    d.insert(d.end(), apdu.begin(), apdu.end());
    return d;
}

Bytes tagsOf(const Bytes& list) {
    Bytes t;
    for (size_t i = 0; i + 6 <= list.size(); i += 6) t.push_back(list[i]);
    return t;
}

TEST_F(PinPadTest, FeatureRequestProbesOnceAndListsTheFeatures) {
    startWith(3);
    const Answer a = control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 256);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(a.data), (Bytes{6, 1, 2, 7, 3, 4, 5, 11, 10, 8}));
    EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 6),
              (Bytes{0x06, 0x04, 0x00, 0x22, 0x30, 0x1C}));
    EXPECT_EQ(lastData(PC_to_RDR_Escape), (Bytes{0x20, 0x13, 0x00, 0x81, 0x00}));
    // The echoing reader names no PACE unit; asked again, it is not probed again.
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 256).data, a.data);
    EXPECT_EQ(commandsOf(PC_to_RDR_Escape).size(), 1u);
    // Too little room: the needed length, then nothing.
    const Answer shortRoom = control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 8);
    EXPECT_EQ(shortRoom.status, STATUS_SUCCESS);
    EXPECT_TRUE(shortRoom.data.empty());
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 3).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(PinPadTest, ProbeThatFindsPaceAddsItAndSettingsShapeTheList) {
    startWith(1, {{"littleEndian", 1}, {"noAbortFeature", 1}});
    zv::sim::CcidScript s;
    s.data = Bytes{0x90, 0x00, 0x01, 0x10, 0x02, 0x90, 0x00};
    m_model->script(s);
    const Answer a = control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 256);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(a.data), (Bytes{6, 1, 2, 5, 10, 8, 0x20}));
    EXPECT_EQ(Bytes(a.data.end() - 6, a.data.end()), (Bytes{0x20, 0x04, 0x54, 0x30, 0x22, 0x00}));
}

TEST_F(PinPadTest, ReaderWithoutPinSupportListsNothingWhenTheDriverSaysSo) {
    setDword(kService + "\\Parameters", "NoMKTReaderDirectOnNoPINPad", 1);
    startWith(0);
    const Answer a = control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 256);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_TRUE(a.data.empty());
}

TEST_F(PinPadTest, DirectVerificationSendsTheSecureMessageAndAnswersTheCard) {
    startWith();
    m_card->answer = {0x63, 0xC2};
    // The caller that reads the list in the other byte order sends the code reversed.
    for (ULONG code : {IOCTL_CCID_VERIFY_PIN_DIRECT, 0x1C302200u}) {
        const Answer a = control(code, verifyRecord(), 64);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.data, (Bytes{0x63, 0xC2}));
        EXPECT_EQ(lastData(PC_to_RDR_Secure), secureOf(0, kVerifyStructure, kVerifyApdu));
    }
    EXPECT_EQ(m_handler->InteractiveState(), kPinIdle);
}

TEST_F(PinPadTest, PinEntryErrorsAndBadRecordsBecomeStatusWords) {
    startWith();
    struct Case {
        const char* name;
        std::optional<UCHAR> error;
        Bytes record;
        Bytes answer;
        size_t secureMessages;
    } cases[] = {
        {"PIN time-out", 0xF0, verifyRecord(), {0x64, 0x00}, 1},
        {"cancelled on the keypad", 0xEF, verifyRecord(), {0x64, 0x01}, 1},
        {"aborted", 0xFF, verifyRecord(), {0x64, 0x80}, 1},
        {"length matching no form", std::nullopt, shortened(verifyRecord()), {0x6B, 0x80}, 0},
        {"entry validation out of range", std::nullopt, verifyRecord(8), {0x6B, 0x80}, 0},
        {"two messages", std::nullopt, verifyRecord(2, 2), {0x6B, 0x80}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = commandsOf(PC_to_RDR_Secure).size();
        if (c.error) {
            zv::sim::CcidScript s;
            s.error = *c.error;
            m_model->script(s);
        }
        const Answer a = control(IOCTL_CCID_VERIFY_PIN_DIRECT, c.record, 64);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.data, c.answer);
        EXPECT_EQ(commandsOf(PC_to_RDR_Secure).size() - before, c.secureMessages);
    }
}

TEST_F(PinPadTest, DirectModificationCompletesTheMessages) {
    startWith();
    Bytes record{0x00, 0x00, 0x89, 0x47, 0x04, 0x01, 0x09, 0x08, 0x04, 0x03,
                 0x02, 0x01, 0x09, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00, 0x00};
    const Bytes apdu{0x00, 0x24, 0x00, 0x81, 0x00};
    record.push_back(static_cast<UCHAR>(apdu.size()));
    record.insert(record.end(), apdu.begin(), apdu.end());
    const Answer a = control(IOCTL_CCID_MODIFY_PIN_DIRECT, record, 64);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.data, (Bytes{0x90, 0x00}));
    // One message asked for: three, the second and third index unused.
    const Bytes structure{0x00, 0x89, 0x47, 0x04, 0x01, 0x09, 0x08, 0x04, 0x03, 0x02,
                          0x03, 0x09, 0x04, 0x05, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    EXPECT_EQ(lastData(PC_to_RDR_Secure), secureOf(1, structure, apdu));
}

TEST_F(PinPadTest, InteractiveVerificationWithKeyPollsAndAHeldFinish) {
    startWith(3, {}, 0x0210, false);
    // The user types for a day of virtual time: even timed waits elsewhere, which move the
    // clock on fastest, need over a minute of real time for it, so the entry stays open until
    // the test moves the clock on.
    zv::sim::CcidScript s;
    s.delay = std::chrono::hours(24);
    m_model->script(s);
    const Answer started = control(0x08302200, verifyRecord(), 64);
    ASSERT_EQ(started.status, STATUS_SUCCESS);
    EXPECT_TRUE(started.data.empty());
    EXPECT_EQ(m_handler->InteractiveState(), kPinVerifyPending);
    // The start returns at once; the message goes from the queue's thread.
    ASSERT_TRUE(sent(PC_to_RDR_Secure, 1));
    EXPECT_EQ(lastData(PC_to_RDR_Secure), secureOf(0, kVerifyStructure, kVerifyApdu));

    // No key yet: 00. A key message: that key.
    EXPECT_EQ(control(IOCTL_CCID_GET_KEY_PRESSED, {}, 1).data, (Bytes{0x00}));
    m_model->vendorNotification({0xA0, 0x2B});
    ASSERT_TRUE(keyArrives(1));
    EXPECT_EQ(control(IOCTL_CCID_GET_KEY_PRESSED, {}, 1).data, (Bytes{0x2B}));
    // While it runs, another PIN request is refused.
    EXPECT_EQ(control(IOCTL_CCID_VERIFY_PIN_START, verifyRecord(), 64).status,
              STATUS_INVALID_DEVICE_REQUEST);

    Request finish(IOCTL_CCID_VERIFY_PIN_FINISH, {}, 64);
    EXPECT_FALSE(finish.done());
    m_host.clock().advance(std::chrono::hours(24));
    ASSERT_TRUE(finish.wait());
    EXPECT_EQ(finish.status(), STATUS_SUCCESS);
    EXPECT_EQ(finish.data(), (Bytes{0x90, 0x00}));
    ASSERT_TRUE(stateBecomes(kPinIdle));
    EXPECT_EQ(control(IOCTL_CCID_GET_KEY_PRESSED, {}, 1).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PinPadTest, FinishAfterTheReplyTakesTheStoredReply) {
    startWith();
    m_card->answer = {0x63, 0xC1};
    ASSERT_EQ(control(IOCTL_CCID_VERIFY_PIN_START, verifyRecord(), 64).status, STATUS_SUCCESS);
    ASSERT_TRUE(stateBecomes(kPinVerifyDone));
    // The entry is over: a poll reads 40.
    EXPECT_EQ(control(IOCTL_CCID_GET_KEY_PRESSED, {}, 1).data, (Bytes{0x40}));
    // The modification's finish does not fit the verification.
    const Answer wrong = control(IOCTL_CCID_MODIFY_PIN_FINISH, {}, 64);
    EXPECT_EQ(wrong.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(m_handler->InteractiveState(), kPinIdle);

    ASSERT_EQ(control(IOCTL_CCID_VERIFY_PIN_START, verifyRecord(), 64).status, STATUS_SUCCESS);
    ASSERT_TRUE(stateBecomes(kPinVerifyDone));
    const Answer a = control(IOCTL_CCID_VERIFY_PIN_FINISH, {}, 64);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.data, (Bytes{0x63, 0xC1}));
    EXPECT_EQ(m_handler->InteractiveState(), kPinIdle);
    // Nothing stored any more.
    EXPECT_EQ(control(IOCTL_CCID_VERIFY_PIN_FINISH, {}, 64).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PinPadTest, AbortWhileTheEntryRunsEndsItWithItsStatusWord) {
    startWith();
    Bytes record(20, 0);
    record[0] = 0xFF;  // the longest entry time-out
    record[2] = 0x89;
    const Bytes apdu{0x00, 0x24, 0x00, 0x81, 0x00};
    record.push_back(static_cast<UCHAR>(apdu.size()));
    record.insert(record.end(), apdu.begin(), apdu.end());
    // Virtual time runs on while the test waits: on a very slow machine the entry's time-out
    // may come first (64 00), and the caller tries again, as a real one would.
    Answer a{STATUS_PENDING, {}};
    for (int attempt = 0; attempt < 5 && a.data != Bytes{0x64, 0x80}; ++attempt) {
        zv::sim::CcidScript s;
        s.silent = true;  // the user never finishes
        m_model->script(s);
        ASSERT_EQ(control(IOCTL_CCID_MODIFY_PIN_START, record, 64).status, STATUS_SUCCESS);
        ASSERT_TRUE(sent(PC_to_RDR_Secure, attempt + 1u));
        a = control(IOCTL_CCID_ABORT, {}, 64);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        ASSERT_TRUE(stateBecomes(kPinIdle));
    }
    EXPECT_EQ(a.data, (Bytes{0x64, 0x80}));
    EXPECT_GE(m_model->abortRequests().size(), 1u);
}

TEST_F(PinPadTest, RequestsOutOfTurnAreRefused) {
    startWith();
    for (ULONG code : {IOCTL_CCID_VERIFY_PIN_FINISH, IOCTL_CCID_MODIFY_PIN_FINISH,
                       IOCTL_CCID_GET_KEY_PRESSED, IOCTL_CCID_ABORT}) {
        EXPECT_EQ(control(code, {}, 64).status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    }
}

TEST_F(PinPadTest, ReaderDirectCarriesTheCtbcsPinCommands) {
    const Bytes perform{0x20, 0x18, 0x01, 0x00, 0x11, 0x52, 0x0F, 0x62, 0x07, 0x00, 0x20,
                        0x00, 0x81, 0x08, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    startWith(3, {{"doMktHandling", 1}});
    const Answer a = control(IOCTL_CCID_MCT_READER_DIRECT, perform, 64);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.data, (Bytes{0x90, 0x00}));
    const Bytes structure{15, 0x89, 0x47, 0x04, 0x06, 0x06, 1, 0xFF, 0x09, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(lastData(PC_to_RDR_Secure), secureOf(0, structure, kVerifyApdu));
    // Malformed: 6B 80; another CT-BCS command: nothing to do.
    Bytes broken = perform;
    broken[6] = 0x10;
    EXPECT_EQ(control(IOCTL_CCID_MCT_READER_DIRECT, broken, 64).data, (Bytes{0x6B, 0x80}));
    const Answer other = control(IOCTL_CCID_MCT_READER_DIRECT, {0x20, 0x13, 0x00, 0x80, 0x00}, 64);
    EXPECT_EQ(other.status, STATUS_SUCCESS);
    EXPECT_TRUE(other.data.empty());
    EXPECT_EQ(commandsOf(PC_to_RDR_Secure).size(), 1u);
}

TEST_F(PinPadTest, ReaderDirectWithoutItsHandlingIsTheEscape) {
    startWith();
    const Bytes perform{0x20, 0x18, 0x01, 0x00, 0x05, 0x52, 0x03, 0x01, 0x06, 0x00};
    const Answer a = control(IOCTL_CCID_MCT_READER_DIRECT, perform, 64);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.data, perform);  // the reader echoes escapes
    EXPECT_EQ(lastData(PC_to_RDR_Escape), perform);
    EXPECT_TRUE(commandsOf(PC_to_RDR_Secure).empty());
}

TEST_F(PinPadTest, PropertiesPaceAndEscape) {
    startWith(3, {{"bEntryValidationCondition", 0x102}});
    EXPECT_EQ(control(IOCTL_CCID_IFD_PIN_PROPERTIES, {}, 4).data, (Bytes{0x10, 0x02, 0x02, 0x00}));
    EXPECT_EQ(control(IOCTL_CCID_IFD_PIN_PROPERTIES, {}, 3).data, (Bytes{0x6B, 0x80}));

    const Answer pace = control(IOCTL_CCID_EXECUTE_PACE, {0x02, 0x02, 0x00, 0xA1, 0xA2}, 64);
    EXPECT_EQ(pace.status, STATUS_SUCCESS);
    const Bytes escape{0xD0, 0x20, 0x00, 0x02, 0x00, 0x00, 0x02, 0xA1, 0xA2, 0x00, 0x00};
    EXPECT_EQ(lastData(PC_to_RDR_Escape), escape);
    // The echo without its last two bytes.
    EXPECT_EQ(pace.data, Bytes(escape.begin(), escape.end() - 2));
    EXPECT_EQ(control(IOCTL_CCID_EXECUTE_PACE, {0x02, 0x05, 0x00, 0xA1}, 64).data,
              (Bytes{0x6B, 0x80}));

    // The vendor-specific code is the escape; without input, 6B 80.
    const Answer e = control(IOCTL_SMARTCARD_ZORVA_SPECIFIC, {0x01, 0x02, 0x03}, 2);
    EXPECT_EQ(e.status, STATUS_SUCCESS);
    EXPECT_EQ(e.data, (Bytes{0x01, 0x02}));
    EXPECT_EQ(control(IOCTL_CCID_ESCAPE, {}, 8).data, (Bytes{0x6B, 0x80}));
}

// PIN_VERIFY_STRUCTURE with a one-byte length for the keypad: min 4, the entry's time-out,
// the PIN's format, block and length field, how the entry is validated, the APDU.
struct KeypadVerify {
    Bytes apdu;
    UCHAR format = 0x82;  // bytes, at data byte 0, left-justified, characters
    UCHAR block = 0;
    UCHAR lengthFormat = 0;
    UCHAR validation = 2;  // the OK key
    UCHAR maxDigits = 8;
    UCHAR timeOut = 0;
    Bytes record() const {
        Bytes r{timeOut, 0,    format, block, lengthFormat, maxDigits, 4,   validation,
                1,       0x09, 0x04,   0x00,  0x00,         0x00,      0x00};
        r.push_back(static_cast<UCHAR>(apdu.size()));
        r.insert(r.end(), apdu.begin(), apdu.end());
        return r;
    }
};

// PIN_MODIFY_STRUCTURE with a one-byte length: characters, the current PIN at data byte 0 and
// the new one at byte 4, min 4 max 8, the new PIN asked twice.
Bytes keypadModifyRecord(const Bytes& apdu) {
    Bytes r{0x00, 0x00, 0x82, 0x00, 0x00, 0x00, 0x04, 0x08, 0x04, 0x03,
            0x02, 0x03, 0x09, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00};
    r.push_back(static_cast<UCHAR>(apdu.size()));
    r.insert(r.end(), apdu.begin(), apdu.end());
    return r;
}

bool holds(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const Bytes kVerifyInCharacters{0x00, 0x20, 0x00, 0x81, 0x00};
const Bytes kChangeInCharacters{0x00, 0x24, 0x00, 0x81, 0x00};

// The reader's keypad types the PIN into the APDU; the demo card checks it (PIN 81 "1234" in
// characters, PIN 82 the same digits in a format-2 block), with its real retry counter.
class KeypadTest : public PinPadTest {
  protected:
    void SetUp() override {
        PinPadTest::SetUp();
        m_demo = zv::sim::makeDemoCard(zv::sim::Protocol::T1);
        m_demo->addPin(0x82, {0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 3);
        m_keypad = std::make_shared<zv::sim::CcidKeypad>();
        m_slotCard = std::make_shared<zv::sim::SimCardSlot>(m_demo);
    }
    // The entry's answer to the caller; the card's command, if it got one.
    std::pair<Bytes, std::optional<Bytes>> enter(ULONG code, const Bytes& record,
                                                 const char* keys) {
        const size_t before = m_keypad->cardCommands().size();
        m_keypad->pressKeys(keys);
        const Answer a = control(code, record, 64);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(m_keypad->keysLeft(), 0u);
        const auto commands = m_keypad->cardCommands();
        if (commands.size() == before) return {a.data, std::nullopt};
        EXPECT_EQ(commands.size(), before + 1);
        return {a.data, commands.back()};
    }
    std::shared_ptr<zv::sim::FileSystemCard> m_demo;
};

TEST_F(KeypadTest, DirectVerificationTypesThePinForTheCardToCheck) {
    startWith();
    const Bytes formatTwo{0x00, 0x20, 0x00, 0x82, 0x08, 0x2F, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* name;
        KeypadVerify record;
        const char* keys;
        Bytes answer;
        std::optional<Bytes> cardGot;
    } cases[] = {
        {"right PIN in characters",
         {kVerifyInCharacters},
         "1234E",
         {0x90, 0x00},
         Bytes{0x00, 0x20, 0x00, 0x81, 0x04, '1', '2', '3', '4'}},
        {"wrong PIN: the card counts the try",
         {kVerifyInCharacters},
         "1239E",
         {0x63, 0xC2},
         Bytes{0x00, 0x20, 0x00, 0x81, 0x04, '1', '2', '3', '9'}},
        {"a corrected digit, and the counter is back",
         {kVerifyInCharacters},
         "1239<4E",
         {0x90, 0x00},
         Bytes{0x00, 0x20, 0x00, 0x81, 0x04, '1', '2', '3', '4'}},
        {"BCD digits and the length in a format-2 block",
         {formatTwo, 0x89, 0x47, 0x04},
         "1234E",
         {0x90, 0x00},
         Bytes{0x00, 0x20, 0x00, 0x82, 0x08, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"the wrong PIN in the block",
         {formatTwo, 0x89, 0x47, 0x04},
         "4321E",
         {0x63, 0xC2},
         Bytes{0x00, 0x20, 0x00, 0x82, 0x08, 0x24, 0x43, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"validated on reaching the maximum, no OK key",
         {kVerifyInCharacters, 0x82, 0, 0, 1, 4},
         "1234",
         {0x90, 0x00},
         Bytes{0x00, 0x20, 0x00, 0x81, 0x04, '1', '2', '3', '4'}},
        {"cancelled on the keypad", {kVerifyInCharacters}, "12C", {0x64, 0x01}, std::nullopt},
        {"fewer digits than the minimum", {kVerifyInCharacters}, "12E", {0x64, 0x03}, std::nullopt},
        // The reader's own time limit (bTimeOut 0) comes before the driver's.
        {"no key until the time-out", {kVerifyInCharacters}, "12", {0x64, 0x00}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [answer, cardGot] =
            enter(IOCTL_CCID_VERIFY_PIN_DIRECT, c.record.record(), c.keys);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(cardGot, c.cardGot);
    }
    EXPECT_EQ(m_handler->InteractiveState(), kPinIdle);
}

TEST_F(KeypadTest, DirectModificationChangesThePinOnTheCard) {
    startWith();
    const Bytes record = keypadModifyRecord(kChangeInCharacters);
    // The new PIN typed twice differently: the card gets nothing.
    auto [mismatch, none] = enter(IOCTL_CCID_MODIFY_PIN_DIRECT, record, "1234E5678E5679E");
    EXPECT_EQ(mismatch, (Bytes{0x64, 0x02}));
    EXPECT_FALSE(none);
    auto [changed, command] = enter(IOCTL_CCID_MODIFY_PIN_DIRECT, record, "1234E5678E5678E");
    EXPECT_EQ(changed, (Bytes{0x90, 0x00}));
    EXPECT_EQ(command,
              (Bytes{0x00, 0x24, 0x00, 0x81, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'}));
    // The card took the new PIN: the old one is wrong now.
    const Bytes verify = KeypadVerify{kVerifyInCharacters}.record();
    EXPECT_EQ(enter(IOCTL_CCID_VERIFY_PIN_DIRECT, verify, "1234E").first, (Bytes{0x63, 0xC2}));
    EXPECT_EQ(enter(IOCTL_CCID_VERIFY_PIN_DIRECT, verify, "5678E").first, (Bytes{0x90, 0x00}));
}

TEST_F(KeypadTest, InteractiveVerificationPollsTheKeysTheReaderReports) {
    m_keyMessages = true;
    startWith();
    m_keypad->pressKeys("1234E");
    ASSERT_EQ(
        control(IOCTL_CCID_VERIFY_PIN_START, KeypadVerify{kVerifyInCharacters}.record(), 64).status,
        STATUS_SUCCESS);
    ASSERT_TRUE(stateBecomes(kPinVerifyDone));
    ASSERT_TRUE(keyArrives(5));
    Bytes polled;
    for (int i = 0; i < 6; ++i) {
        const Answer key = control(IOCTL_CCID_GET_KEY_PRESSED, {}, 1);
        ASSERT_EQ(key.data.size(), 1u);
        polled.push_back(key.data[0]);
    }
    // Four digits, OK, then the entry is over.
    EXPECT_EQ(polled, (Bytes{0x2B, 0x2B, 0x2B, 0x2B, 0x0D, 0x40}));
    const Answer a = control(IOCTL_CCID_VERIFY_PIN_FINISH, {}, 64);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.data, (Bytes{0x90, 0x00}));
}

TEST_F(KeypadTest, AbortWhileTheKeypadWaitsForKeys) {
    startWith();
    KeypadVerify v{kVerifyInCharacters};
    v.timeOut = 0xFF;
    // As in the abort test above: on a very slow machine the entry's own time-out may come
    // first (64 00), and the caller tries again.
    Answer a{STATUS_PENDING, {}};
    for (int attempt = 0; attempt < 5 && a.data != Bytes{0x64, 0x80}; ++attempt) {
        ASSERT_EQ(control(IOCTL_CCID_VERIFY_PIN_START, v.record(), 64).status, STATUS_SUCCESS);
        ASSERT_TRUE(sent(PC_to_RDR_Secure, attempt + 1u));
        a = control(IOCTL_CCID_ABORT, {}, 64);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        ASSERT_TRUE(stateBecomes(kPinIdle));
    }
    EXPECT_EQ(a.data, (Bytes{0x64, 0x80}));
    EXPECT_TRUE(m_keypad->cardCommands().empty());
}

TEST_F(KeypadTest, ThePinNeverCrossesTheHostSide) {
    startWith();
    const Bytes formatTwo{0x00, 0x20, 0x00, 0x82, 0x08, 0x2F, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(
        enter(IOCTL_CCID_VERIFY_PIN_DIRECT, KeypadVerify{kVerifyInCharacters}.record(), "1234E")
            .first,
        (Bytes{0x90, 0x00}));
    EXPECT_EQ(enter(IOCTL_CCID_VERIFY_PIN_DIRECT,
                    KeypadVerify{formatTwo, 0x89, 0x47, 0x04}.record(), "1234E")
                  .first,
              (Bytes{0x90, 0x00}));
    EXPECT_EQ(enter(IOCTL_CCID_MODIFY_PIN_DIRECT, keypadModifyRecord(kChangeInCharacters),
                    "1234E9876E9876E")
                  .first,
              (Bytes{0x90, 0x00}));
    // Every byte that went over the USB wire either way: the structures and their
    // placeholders only.
    size_t transfers = 0;
    for (const auto& entry : m_model->log()) {
        ++transfers;
        for (const Bytes& pin :
             {Bytes{'1', '2', '3', '4'}, Bytes{0x24, 0x12, 0x34}, Bytes{'9', '8', '7', '6'}}) {
            EXPECT_FALSE(holds(entry.data, pin)) << zv::sim::toHex(entry.data);
        }
    }
    EXPECT_GT(transfers, 0u);
}

}  // namespace
}  // namespace zorccid::testing
