// A PC/SC library in the process for the emulation handlers: the card state, the ATR and the
// reader's reader-direct answer are whatever the test sets, and every card-power request is
// recorded. The handlers run on one terminal's PortData, connected exclusively with T=1.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "CTContext.h"
#include "PCSCMKTCmds.h"
#include "PCSCMisc.h"
#include "Settings.h"
#include "TerminalFiles.h"
#include "ct_api.h"
#include "hex.h"
#include "settings_fixture.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"

namespace emultest {

namespace pc = zv::platform::pcsc;
using Bytes = std::vector<uint8_t>;

constexpr ScContext kContext = 0x11;
constexpr ScHandle kCard = 0x22;

// 3B, T0 with TD1 and five historical bytes "KARTE", TD1 -> TD2, TD2 = T=1, then TCK.
inline const Bytes kProcessorAtr = hex("3B 85 80 01 4B 41 52 54 45 4D");
// A synchronous memory card's answer to reset.
inline const Bytes kMemoryAtr = hex("A2 13 10 91");

struct FakeCard {
    uint32_t state = pc::kCardSpecific;
    Bytes atr = kProcessorAtr;
    ScResult atrResult = pc::kScardSuccess;
    ScResult reconnectResult = pc::kScardSuccess;
    // The reader's answer to any reader-direct command.
    ScResult controlResult = pc::kScardSuccess;
    Bytes controlAnswer = hex("6D 00");
    // Results of the next reconnects, before reconnectResult.
    std::deque<ScResult> reconnectResults;
    std::vector<std::string> powerLog;  // "reconnect unpower", "disconnect unpower", ...
    struct Reconnect {
        uint32_t share;
        uint32_t protocols;
        bool operator==(const Reconnect&) const = default;
    };
    std::vector<Reconnect> reconnectLog;
    struct Control {
        uint32_t code;
        Bytes input;
    };
    std::vector<Control> controlLog;
};

inline FakeCard& Card() {
    static FakeCard card;
    return card;
}

inline const char* dispositionText(uint32_t d) {
    switch (d) {
        case pc::kLeaveCard:
            return "leave";
        case pc::kResetCard:
            return "reset";
        case pc::kUnpowerCard:
            return "unpower";
        default:
            return "?";
    }
}

inline ScResult fakeEstablish(uint32_t, const void*, const void*, ScContext* context) {
    *context = kContext;
    return pc::kScardSuccess;
}
inline ScResult fakeRelease(ScContext) { return pc::kScardSuccess; }
inline ScResult fakeConnect(ScContext, const char*, uint32_t share, uint32_t, ScHandle* card,
                            uint32_t* protocol) {
    *card = kCard;
    *protocol = share == pc::kShareDirect ? 0 : pc::kProtocolT1;
    return pc::kScardSuccess;
}
inline ScResult fakeDisconnect(ScHandle, uint32_t disposition) {
    if (disposition != pc::kLeaveCard) {
        Card().powerLog.push_back(std::string("disconnect ") + dispositionText(disposition));
    }
    return pc::kScardSuccess;
}
inline ScResult fakeReconnect(ScHandle, uint32_t share, uint32_t protocols, uint32_t init,
                              uint32_t* protocol) {
    FakeCard& c = Card();
    c.powerLog.push_back(std::string("reconnect ") + dispositionText(init));
    c.reconnectLog.push_back({share, protocols});
    *protocol = pc::kProtocolT1;
    if (c.reconnectResults.empty()) return c.reconnectResult;
    const ScResult rc = c.reconnectResults.front();
    c.reconnectResults.pop_front();
    return rc;
}
inline ScResult fakeStatus(ScHandle card, char*, uint32_t*, uint32_t* state, uint32_t* protocol,
                           uint8_t*, uint32_t*) {
    if (card == 0) return pc::kScardEInvalidHandle;
    *state = Card().state;
    *protocol = pc::kProtocolT1;
    return pc::kScardSuccess;
}
inline ScResult fakeGetAttrib(ScHandle, uint32_t id, uint8_t* out, uint32_t* length) {
    const FakeCard& c = Card();
    if (id != pc::kAttrAtrString) return pc::kScardEInvalidParameter;
    if (c.atrResult != pc::kScardSuccess) return c.atrResult;
    if (c.atr.size() > *length) return pc::kScardEInsufficientBuffer;
    std::memcpy(out, c.atr.data(), c.atr.size());
    *length = static_cast<uint32_t>(c.atr.size());
    return pc::kScardSuccess;
}
inline ScResult fakeControl(ScHandle, uint32_t code, const void* in, uint32_t inLength, void* out,
                            uint32_t outSize, uint32_t* returned) {
    FakeCard& c = Card();
    const auto* bytes = static_cast<const uint8_t*>(in);
    c.controlLog.push_back({code, Bytes(bytes, bytes + inLength)});
    *returned = 0;
    if (c.controlResult != pc::kScardSuccess) return c.controlResult;
    if (c.controlAnswer.size() > outSize) return pc::kScardEInsufficientBuffer;
    std::memcpy(out, c.controlAnswer.data(), c.controlAnswer.size());
    *returned = static_cast<uint32_t>(c.controlAnswer.size());
    return pc::kScardSuccess;
}

// Each test gets a private registry, a virtual clock, the fake library and a connected
// terminal's PortData.
class EmulationFixture : public zvtest::SettingsEnv {
  protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        CTInstallLayers();  // the host's terminal files behind the file commands
        m_saved = g_PCSCEntryPoints.fn;
        auto& fn = g_PCSCEntryPoints.fn;
        fn = {};
        fn.SCardEstablishContext = fakeEstablish;
        fn.SCardReleaseContext = fakeRelease;
        fn.SCardConnectA = fakeConnect;
        fn.SCardDisconnect = fakeDisconnect;
        fn.SCardReconnect = fakeReconnect;
        fn.SCardStatusA = fakeStatus;
        fn.SCardGetAttrib = fakeGetAttrib;
        fn.SCardControl = fakeControl;
        Reset();
    }
    // A fresh card, registry and terminal, for each row of a table.
    void Reset() {
        clearRegistry();
        FreeTreeState(&m_owner);
        Card() = FakeCard{};
        m_pd = PortData{};
        PCSCResetFeatures(&m_pd);
        m_pd.owner = &m_owner;
        m_pd.hContext = kContext;
        m_pd.hCard = kCard;
        m_pd.state = PCSC_STATE_CONNECTED;
        m_pd.shareMode = pc::kShareExclusive;
        m_pd.preferredProtocols = pc::kProtocolT0 | pc::kProtocolT1;
        m_pd.activeProtocol = pc::kProtocolT1;
        m_pd.powerControlAllowed = 1;
    }
    void TearDown() override {
        FreeTreeState(&m_owner);
        g_PCSCEntryPoints.fn = m_saved;
        SettingsEnv::TearDown();
    }

