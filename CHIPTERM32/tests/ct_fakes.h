// A fake port driver and fake link protocols for the entry-point tests: the port opens every
// device but "COM9", the links answer from a script and record what reached them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Port.h"
#include "Protokol.h"
#include "Settings.h"
#include "ct_api.h"
#include "ct_api_services.h"
#include "ct_pcsc.h"
#include "zv/platform/clock.h"

namespace cttest {

using Bytes = std::vector<uint8_t>;

struct Sent {
    int protocolType;
    uint8_t dad;
    uint8_t sad;
    Bytes command;
};

// What the fakes saw and what they answer; one per process, reset by the fixture.
struct FakeWorld {
    std::mutex mutex;
    std::condition_variable changed;
    int maxSpeedIndex = 5;
    bool dsrSilent = false;
    int openCount = 0;
    int waitDsrEntered = 0;
    int closeCount = 0;
    std::vector<std::vector<int>> setParameters;
    std::vector<int> resetAttempts;   // protocol type of every link reset
    std::deque<int> resetResults[4];  // scripted results per type; empty = success
    std::string identification = "ZORVA Q7 Pro";
    std::vector<Sent> sent;
    // Answer of a transmission; the default is 90 00.
    std::function<Bytes(const Sent&)> answer;

    void Reset() {
        std::lock_guard guard(mutex);
        maxSpeedIndex = 5;
        dsrSilent = false;
        openCount = closeCount = 0;
        waitDsrEntered = 0;
        setParameters.clear();
        resetAttempts.clear();
        for (auto& r : resetResults) r.clear();
        identification = "ZORVA Q7 Pro";
        sent.clear();
        answer = nullptr;
    }
};

inline FakeWorld& World() {
    static FakeWorld world;
    return world;
}

inline int FakeOpen(PortDriverState* state, const char* device) {
    auto& w = World();
    std::lock_guard guard(w.mutex);
    if (std::strcmp(device, "COM9") == 0) return 0;
    ++w.openCount;
    state->DsrSilent = w.dsrSilent;
    return 1;
}

inline int FakeClose(PortDriverState*) {
    auto& w = World();
    std::lock_guard guard(w.mutex);
    ++w.closeCount;
    return 1;
}

inline int FakeSetParameter(PortDriverState*, uint32_t cwt, uint32_t speed, uint32_t dataBits,
                            uint32_t parity, uint32_t stop, uint32_t flag) {
    auto& w = World();
    std::lock_guard guard(w.mutex);
    w.setParameters.push_back({static_cast<int>(cwt), static_cast<int>(speed),
                               static_cast<int>(dataBits), static_cast<int>(parity),
                               static_cast<int>(stop), static_cast<int>(flag)});
    return 0;
}

inline int FakeGetCapability(PortDriverState*, int kind, int value) {
    auto& w = World();
    std::lock_guard guard(w.mutex);
    return kind == 2 && value <= w.maxSpeedIndex ? 1 : 0;
}

// Waits for DSR that never comes, polling once a second like the serial driver.
inline int FakeWaitDSR(PortDriverState* state, int seconds) {
    {
        auto& w = World();
        std::lock_guard guard(w.mutex);
        ++w.waitDsrEntered;
        w.changed.notify_all();
    }
    for (int polls = 0; seconds <= 0 || polls < seconds; ++polls) {
        if (CTWaitForFreezeEnded(state)) return -128;
        zv::platform::currentClock().sleepFor(std::chrono::milliseconds(1000));
    }
    return -2;
}

constexpr PortDriver kFakePort{FakeOpen, FakeClose,   nullptr, FakeSetParameter, nullptr,
                               nullptr,  FakeWaitDSR, nullptr, FakeGetCapability};

inline int FakeReset(CTContext* entry) {
    auto& w = World();
    std::lock_guard guard(w.mutex);
    w.resetAttempts.push_back(entry->protocolType);
    std::snprintf(entry->readerIdentification, sizeof entry->readerIdentification, "%s",
                  w.identification.c_str());
    auto& script = w.resetResults[entry->protocolType];
    int r = 0;
    if (!script.empty()) {
        r = script.front();
        script.pop_front();
    }
    w.changed.notify_all();
    return r;
}

inline int FakeTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                        uint16_t lenc, uint8_t* response, uint16_t* lenr) {
    Sent s{entry->protocolType, *dad, *sad, Bytes(command, command + lenc)};
    Bytes answer{0x90, 0x00};
    std::function<Bytes(const Sent&)> script;
    {
        auto& w = World();
        std::lock_guard guard(w.mutex);
        w.sent.push_back(s);
        w.changed.notify_all();
        script = w.answer;
    }
    if (script) answer = script(s);
    if (answer.size() > *lenr) return IS_OVERFLOW;
    std::memcpy(response, answer.data(), answer.size());
    *sad = *dad == 1 ? 1 : 0;
    *dad = 2;
    return static_cast<int>(answer.size());
}

