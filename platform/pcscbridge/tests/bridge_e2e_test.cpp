// The road from a PC/SC application to a card behind a reader driver: pcsc-lite, a private
// pcscd, the bridge, the driver host (in this process, on the system clock), a reader driver
// from the store and a byte-level card: zorvdusb.so with the simulated converter and native
// reader, and zorccid.so with the simulated CCID reader at each of its exchange levels.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <reader.h>
#include <stdlib.h>
#include <winscard.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "ctapi.h"
#include "host_side.h"
#include "zv/platform/registry.h"
#include "zv/sim/card.h"
#include "zv/sim/private_pcscd.h"

namespace {

using zv::sim::Bytes;
using zv::sim::fromHex;
using zv::sim::toHex;

constexpr auto kCardWait = std::chrono::seconds(30);
const char* const kSelect = "00 A4 04 0C 06 D2 76 00 00 05 01";

struct Road {
    const char* label;
    HostSide::Options options;
    const char* listedName;  // without pcscd's numbering
};

const Road kRoads[] = {
    {"Zorvdusb", {HostSide::Reader::Converter}, "ZORVA Systems VEDA Std USB 0"},
    {"ZorccidTpdu",
     {HostSide::Reader::Ccid, 156250, HostSide::CcidLevel::Tpdu},
     "ZORVA Systems ZORVA Systems USB CCID reader 1"},
    {"ZorccidShortApdu",
     {HostSide::Reader::Ccid, 156250, HostSide::CcidLevel::ShortApdu},
     "ZORVA Systems ZORVA Systems USB CCID reader 1"},
    {"ZorccidExtendedApdu",
     {HostSide::Reader::Ccid, 156250, HostSide::CcidLevel::ExtendedApdu},
     "ZORVA Systems ZORVA Systems USB CCID reader 1"},
    {"ZorccidCharacter",
     {HostSide::Reader::Ccid, 156250, HostSide::CcidLevel::Character},
     "ZORVA Systems ZORVA Systems USB CCID reader 1"},
};

class BridgeEndToEnd : public ::testing::TestWithParam<Road> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-bridge-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_host = std::make_unique<HostSide>(m_dir, GetParam().options);
        ASSERT_TRUE(m_host->ok());
        m_pcscd = std::make_unique<zv::sim::PrivatePcscd>();
        const auto entries = m_pcscd->addHostReaders(m_host->socketPath());
        ASSERT_EQ(entries.size(), 1u);
        m_pcscd->start();
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (m_ctx) SCardReleaseContext(m_ctx);
        m_pcscd.reset();
        m_host.reset();
        std::filesystem::remove_all(m_dir);
    }
    void insertCard() { m_host->insertCard(); }
    // The card put in, seen by pcscd, and connected.
    SCARDHANDLE insertAndConnect(DWORD* protocol = nullptr) {
        insertCard();
        if (!m_pcscd->waitForCard(0, true, kCardWait)) ADD_FAILURE() << "pcscd saw no card";
        return connect(protocol);
    }
    const std::string& name() const { return m_pcscd->readerName(0); }
    SCARDHANDLE connect(DWORD* protocol = nullptr) {
        SCARDHANDLE h = 0;
        DWORD p = 0;
        const LONG rv = SCardConnect(m_ctx, name().c_str(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &p);
        EXPECT_EQ(rv, SCARD_S_SUCCESS) << pcsc_stringify_error(rv);
        m_protocol = p;
        if (protocol) *protocol = p;
        return h;
    }
    LONG transmit(SCARDHANDLE h, const char* command, std::string* answer) {
        const Bytes cmd = fromHex(command);
        BYTE rx[1024];
        DWORD n = sizeof rx;
        const LONG rv =
            SCardTransmit(h, m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                          cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, rx, &n);
        if (answer) *answer = rv == SCARD_S_SUCCESS ? toHex(Bytes(rx, rx + n)) : "";
        return rv;
    }

    std::string m_dir;
    std::unique_ptr<HostSide> m_host;
    std::unique_ptr<zv::sim::PrivatePcscd> m_pcscd;
    SCARDCONTEXT m_ctx = 0;
    DWORD m_protocol = SCARD_PROTOCOL_T1;
};