    // The handler's answer as hex, or "result <n>" for a failure or a declined command.
    std::string Run(PCSCCTHandler handler, const std::string& command, uint16_t size = 300) {
        const Bytes c = hex(command);
        m_response.assign(size + 8, 0xEE);  // guard bytes behind the buffer
        uint8_t dad = 1;
        uint8_t sad = 2;
        const int n = handler(&m_pd, &dad, &sad, c.data(), static_cast<uint16_t>(c.size()),
                              m_response.data(), size);
        for (size_t i = size; i < m_response.size(); ++i) {
            EXPECT_EQ(m_response[i], 0xEE) << "written behind the buffer by " << command;
        }
        if (n <= 0) return "result " + std::to_string(n);
        return toHex(m_response.data(), static_cast<size_t>(n));
    }
    // The handler the emulation table holds for a command.
    static PCSCCTHandler HandlerFor(const std::string& command) {
        const Bytes c = hex(command);
        for (const PCSCCTCommand* row = PCSCCTCommandTable; row->handler; ++row) {
            if (row->cla == c[0] && row->ins == c[1]) return row->handler;
        }
        return nullptr;
    }
    std::string RunCommand(const std::string& command, uint16_t size = 300) {
        PCSCCTHandler h = HandlerFor(command);
        if (!h) return "no row";
        return Run(h, command, size);
    }

    zv::platform::VirtualClock m_clock;
    zv::platform::ScopedClock m_installed{m_clock};
    pc::EntryPoints m_saved{};
    CTContext m_owner;
    PortData m_pd{};
    Bytes m_response;
};

}  // namespace emultest
