// A terminal on an in-memory serial line with a simulated reader at its other end, on a
// virtual clock, with a private registry and trace: the COM port driver and the links run as
// they do on a real port, and the line log shows what went over the wire.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "CTContext.h"
#include "CardEngine.h"
#include "NativeCommands.h"
#include "Port.h"
#include "Settings.h"
#include "TerminalFiles.h"
#include "TraceLog.h"
#include "hex.h"
#include "serial32.h"
#include "zv/platform/clock.h"
#include "zv/platform/memory_serial.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/serial_reader.h"

namespace serialtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using zv::platform::LineEvent;

constexpr int kComNumber = 5;

using ScriptPeer = zv::sim::ScriptedDevice;

class SerialTest : public ::testing::Test {
  protected:
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped{clock};
    std::shared_ptr<zv::platform::MemorySerialLine> line =
        std::make_shared<zv::platform::MemorySerialLine>();
    // A context of the test's own; the terminal table's entries stay untouched.
    std::unique_ptr<CTContext> ctx = std::make_unique<CTContext>();

    void SetUp() override {
        char folder[] = "/tmp/zvserial-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        ASSERT_TRUE(zv::platform::plugMemorySerialLine(kComNumber, line));
        ctx->portClass = PORT_COM;
        ctx->ResponseTimeout = 1000;
        NativeCommandsAttach();  // what the library's attach sets
    }

    void TearDown() override {
        SerialClose(&ctx->portRecord);
        FreeTreeState(ctx.get());
        LogClose();
        zv::platform::unplugAllMemorySerialLines();
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        std::filesystem::remove_all(m_dir);
    }

    void attach(std::shared_ptr<zv::sim::SerialReaderModel> reader) {
        zv::sim::connect(line, std::move(reader));
    }

    // Opens the port as the protocol layer does for the given link.
    void open(int protocolType) {
        ASSERT_EQ(SerialOpen(&ctx->portRecord, "COM5"), 1);
        ctx->protocolType = protocolType;
        ctx->portOpen = 1;
        if (protocolType == PROTOCOL_NATIVE) {
            ASSERT_EQ(PortSetParameter(ctx.get(), 200, 0, 8, 0, 2, 0), 0);
        } else {
            ASSERT_EQ(PortSetParameter(ctx.get(), 200, 0, 8, 1, 1, 0), 0);
        }
        line->clearLog();
    }

    CardEngineState& engine() { return EngineOf(ctx.get()); }

    // The card of the first slot activated afresh, as REQUEST ICC does: its status word.
    CommandStatus activateCard() {
        CardEngineReset(ctx.get());
        uint8_t atr[64];
        CommandStatus status;
        CardActivate(ctx.get(), atr, sizeof atr, 0, 1, 1, &status);
        return status;
    }

    // The bytes of every frame the host wrote since the log was last cleared.
    std::vector<Bytes> writes() const {
        std::vector<Bytes> out;
        for (const LineEvent& e : line->log()) {
            if (e.kind == LineEvent::Kind::HostWrite) out.push_back(e.bytes);
        }
        return out;
    }

    // A trace at the given level into the test's folder; its text afterwards.
    void trace(unsigned level) {
        RegistrySetLogLevel(level);
        LogCreate(nullptr, (m_dir + "/trace.log").c_str());
        LogOpen();
    }
    std::string traceText() {
        LogClose();
        std::ifstream in(m_dir + "/trace.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        LogOpen();
        return text.str();
    }

    std::string m_dir;
};

inline std::string hexOf(const Bytes& b) { return toHex(b.data(), b.size()); }

using EchoCard = zv::sim::ApduEchoCard;

// An ATR with its check byte appended when it offers any protocol but T=0 alone.
inline Bytes atrWithCheck(Bytes atr) {
    uint8_t x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

}  // namespace serialtest