TEST_P(BridgeEndToEnd, TheReaderIsListedByItsNameAndACardAnswersThroughPcscd) {
    const bool converter = GetParam().options.reader == HostSide::Reader::Converter;
    EXPECT_EQ(name().rfind(GetParam().listedName, 0), 0u) << "listed as " << name();
    DWORD protocol = 0;
    const SCARDHANDLE h = insertAndConnect(&protocol);
    EXPECT_EQ(protocol, GetParam().options.level == HostSide::CcidLevel::Character && !converter
                            ? static_cast<DWORD>(SCARD_PROTOCOL_T0)
                            : static_cast<DWORD>(SCARD_PROTOCOL_T1));
    std::string answer;
    ASSERT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    ASSERT_EQ(transmit(h, "00 A4 02 0C 02 50 02", &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    ASSERT_EQ(transmit(h, "00 B0 00 00 08", &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "69 82");

    char reader[256];
    DWORD readerLen = sizeof reader, state = 0, atrLen = MAX_ATR_SIZE;
    BYTE atr[MAX_ATR_SIZE];
    ASSERT_EQ(SCardStatus(h, reader, &readerLen, &state, &protocol, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + atrLen), m_host->cardAtr());
    EXPECT_EQ(state & (SCARD_PRESENT | SCARD_POWERED),
              static_cast<DWORD>(SCARD_PRESENT | SCARD_POWERED));

    // Attributes are the reader's own.
    BYTE vendor[64];
    DWORD vendorLen = sizeof vendor;
    ASSERT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_NAME, vendor, &vendorLen), SCARD_S_SUCCESS);
    // Taken by its length: a reader may leave the terminating NUL out.
    std::string vendorName(reinterpret_cast<const char*>(vendor), vendorLen);
    if (!vendorName.empty() && vendorName.back() == '\0') vendorName.pop_back();
    EXPECT_EQ(vendorName, "ZORVA Systems");
    // pcsc-lite's numbering of the power request is not a way around pcscd.
    BYTE out[64];
    DWORD got = 0;
    EXPECT_NE(SCardControl(h, SCARD_CTL_CODE(1), nullptr, 0, out, sizeof out, &got),
              SCARD_S_SUCCESS);
    if (!converter) {
        EXPECT_EQ(SCardDisconnect(h, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
        return;
    }

    // The reader's own functions: the feature list as the reader gives it, and the code it
    // names, reached as it stands.
    ASSERT_EQ(SCardControl(h, SCARD_CTL_CODE(3400), nullptr, 0, out, sizeof out, &got),
              SCARD_S_SUCCESS);
    ASSERT_EQ(got, 6u);
    EXPECT_EQ(Bytes(out, out + got), (Bytes{0x08, 0x04, 0xDC, 0x00, 0x31, 0x00}));
    const BYTE units[] = {0x20, 0x13, 0x00, 0x81, 0x00};
    ASSERT_EQ(SCardControl(h, 0x003100DC, units, sizeof units, out, sizeof out, &got),
              SCARD_S_SUCCESS);
    ASSERT_GE(got, 3u);
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(toHex(Bytes(out + got - 2, out + got)), "90 00");
    EXPECT_EQ(SCardDisconnect(h, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
}

TEST_P(BridgeEndToEnd, InsertionAndRemovalAreSeenBySCardGetStatusChange) {
    // A wait that wakes on any change and looks again, as a caller does.
    auto waitFor = [&](bool present) {
        SCARD_READERSTATE rs{};
        rs.szReader = name().c_str();
        rs.dwCurrentState = SCARD_STATE_UNAWARE;
        const auto until = std::chrono::steady_clock::now() + kCardWait;
        while (std::chrono::steady_clock::now() < until) {
            const LONG rv = SCardGetStatusChange(m_ctx, 1000, &rs, 1);
            if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) return false;
            if (rv == SCARD_S_SUCCESS) {
                if (((rs.dwEventState & SCARD_STATE_PRESENT) != 0) == present) return true;
                rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            }
        }
        return false;
    };
    EXPECT_TRUE(waitFor(false));
    insertCard();
    EXPECT_TRUE(waitFor(true));
    m_host->removeCard();
    EXPECT_TRUE(waitFor(false));
    insertCard();
    EXPECT_TRUE(waitFor(true));
    const SCARDHANDLE h = connect();
    std::string answer;
    EXPECT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    SCardDisconnect(h, SCARD_LEAVE_CARD);
}

TEST_P(BridgeEndToEnd, TheCtApiLibraryRunsItsPcscFlowOnThisReader) {
    insertCard();
    ASSERT_TRUE(m_pcscd->waitForCard(0, true, kCardWait));
    namespace reg = zv::platform;
    reg::HKEY key{};
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\CT_API",
                                reg::KEY_ALL_ACCESS, &key),
              reg::ERROR_SUCCESS);
    const std::string port = "PCSC;" + name() + ";0;0;bridge";
    ASSERT_EQ(reg::regSetValue(key, "Port1", reg::REG_SZ,
                               reinterpret_cast<const std::uint8_t*>(port.c_str()),
                               static_cast<std::uint32_t>(port.size() + 1)),
              reg::ERROR_SUCCESS);
    reg::regCloseKey(key);
    void* lib = dlopen(ZV_CHIPTERM32_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<CT_init_t*>(dlsym(lib, "CT_init"));
    auto data = reinterpret_cast<CT_data_t*>(dlsym(lib, "CT_data"));
    auto close = reinterpret_cast<CT_close_t*>(dlsym(lib, "CT_close"));
    ASSERT_TRUE(init && data && close);
    ASSERT_EQ(init(1, 1), 0);
    auto exchange = [&](unsigned char dad, const char* command) {
        Bytes cmd = fromHex(command);
        unsigned char sad = 2, response[300];
        unsigned short lenr = sizeof response;
        const int rc = data(1, &dad, &sad, static_cast<unsigned short>(cmd.size()), cmd.data(),
                            &lenr, response);
        return rc == 0 ? toHex(Bytes(response, response + lenr)) : "rc " + std::to_string(rc);
    };
    EXPECT_EQ(exchange(0, kSelect), "90 00");
    EXPECT_EQ(exchange(0, "00 A4 02 0C 02 50 02"), "90 00");
    EXPECT_EQ(exchange(0, "00 20 00 81 04 31 32 33 34"), "90 00");
    EXPECT_EQ(exchange(0, "00 B0 00 00 06"), "53 45 43 52 45 54 90 00");
    EXPECT_EQ(close(1), 0);
    // The library stays loaded, as in an application: what it keeps is reachable, not lost.
}

TEST_P(BridgeEndToEnd, UnplugDuringTransmitsFailsThemAndAReplugWorks) {
    const SCARDHANDLE h = insertAndConnect();
    std::atomic<int> done{0};
    // Transmits without pause until one fails: the unplug lands inside one of them.
    auto worker = std::async(std::launch::async, [&] {
        for (;;) {
            std::string answer;
            const LONG rv = transmit(h, kSelect, &answer);
            if (rv != SCARD_S_SUCCESS) return rv;
            if (answer != "90 00") return static_cast<LONG>(SCARD_F_UNKNOWN_ERROR);
            ++done;
        }
    });
    while (done < 3 && worker.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    m_host->unplug();
    ASSERT_EQ(worker.wait_for(kCardWait), std::future_status::ready) << "a transmit hangs";
    EXPECT_NE(worker.get(), static_cast<LONG>(SCARD_F_UNKNOWN_ERROR));
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    // pcscd is still there, without the card, and takes the reader back when it returns.
    ASSERT_TRUE(m_pcscd->waitForCard(0, false, kCardWait)) << m_pcscd->log();
    // The bridge let go of the old device (its file closes with the connection), so the driver
    // removes it.
    ASSERT_TRUE(m_host->waitUntilRemoved());
    ASSERT_TRUE(m_host->plug());
    ASSERT_TRUE(m_pcscd->waitForCard(0, true, kCardWait)) << m_pcscd->log();
    const SCARDHANDLE again = connect();
    std::string answer;
    EXPECT_EQ(transmit(again, kSelect, &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    SCardDisconnect(again, SCARD_UNPOWER_CARD);
}

INSTANTIATE_TEST_SUITE_P(Readers, BridgeEndToEnd, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& i) { return i.param.label; });

using BridgeExtendedApdu = BridgeEndToEnd;

// Commands and responses longer than one of the reader's 271-byte messages cross in parts.
TEST_P(BridgeExtendedApdu, LongCommandsAndResponsesCrossInParts) {
    const SCARDHANDLE h = insertAndConnect();
    std::string answer;
    ASSERT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(transmit(h, "00 A4 02 0C 02 50 03", &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(answer, "90 00");
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const std::string update = "00 D6 00 00 00 01 2C " + toHex(data);
    ASSERT_EQ(transmit(h, update.c_str(), &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    // 307 bytes: one message's share, then the rest.
    auto levels = m_host->levelParameters();
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(std::vector<std::uint16_t>(levels.end() - 2, levels.end()),
              (std::vector<std::uint16_t>{1, 2}));
    // Le 0000: all 600 bytes of the file, in three parts.
    ASSERT_EQ(transmit(h, "00 B0 00 00 00 00 00", &answer), SCARD_S_SUCCESS);
    Bytes file = data;
    file.resize(600);
    EXPECT_EQ(answer, toHex(file) + " 62 82");
    levels = m_host->levelParameters();
    ASSERT_GE(levels.size(), 3u);
    EXPECT_EQ(std::vector<std::uint16_t>(levels.end() - 3, levels.end()),
              (std::vector<std::uint16_t>{0, 0x10, 0x10}));
    SCardDisconnect(h, SCARD_UNPOWER_CARD);
}

INSTANTIATE_TEST_SUITE_P(Readers, BridgeExtendedApdu, ::testing::Values(kRoads[3]),
                         [](const ::testing::TestParamInfo<Road>& i) { return i.param.label; });

// At both APDU levels the driver carries a command longer than one message in parts and asks
// for the rest of a chained response with empty messages; the application sees one APDU.
class BridgeApduLevels : public BridgeEndToEnd {};

TEST_P(BridgeApduLevels, LongLengthsCrossTheReaderInParts) {
    const SCARDHANDLE h = insertAndConnect();
    std::string answer;
    ASSERT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(transmit(h, "00 A4 02 0C 02 50 03", &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(answer, "90 00");
    Bytes data(258);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 5 + 1);
    Bytes file = data;
    file.resize(600);
    struct Case {
        const char* name;
        std::string command;
        std::string answer;
        std::vector<std::uint16_t> levels;  // the wLevelParameters of the exchange
        bool extendedLevel;                 // the extended APDU level only
    } cases[] = {
        // 265 bytes: one message's 261, then the rest.
        {"Lc 258", "00 D6 00 00 00 01 02 " + toHex(data), "90 00", {1, 2}, false},
        // Le 0000 asks for all there is: 600 bytes in three parts.
        {"Le 0000", "00 B0 00 00 00 00 00", toHex(file) + " 62 82", {0, 0x10, 0x10}, true},
        // Le 00 of a short command: 256 bytes, one message.
        {"Le 00",
         "00 B0 00 00 00",
         toHex(Bytes(file.begin(), file.begin() + 256)) + " 90 00",
         {0},
         false},
    };
    const bool extendedLevel = GetParam().options.level == HostSide::CcidLevel::ExtendedApdu;
    for (const Case& c : cases) {
        if (c.extendedLevel && !extendedLevel) continue;
        SCOPED_TRACE(c.name);
        const std::size_t before = m_host->levelParameters().size();
        ASSERT_EQ(transmit(h, c.command.c_str(), &answer), SCARD_S_SUCCESS);
        EXPECT_EQ(answer, c.answer);
        const auto levels = m_host->levelParameters();
        EXPECT_EQ(std::vector<std::uint16_t>(levels.begin() + static_cast<std::ptrdiff_t>(before),
                                             levels.end()),
                  c.levels);
    }
    SCardDisconnect(h, SCARD_UNPOWER_CARD);
}

INSTANTIATE_TEST_SUITE_P(Readers, BridgeApduLevels, ::testing::Values(kRoads[2], kRoads[3]),
                         [](const ::testing::TestParamInfo<Road>& i) { return i.param.label; });

// The maker's ID-token models: 301D answers the reader-information query itself, 301C and the
// other models send it to the card.
class BridgeIdToken : public BridgeEndToEnd {};

TEST_P(BridgeIdToken, TheVendorNameQueryIsAnsweredByTheModelItConcerns) {
    const SCARDHANDLE h = insertAndConnect();
    const bool local = GetParam().options.product == 0x301D;
    const std::size_t before = m_host->levelParameters().size();
    std::string answer;
    ASSERT_EQ(transmit(h, "FF 9A 01 01 00", &answer), SCARD_S_SUCCESS);
    const std::string vendor =
        toHex(Bytes{'Z', 'O', 'R', 'V', 'A', ' ', 'S', 'y', 's', 't', 'e', 'm', 's', 0x90, 0x00});
    if (local) {
        EXPECT_EQ(answer, vendor);
        EXPECT_EQ(m_host->levelParameters().size(), before) << "the card got the query";
    } else {
        // The demo card knows no such class.
        EXPECT_EQ(answer, "6E 00");
        EXPECT_EQ(m_host->levelParameters().size(), before + 1);
    }
    // Everything else reaches the card on either model.
    ASSERT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    SCardDisconnect(h, SCARD_UNPOWER_CARD);
}

HostSide::Options idToken(std::uint16_t product) {
    HostSide::Options o{HostSide::Reader::Ccid, 156250, HostSide::CcidLevel::ExtendedApdu};
    o.product = product;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Readers, BridgeIdToken,
                         ::testing::Values(Road{"IdToken301D", idToken(0x301D), ""},
                                           Road{"IdToken301C", idToken(0x301C), ""}, kRoads[3]),
                         [](const ::testing::TestParamInfo<Road>& i) { return i.param.label; });

// At character level the driver follows the T=0 card's procedure bytes itself: a command whose
// answer waits behind 61 xx gives the application 61 xx only, and GET RESPONSE fetches it.
using BridgeCharacterT0 = BridgeEndToEnd;

TEST_P(BridgeCharacterT0, AnAnswerAnnouncedBy61ComesWithGetResponse) {
    DWORD protocol = 0;
    const SCARDHANDLE h = insertAndConnect(&protocol);
    ASSERT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    std::string answer;
    ASSERT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(answer, "90 00");
    // SELECT of the MF with its FCP asked for, a command without data: the card announces the
    // 9 bytes with 61 09 and the driver passes that on as the answer.
    ASSERT_EQ(transmit(h, "00 A4 00 04", &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "61 09");
    ASSERT_EQ(transmit(h, "00 C0 00 00 09", &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "62 07 82 01 38 83 02 3F 00 90 00");
    SCardDisconnect(h, SCARD_UNPOWER_CARD);
}

INSTANTIATE_TEST_SUITE_P(Readers, BridgeCharacterT0, ::testing::Values(kRoads[4]),
                         [](const ::testing::TestParamInfo<Road>& i) { return i.param.label; });

// T=1 run by the driver's block engine, at TPDU level and at character level: chaining both
// ways, the card's request for more time carried to the reader (bBWI), and the IFSD exchange,
// answered by the driver itself when the reader announces that it does it.
using BridgeT1Blocks = BridgeEndToEnd;

TEST_P(BridgeT1Blocks, ChainingTimeExtensionAndTheIfsdExchange) {
    const bool ifsdByReader = (GetParam().options.extraFeatures & 0x400) != 0;
    DWORD protocol = 0;
    const SCARDHANDLE h = insertAndConnect(&protocol);
    ASSERT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    std::string answer;
    ASSERT_EQ(transmit(h, kSelect, &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(answer, "90 00");
    // The block that names the host's IFSD (S(IFS request), PCB C1) reaches the card only when
    // the driver does not answer it itself.
    const auto xfr = [&] { return m_host->readerMessages(0x6F); };
    auto isBlock = [](const Bytes& m, auto pcbTest) { return m.size() > 12 && pcbTest(m[11]); };
    bool ifsSent = false;
    for (const auto& m : xfr())
        ifsSent = ifsSent || isBlock(m, [](std::uint8_t pcb) { return pcb == 0xC1; });
    EXPECT_EQ(ifsSent, !ifsdByReader);
    EXPECT_EQ(m_host->cardIfsd(), ifsdByReader ? 32u : 254u);

    ASSERT_EQ(transmit(h, "00 A4 02 0C 02 50 03", &answer), SCARD_S_SUCCESS);
    ASSERT_EQ(answer, "90 00");
    // 260 bytes: more than the card's IFSC of 254, so the command goes in two I-blocks.
    Bytes data(255);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    std::size_t before = xfr().size();
    ASSERT_EQ(transmit(h, ("00 D6 00 00 FF " + toHex(data)).c_str(), &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "90 00");
    auto since = [&](std::size_t from) {
        const auto all = xfr();
        return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    bool chainedOut = false;
    for (const auto& m : since(before))
        chainedOut =
            chainedOut || isBlock(m, [](std::uint8_t pcb) { return (pcb & 0xA0) == 0x20; });
    EXPECT_TRUE(chainedOut) << "no I-block with the more-data bit";
    // 258 bytes back, more than the IFSD the card was told or kept: it chains, the driver asks
    // for each next block with an R-block.
    before = xfr().size();
    ASSERT_EQ(transmit(h, "00 B0 00 00 00", &answer), SCARD_S_SUCCESS);
    Bytes expected = data;
    expected.push_back(0);
    EXPECT_EQ(answer, toHex(expected) + " 90 00");
    bool askedForMore = false;
    for (const auto& m : since(before))
        askedForMore =
            askedForMore || isBlock(m, [](std::uint8_t pcb) { return (pcb & 0xC0) == 0x80; });
    EXPECT_TRUE(askedForMore) << "no R-block";
    // The card asks for twice its waiting time: the driver's answer tells the reader so.
    m_host->cardAsksForTime(2);
    before = xfr().size();
    ASSERT_EQ(transmit(h, "00 B0 00 00 04", &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, toHex(Bytes(data.begin(), data.begin() + 4)) + " 90 00");
    bool extended = false;
    for (const auto& m : since(before)) {
        extended =
            extended || (isBlock(m, [](std::uint8_t pcb) { return pcb == 0xE3; }) && m[7] == 2);
    }
    EXPECT_TRUE(extended) << "no S(WTX response) with bBWI 2";
    SCardDisconnect(h, SCARD_UNPOWER_CARD);
}

HostSide::Options characterT1(std::uint32_t extraFeatures) {
    HostSide::Options o{HostSide::Reader::Ccid, 156250, HostSide::CcidLevel::Character};
    o.characterT1 = true;
    o.extraFeatures = extraFeatures;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, BridgeT1Blocks,
    ::testing::Values(kRoads[1], Road{"ZorccidCharacterT1", characterT1(0), ""},
                      Road{"ZorccidCharacterT1ReaderIfsd", characterT1(0x400), ""}),
    [](const ::testing::TestParamInfo<Road>& i) { return i.param.label; });

}  // namespace

namespace {

// What an administrator writes into pcscd's reader.conf.d, from the running host.
TEST(ZvdrvhostReaders, PrintsAReaderConfEntryForEachReaderTheHostServes) {
    char tmpl[] = "/tmp/zv-bridge-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        HostSide host(dir);
        ASSERT_TRUE(host.ok());
        const std::string command =
            "ZV_DRVHOST_DIR=" + dir + " " + ZV_ZVDRVHOST_PATH +
            " readers --reader-conf --libpath /usr/lib/pcsc/libifdzvhost.so";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(pclose(p), 0) << out;
        const std::string link =
            "\\\\?\\USB#VID_E7A2&PID_0100#0001#{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
        EXPECT_EQ(out, "FRIENDLYNAME \"ZORVA Systems VEDA Std USB 0\"\nDEVICENAME \"" +
                           host.socketPath() + ":" + link +
                           "\"\nLIBPATH /usr/lib/pcsc/libifdzvhost.so\n\n");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
