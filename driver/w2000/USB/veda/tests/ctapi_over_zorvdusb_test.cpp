// The CT-API's USB port driver end to end over zorvdusb.so: CT_init on "\\.\USBVEDA0" reaches the
// converter driver in a private driver host (through a device back end that opens the driver's
// DOS link as a user-mode handle does), the simulated converter and a native reader with a card
// behind it. The CT-API and the kernel share one virtual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>

#include "Settings.h"
#include "ct_api.h"
#include "hex.h"
#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/platform/device.h"
#include "zv/platform/winerror.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/usb_converter.h"
#include "zv/sim/usb_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace k = zv::kernel;
namespace plat = zv::platform;

// Only two failures keep a meaning of their own; any other becomes a general failure. NT_SUCCESS
// also accepts informational statuses, not just zero.
std::uint32_t winError(NTSTATUS s) {
    if (NT_SUCCESS(s)) return plat::ERROR_SUCCESS;
    if (s == STATUS_ACCESS_DENIED) return plat::ERROR_ACCESS_DENIED;
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) return plat::ERROR_FILE_NOT_FOUND;
    return plat::ERROR_GEN_FAILURE;
}

// "\\.\USBVEDA0" as the driver host serves it: each call one request on the open file object.
class HostConverter : public plat::DeviceBackend {
  public:
    std::uint32_t open() override {
        return winError(
            k::openUserFile("\\\\.\\USBVEDA0", k::OpenAccess::ReadWrite, {true, 3}, &m_file));
    }
    void close() override {
        // Closing without an open file does nothing, and the reset makes a second close harmless.
        // The three transfer calls have no such check and need a successful open first.
        if (m_file) m_file->close();
        m_file.reset();
    }
    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) override {
        const k::Completion c = wait(
            [&](auto done) { m_file->read(++m_id, static_cast<ULONG>(buffer.size()), 0, done); });
        // The count is limited to the caller's buffer and the copy also to the bytes that the
        // completion carries, so neither side is overrun.
        got = std::min<std::size_t>(c.information, buffer.size());
        std::copy_n(c.data.begin(), std::min(got, c.data.size()), buffer.begin());
        // A time-out is not an error to the caller, who sees it as a successful read with fewer
        // bytes than asked for, possibly none.
        return c.status == STATUS_TIMEOUT ? plat::ERROR_SUCCESS : winError(c.status);
    }
    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) override {
        // The request gets its own copy of the data, so it does not depend on the caller's span.
        const k::Completion c = wait(
            [&](auto done) { m_file->write(++m_id, Bytes(data.begin(), data.end()), 0, done); });
        written = c.information;
        return winError(c.status);
    }
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t& returned) override {
        const k::Completion c = wait([&](auto done) {
            m_file->deviceIoControl(++m_id, code, Bytes(in.begin(), in.end()),
                                    static_cast<ULONG>(out.size()), done);
        });
        returned = std::min<std::size_t>(c.information, out.size());
        std::copy_n(c.data.begin(), std::min(returned, c.data.size()), out.begin());
        return winError(c.status);
    }

  private:
    template <class Start>
    static k::Completion wait(Start start) {
        // The host reports through a callback while the back end's interface is synchronous, so
        // the promise joins the two. It is shared because the callback keeps its own reference to
        // it. The wait has no limit, so a request that never completes blocks its caller, and a
        // second completion would throw.
        auto p = std::make_shared<std::promise<k::Completion>>();
        start([p](k::Completion c) { p->set_value(std::move(c)); });
        return p->get_future().get();
    }
    std::unique_ptr<k::UserFile> m_file;
    std::uint32_t m_id = 0;
};

