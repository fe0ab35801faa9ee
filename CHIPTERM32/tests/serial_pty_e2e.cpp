// The CT-API on serial readers end to end: CT_init on a COM port string, CT_data as an
// application sends it, the simulated readers on the master side of a pty pair that the library
// opens as its COM port. A pty has no modem lines, so the readers' DSR and plug-and-play string
// are not there; the waits of the library run on a clock whose sleeps return at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Settings.h"
#include "ct_api.h"
#include "hex.h"
#include "zv/platform/clock.h"
#include "zv/platform/device.h"
#include "zv/sim/block_reader.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/sync_memory_card.h"
#include "zv/testsupport/pty.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Answer {
    int result;
    std::string bytes;
    uint8_t dad, sad;
};

class PtyEndToEnd : public ::testing::Test {
  protected:
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped{clock};
    zv::testsupport::PtyPair pty;
    std::unique_ptr<zv::sim::PtyReaderRunner> runner;
    std::string m_dir;

    void SetUp() override {
        char folder[] = "/tmp/zvserial-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(zv::platform::setComPortPath(7, pty.slavePath()));
    }
    void TearDown() override {
        for (unsigned short ctn = 1; ctn < 4; ++ctn) CT_close(ctn);
        runner.reset();
        zv::platform::clearComPortPaths();
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        std::filesystem::remove_all(m_dir);
    }
    void serve(std::shared_ptr<zv::sim::SerialReaderModel> reader) {
        runner = std::make_unique<zv::sim::PtyReaderRunner>(pty.master(), std::move(reader));
    }
    void port(unsigned short pn, const std::string& name) {
        ASSERT_EQ(RegistrySetPortName(pn, name.c_str()), 1);
    }
    Answer data(unsigned short ctn, uint8_t dad, const std::string& command) {
        Bytes c = hex(command);
        uint8_t sad = 2;
        uint8_t response[2048];
        unsigned short lenr = sizeof response;
        const int r = CT_data(ctn, &dad, &sad, static_cast<unsigned short>(c.size()), c.data(),
                              &lenr, response);
        return {r, toHex(response, lenr), dad, sad};
    }
    std::string portName(unsigned short pn) {
        char name[512];
        RegistryGetPortName(pn, name, sizeof name);
        return name;
    }
};

TEST_F(PtyEndToEnd, DetectsTheNativeReaderAndStoresItsType) {
    auto reader = std::make_shared<zv::sim::NativeReader>();
    serve(reader);
    port(3, "COM;COM7;0;0;serial reader at COM7: unknown readertyp");
    ASSERT_EQ(CT_init(1, 3), 0);
    const Answer a = data(1, 1, "20 13 00 81 00");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.bytes, "81 03 01 40 50 90 00");
    EXPECT_EQ(a.dad, 2);
    EXPECT_EQ(a.sad, 1);
    // The block protocol was tried first, then the native one, which the reader answered.
    EXPECT_EQ(portName(3), "COM;COM7;2;0;serial reader at COM7: Veda/LumiVEX/DYAD");
    EXPECT_EQ(CT_close(1), 0);
}

TEST_F(PtyEndToEnd, NativeReaderWithProcessorCards) {
    auto reader = std::make_shared<zv::sim::NativeReader>();
    serve(reader);
    port(1, "COM;COM7;2;0;x");
    ASSERT_EQ(CT_init(1, 1), 0);
    struct Step {
        const char* name;
        zv::sim::Protocol protocol;
    };
    for (const Step& s : {Step{"T=0", zv::sim::Protocol::T0}, Step{"T=1", zv::sim::Protocol::T1}}) {
        SCOPED_TRACE(s.name);
        reader->insertCard(
            std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard(s.protocol)));
        const Answer atr = data(1, 1, "20 12 01 01 00");
        EXPECT_EQ(atr.bytes.substr(atr.bytes.size() - 5), "90 01");
        EXPECT_EQ(data(1, 1, "20 13 00 80 00").bytes, "80 01 05 90 00");
        const std::string select = data(1, 0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes;
        EXPECT_EQ(select, s.protocol == zv::sim::Protocol::T0 ? "90 00" : "90 00");
        EXPECT_EQ(data(1, 0, "00 A4 02 0C 02 50 02").bytes, "90 00");
        EXPECT_EQ(data(1, 0, "00 B0 00 00 08").bytes, "69 82");
        EXPECT_EQ(data(1, 0, "00 20 00 81 04 31 32 33 34").bytes, "90 00");
        EXPECT_EQ(data(1, 0, "00 B0 00 00 08").bytes, "53 45 43 52 45 54 00 00 90 00");
        const Answer card = data(1, 0, "00 B0 00 00 02");
        EXPECT_EQ(card.dad, 2);
        EXPECT_EQ(card.sad, 0);
        EXPECT_EQ(data(1, 1, "20 15 01 00").bytes, "90 00");
        reader->removeCard();
    }
    EXPECT_EQ(data(1, 0, "00 B0 00 00 02").bytes, "64 A1");
}