constexpr ProtocolLink kFakeLink{FakeReset, FakeTransmit, nullptr};

// Every test starts with a registry and profile folder of its own, the fake port in the COM,
// USB and PC/SC rows, fake links for all three protocols, and a trace at level 1; open
// terminals are closed afterwards.
class CtApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/zvctapi-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        SetLogLevel(1);
        World().Reset();
        for (int c : {PORT_COM, PORT_USB, PORT_PCSC}) PortInstallDriver(c, &kFakePort);
        m_overrides.emplace_back(g_PCSCDriverRow, &kFakePort);  // what a PC/SC open installs
        // A PC/SC terminal that reaches the real PC/SC library finds no daemon, never the
        // system's.
        setenv("PCSCLITE_CSOCK_NAME", (m_dir + "/no-pcscd.comm").c_str(), 1);
        for (int type : {PROTOCOL_BLOCK, PROTOCOL_NATIVE, PROTOCOL_PCSC}) {
            m_links.emplace_back(g_ProtocolLinks[type], &kFakeLink);
        }
        m_execute.emplace(g_HostCommandExecute, FakeTransmit);
    }

    void TearDown() override {
        for (int ctn = 0; ctn <= 256; ++ctn) CT_close(static_cast<unsigned short>(ctn));
        CTDllMain(nullptr, CT_DLL_PROCESS_DETACH, nullptr);
        m_links.clear();
        m_execute.reset();
        for (int c : {PORT_COM, PORT_USB, PORT_PCSC}) PortInstallDriver(c, nullptr);
        m_overrides.clear();
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        std::filesystem::remove_all(m_dir);
    }

    // The level is read when the library starts: it starts again with the new one.
    static void SetLogLevel(unsigned level) {
        CTDllMain(nullptr, CT_DLL_PROCESS_DETACH, nullptr);
        RegistrySetLogLevel(level);
        CTDllMain(nullptr, CT_DLL_PROCESS_ATTACH, nullptr);
    }

    std::string LogText() const {
        std::ifstream in(m_dir + "/chipterm32.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void SetOption(int index, uint32_t value) { RegistrySetOption(index, value); }

    static void SetPort(uint16_t pn, const std::string& name) { ctsvc::SetPortName(pn, name); }

    static std::string Port(uint16_t pn) {
        std::string name;
        ctsvc::GetPortName(pn, &name);
        return name;
    }

    struct Answer {
        int result;
        uint8_t dad;
        uint8_t sad;
        Bytes bytes;
    };

    static Answer Data(uint16_t ctn, uint8_t dad, uint8_t sad, Bytes command, uint16_t size = 300) {
        Answer a{0, dad, sad, Bytes(size)};
        uint16_t lenr = size;
        a.result = CT_data(ctn, &a.dad, &a.sad, static_cast<uint16_t>(command.size()),
                           command.data(), &lenr, a.bytes.data());
        a.bytes.resize(lenr);
        return a;
    }

    static std::vector<Sent> SentCommands() {
        std::lock_guard guard(World().mutex);
        return World().sent;
    }

    static std::vector<int> ResetAttempts() {
        std::lock_guard guard(World().mutex);
        return World().resetAttempts;
    }

    std::string m_dir;
    std::deque<Seam<const PortDriver*>::Override> m_overrides;
    std::deque<Seam<const ProtocolLink*>::Override> m_links;
    std::optional<Seam<HostCommandExecute>::Override> m_execute;
};

}  // namespace cttest