class CtApiOverZorvdusb : public ::testing::Test {
  protected:
    // The order matters: the profile folder is set before any setting is written, and the
    // converter is plugged in before the back end that opens it is registered.
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        // Replies cross the bus, the converter's read thread and the CT-API's waiting read; the
        // CT-API's own time-outs (a block reader is looked for first) run on the same clock.
        m_host.clock().setRealSlice(std::chrono::milliseconds(5));
        // This is an array and not a pointer to a literal because mkdtemp writes the final name
        // into it.
        char folder[] = "/tmp/zvctusb-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("USERPROFILE", m_dir.c_str(), 1);
        if (getenv("ZV_TEST_TRACE")) {
            RegistrySetLogLevel(3);
            RegistrySetLogfileName((m_dir + "/t.log").c_str(), 200);
        }
        zv::sim::NativeReaderOptions o;
        o.version = {0x05, 0x12, 0x1F, 0x58};
        m_reader = std::make_shared<zv::sim::NativeReader>(o);
        auto& clock = m_host.clock();
        // The model takes both its delays and its idea of the time from the host's clock, so its
        // answers fall due only as virtual time passes.
        m_converter = std::make_shared<zv::sim::UsbConverterModel>(
            m_reader, zv::sim::UsbConverterOptions{},
            [&clock](std::chrono::milliseconds d, std::function<void()> f) {
                clock.at(d, std::move(f));
            },
            [&clock] { return clock.elapsed(); });
        m_port = m_host.plug(m_converter);
        ASSERT_NE(m_port, 0u);
        ASSERT_TRUE(
            plat::registerDeviceBackend("\\\\.\\USBVEDA0", std::make_shared<HostConverter>()));
    }
    void TearDown() override {
        // The terminal is closed while its back end and converter still exist. The result is
        // ignored, since the test may have closed it already or never opened it.
        CT_close(1);
        // The trace must be printed before the folder that holds it is deleted.
        if (getenv("ZV_TEST_TRACE") && HasFailure())
            std::system(("cat " + m_dir + "/t.log >&2").c_str());
        plat::unregisterDeviceBackend("\\\\.\\USBVEDA0");
        // The port is still zero when the set-up stopped before the plug, and there is nothing to
        // unplug then.
        if (m_port) m_host.unplug(m_port);
        unsetenv("USERPROFILE");
        std::filesystem::remove_all(m_dir);
    }
    struct Answer {
        int result;
        std::string bytes;
    };
    Answer data(uint8_t dad, const std::string& command) {
        Bytes c = hex(command);
        // In the CT-API a source address of 2 is the host. As destination, 1 is the terminal and 0
        // the card.
        uint8_t sad = 2;
        uint8_t response[1024];
        // The length goes in as the room available and comes back as the size of the answer, which
        // is all that is turned into text.
        unsigned short lenr = sizeof response;
        const int r = CT_data(1, &dad, &sad, static_cast<unsigned short>(c.size()), c.data(), &lenr,
                              response);
        return {r, toHex(response, lenr)};
    }

    zv::sim::UsbHost m_host{{ZORVDUSB_MODULE, ZORVDUSB_INF}};
    // This must stay below m_host, whose clock it uses. Members are built in order of declaration
    // and destroyed in reverse, so the clock is released before the host goes.
    plat::ScopedClock m_scoped{m_host.clock()};
    std::shared_ptr<zv::sim::NativeReader> m_reader;
    std::shared_ptr<zv::sim::UsbConverterModel> m_converter;
    std::uint32_t m_port = 0;
    std::string m_dir;
};

TEST_F(CtApiOverZorvdusb, TheCtApiFindsTheNativeReaderAndRunsACardSession) {
    m_reader->insertCard(
        std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard(zv::sim::Protocol::T1)));
    ASSERT_EQ(RegistrySetPortName(4, "USB;\\\\.\\USBVEDA0;0;0;x"), 1);
    // Terminal 1 is opened on port 4, the number whose name was set just before; the other order
    // would leave the port without its device.
    ASSERT_EQ(CT_init(1, 4), 0);
    const Answer units = data(1, "20 13 00 81 00");
    EXPECT_EQ(units.result, 0);
    // The answer is tag 81, a length of 3, the units 01, 40 and 50, then the status 90 00.
    EXPECT_EQ(units.bytes, "81 03 01 40 50 90 00");
    const Answer atr = data(1, "20 12 01 01 00");
    ASSERT_EQ(atr.result, 0);
    // The last five characters are the two status bytes with the space between them. The card's
    // ATR before them is not compared.
    EXPECT_EQ(atr.bytes.substr(atr.bytes.size() - 5), "90 01");
    EXPECT_EQ(data(0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes, "90 00");
    EXPECT_EQ(CT_close(1), 0);
}

}  // namespace