TEST_F(PtyEndToEnd, NativeReaderWithAMemoryCard) {
    auto reader = std::make_shared<zv::sim::NativeReader>();
    reader->insertCard(std::make_shared<zv::sim::SyncMemoryCard>(
        zv::sim::SyncMemoryOptions{.type = 0x82, .code = {0x12, 0x34, 0x56}}));
    serve(reader);
    port(1, "COM;COM7;2;0;x");
    ASSERT_EQ(CT_init(1, 1), 0);
    EXPECT_EQ(data(1, 1, "20 12 01 01 00").bytes, "A2 13 10 91 90 00");
    EXPECT_EQ(data(1, 0, "00 A4 00 00 02 3F 01").bytes, "00 01 00 01 0A 00 00 00 00 00 90 00");
    EXPECT_EQ(data(1, 0, "00 B0 00 00 04").bytes, "A2 13 10 91 90 00");
    EXPECT_EQ(data(1, 0, "00 20 00 00 03 12 34 56").bytes, "90 00");
    EXPECT_EQ(data(1, 0, "00 D0 00 20 02 AB CD").bytes, "90 00");
    EXPECT_EQ(data(1, 0, "00 B0 00 20 02").bytes, "AB CD 90 00");
}

TEST_F(PtyEndToEnd, PerformVerificationOnTheNativeReadersKeypad) {
    auto reader = std::make_shared<zv::sim::NativeReader>();
    reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard()));
    serve(reader);
    port(1, "COM;COM7;2;0;x");
    ASSERT_EQ(CT_init(1, 1), 0);
    ASSERT_EQ(data(1, 1, "20 12 01 00").bytes.substr(0, 2), "90");
    ASSERT_EQ(data(1, 0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes, "90 00");
    // Keys come from the reader's first look on; the status it answers before the PIN command
    // must not take them.
    reader->keypad().type("1234E", std::chrono::milliseconds(100));
    // The PIN as ASCII digits in the card's VERIFY, typed on the reader.
    EXPECT_EQ(data(1, 1, "20 18 01 00 0D 52 0B 01 07 00 20 00 81 04 FF FF FF FF").bytes, "90 00");
    reader->keypad().type("9999E", std::chrono::milliseconds(100));
    EXPECT_EQ(data(1, 1, "20 18 01 00 0D 52 0B 01 07 00 20 00 81 04 FF FF FF FF").bytes, "63 C2");
}

TEST_F(PtyEndToEnd, BlockReaderSession) {
    auto reader = std::make_shared<zv::sim::BlockReader>();
    reader->insertCard(zv::sim::makeDemoCard());
    serve(reader);
    port(2, "COM;COM7;1;0;x");
    ASSERT_EQ(CT_init(2, 2), 0);
    EXPECT_EQ(data(2, 1, "20 13 00 81 00").bytes, "81 03 01 40 50 90 00");
    const Answer atr = data(2, 1, "20 12 01 01 00");
    EXPECT_EQ(atr.bytes.substr(atr.bytes.size() - 5), "90 01");
    EXPECT_EQ(data(2, 0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes, "90 00");
    EXPECT_EQ(data(2, 0, "00 A4 02 0C 02 50 01").bytes, "90 00");
    EXPECT_EQ(data(2, 0, "00 B0 00 00 04").bytes, "00 01 02 03 90 00");
    reader->keypad().type("42E");
    EXPECT_EQ(data(2, 1, "20 16 50 00 00").bytes, "34 32 90 00");
    // No DSR on a pty: the reader counts as one that did not answer the reset with it.
    EXPECT_EQ(data(2, 1, "20 11 00 00").bytes, "90 00");
    EXPECT_EQ(CT_close(2), 0);
}

}  // namespace
