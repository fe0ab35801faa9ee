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
#include "Port.h"
#include "Settings.h"
#include "TraceLog.h"
#include "hex.h"
#include "serial32.h"
#include "zv/platform/clock.h"
#include "zv/platform/memory_serial.h"
#include "zv/sim/serial_reader.h"

namespace serialtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using zv::platform::LineEvent;

constexpr int kComNumber = 5;

// A device that answers each write of the host with the next scripted bytes (after a delay),
// and a DTR pulse (DTR coming on after it was off) with DSR and a plug-and-play string, as the
// test says.
struct ScriptPeer : zv::sim::SerialReaderModel {
    struct Answer {
        Bytes bytes;
        zv::sim::microseconds after{0};
    };
    std::deque<Answer> answers;
    std::optional<zv::sim::microseconds> dsrAfterDtr;
    Bytes pnp;
    zv::sim::microseconds pnpAfter{100000};
    bool dtr = false;
    bool fell = false;

    void hostBytes(std::span<const uint8_t>, zv::sim::ReaderOutput& out) override {
        if (answers.empty()) return;
        out.send(answers.front().bytes, answers.front().after);
        answers.pop_front();
    }
    void modemLines(bool d, bool, zv::sim::ReaderOutput& out) override {
        if (d && !dtr && fell) {
            if (dsrAfterDtr) out.setDsr(true, *dsrAfterDtr);
            if (!pnp.empty()) out.send(pnp, pnpAfter);
        }
        if (!d && dtr) fell = true;
        if (!d) out.setDsr(false, zv::sim::microseconds(0));
        dtr = d;
    }
};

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
    }

    void TearDown() override {
        SerialClose(&ctx->portRecord);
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

}  // namespace serialtest
