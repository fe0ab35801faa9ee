// A CCID reader with a PIN pad, end to end: a PC/SC application (and the CT-API library) on a
// private pcscd, the bridge, the driver host in this process with zorccid.so, the driver's
// built-in PIN-pad handling, the simulated reader whose keypad types the PIN into the APDU, and
// the demo card (PIN 81 "1234" in characters), whose retry counter judges what was typed.
#include <gtest/gtest.h>
#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "ctapi_port.h"
#include "host_side.h"
#include "zv/sim/card.h"
#include "zv/sim/private_pcscd.h"

namespace {

using zv::sim::Bytes;
using zv::sim::fromHex;
using zv::sim::toHex;

constexpr auto kCardWait = std::chrono::seconds(30);
constexpr DWORD kVerifyPinStart = 0x00223008, kVerifyPinFinish = 0x0022300C,
                kGetKeyPressed = 0x00223018, kVerifyPinDirect = 0x0022301C,
                kModifyPinDirect = 0x00223020;

void putLe32(Bytes& b, std::uint32_t v) {
    for (int s = 0; s <= 24; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// PIN_VERIFY_STRUCTURE as a PC/SC application builds it (ulDataLength): characters at data
// byte 0, no block, 4 to 8 digits, the OK key validates.
Bytes verifyStructure(const Bytes& apdu) {
    Bytes s{0x00, 0x00, 0x82, 0x00, 0x00, 0x08, 0x04, 0x02,
            0x01, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00};
    putLe32(s, static_cast<std::uint32_t>(apdu.size()));
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

// PIN_MODIFY_STRUCTURE: the current PIN at data byte 0, the new one at byte 4, asked twice.
Bytes modifyStructure(const Bytes& apdu) {
    Bytes s{0x00, 0x00, 0x82, 0x00, 0x00, 0x00, 0x04, 0x08, 0x04, 0x03,
            0x02, 0x03, 0x09, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00};
    putLe32(s, static_cast<std::uint32_t>(apdu.size()));
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

const Bytes kVerify = fromHex("00 20 00 81 00");
const Bytes kChange = fromHex("00 24 00 81 00");

class PinPadEndToEnd : public ::testing::Test {
  protected:
    void start(std::vector<std::pair<std::string, std::uint32_t>> slotSettings = {}) {
        char tmpl[] = "/tmp/zv-pinpad-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        HostSide::Options o;
        o.reader = HostSide::Reader::Ccid;
        o.level = HostSide::CcidLevel::ShortApdu;
        o.pinSupport = 3;
        o.slotSettings = std::move(slotSettings);
        m_host = std::make_unique<HostSide>(m_dir, o);
        ASSERT_TRUE(m_host->ok());
        m_host->insertCard();
        m_pcscd = std::make_unique<zv::sim::PrivatePcscd>();
        ASSERT_EQ(m_pcscd->addHostReaders(m_host->socketPath()).size(), 1u);
        m_pcscd->start();
        ASSERT_TRUE(m_pcscd->waitForCard(0, true, kCardWait));
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx),
                  SCARD_S_SUCCESS);
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(m_ctx, m_pcscd->readerName(0).c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &protocol),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (m_card) SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        if (m_ctx) SCardReleaseContext(m_ctx);
        m_pcscd.reset();
        m_host.reset();
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    // SCardControl's answer, or "rv <hex>" for a failure.
    std::string control(DWORD code, const Bytes& in) {
        BYTE out[512];
        DWORD n = 0;
        const LONG rv = SCardControl(m_card, code, in.empty() ? nullptr : in.data(),
                                     static_cast<DWORD>(in.size()), out, sizeof out, &n);
        if (rv != SCARD_S_SUCCESS) return "rv " + std::to_string(rv);
        return toHex(Bytes(out, out + n));
    }
    std::string transmit(const char* apdu) {
        const Bytes c = fromHex(apdu);
        BYTE rx[300];
        DWORD n = sizeof rx;
        const LONG rv = SCardTransmit(m_card, SCARD_PCI_T1, c.data(), static_cast<DWORD>(c.size()),
                                      nullptr, rx, &n);
        return rv == SCARD_S_SUCCESS ? toHex(Bytes(rx, rx + n)) : "rv " + std::to_string(rv);
    }
    std::string enter(DWORD code, const Bytes& structure, const char* keys) {
        m_host->pressKeys(keys);
        std::string answer = control(code, structure);
        EXPECT_EQ(m_host->keysLeft(), 0u) << keys;
        return answer;
    }

    std::string m_dir;
    std::unique_ptr<HostSide> m_host;
    std::unique_ptr<zv::sim::PrivatePcscd> m_pcscd;
    SCARDCONTEXT m_ctx = 0;
    SCARDHANDLE m_card = 0;
};

TEST_F(PinPadEndToEnd, TheFeatureListNamesThePinPadsCodes) {
    start();
    const Bytes list = fromHex(control(CM_IOCTL_GET_FEATURE_REQUEST, {}));
    Bytes tags;
    for (std::size_t i = 0; i + 6 <= list.size(); i += 6) {
        EXPECT_EQ(list[i + 1], 4);
        tags.push_back(list[i]);
    }
    EXPECT_EQ(tags, (Bytes{6, 1, 2, 7, 3, 4, 5, 11, 10, 8}));
    // Most significant byte first: the code as the application passes it to SCardControl.
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 6), fromHex("06 04 00 22 30 1C"));
    // wLcdLayout, bEntryValidationCondition (its default), 0.
    EXPECT_EQ(control(0x00223028, {}), "10 02 07 00");
}

TEST_F(PinPadEndToEnd, DirectVerificationTypesThePinTheCardChecks) {
    start();
    struct Case {
        const char* keys;
        const char* answer;
    } cases[] = {
        {"1234E", "90 00"},  // right
        {"1239E", "63 C2"},  // wrong: the card counts it
        {"12C", "64 01"},    // cancelled on the keypad
        {"12", "64 00"},     // no more keys: the reader's time-out
        {"12E", "64 03"},    // too few digits
        {"1234E", "90 00"},  // and the counter is back
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enter(kVerifyPinDirect, verifyStructure(kVerify), c.keys), c.answer) << c.keys;
    }
    const auto commands = m_host->keypadCardCommands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(toHex(commands[1]), "00 20 00 81 04 31 32 33 39");
    // The code in the other byte order is served the same.
    EXPECT_EQ(enter(0x1C302200, verifyStructure(kVerify), "1234E"), "90 00");
    // A structure of no known length: wrong parameters, nothing typed.
    Bytes bad = verifyStructure(kVerify);
    bad.pop_back();
    EXPECT_EQ(control(kVerifyPinDirect, bad), "6B 80");
}

TEST_F(PinPadEndToEnd, DirectModificationChangesThePinOnTheCard) {
    start();
    EXPECT_EQ(enter(kModifyPinDirect, modifyStructure(kChange), "1234E5678E5679E"), "64 02");
    EXPECT_EQ(enter(kModifyPinDirect, modifyStructure(kChange), "1234E5678E5678E"), "90 00");
    // The card took it: the application's own VERIFY proves it.
    EXPECT_EQ(transmit("00 20 00 81 04 31 32 33 34"), "63 C2");
    EXPECT_EQ(transmit("00 20 00 81 04 35 36 37 38"), "90 00");
}

TEST_F(PinPadEndToEnd, InteractiveVerificationReportsTheKeysAndFinishes) {
    start();
    m_host->pressKeys("1234E");
    EXPECT_EQ(control(kVerifyPinStart, verifyStructure(kVerify)), "");
    // Polled until the OK key: the entry's keys as the reader reported them (00: none yet;
    // 40: the entry is over, reported once the reader's answer is in, maybe before its keys).
    Bytes keys;
    for (int poll = 0; poll < 3000 && (keys.empty() || keys.back() != 0x0D); ++poll) {
        const Bytes k = fromHex(control(kGetKeyPressed, {}));
        ASSERT_EQ(k.size(), 1u);
        if (k[0] != 0x00 && k[0] != 0x40) keys.push_back(k[0]);
        if (k[0] == 0x00 || k[0] == 0x40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(keys, fromHex("2B 2B 2B 2B 0D"));
    EXPECT_EQ(control(kVerifyPinFinish, {}), "90 00");
}

TEST_F(PinPadEndToEnd, TheCtApiLibraryLetsTheReadersKeypadTakeThePin) {
    start();
    // The application's own connection goes: the library opens the reader itself.
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;
    CtApiPort ct(m_pcscd->readerName(0));
    ASSERT_TRUE(ct.ok()) << ct.error();
    ASSERT_EQ(ct.init(), 0);
    auto exchange = [&ct](unsigned char dad, const char* command) {
        return ct.exchange(dad, command);
    };
    EXPECT_EQ(exchange(0, "00 A4 04 0C 06 D2 76 00 00 05 01"), "90 00");
    // PERFORM VERIFICATION: 4 characters at data byte 0 of VERIFY 81.
    const char* perform = "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
    const char* modify = "20 19 01 00 12 52 10 41 06 0A 00 24 00 81 08 FF FF FF FF FF FF FF FF";
    // The commands ask for exactly 4 digits: the reader validates each entry on the fourth.
    m_host->pressKeys("1239");
    EXPECT_EQ(exchange(1, perform), "63 C2");
    m_host->pressKeys("1234");
    EXPECT_EQ(exchange(1, perform), "90 00");
    m_host->pressKeys("123482648264");
    EXPECT_EQ(exchange(1, modify), "90 00");
    EXPECT_EQ(exchange(0, "00 20 00 81 04 38 32 36 34"), "90 00");
    EXPECT_EQ(m_host->keysLeft(), 0u);
    EXPECT_EQ(ct.close(), 0);
}

TEST_F(PinPadEndToEnd, ThePinNeverReachesTheWireTheTraceOrTheDaemonsLog) {
    start();
    EXPECT_EQ(enter(kVerifyPinDirect, verifyStructure(kVerify), "1234E"), "90 00");
    EXPECT_EQ(enter(kModifyPinDirect, modifyStructure(kChange), "1234E9876E9876E"), "90 00");
    ASSERT_EQ(m_host->keypadCardCommands().size(), 2u);
    const Bytes secrets[] = {fromHex("31 32 33 34"), fromHex("39 38 37 36")};
    for (const Bytes& transfer : m_host->usbTraffic()) {
        for (const Bytes& s : secrets) {
            EXPECT_EQ(std::search(transfer.begin(), transfer.end(), s.begin(), s.end()),
                      transfer.end())
                << toHex(transfer);
        }
    }
    std::string text = m_pcscd->log();
    for (const std::string& line : m_host->traceLines()) text += line + "\n";
    EXPECT_FALSE(m_host->traceLines().empty());
    for (const char* s : {"31 32 33 34", "31323334", "39 38 37 36", "39383736"}) {
        EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
}

}  // namespace
