// A port-driver record on a simulated converter with a scripted reader behind it, on a virtual
// clock, with a private registry and trace.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CTContext.h"
#include "Settings.h"
#include "TraceLog.h"
#include "USB.h"
#include "USBSerial32.h"
#include "hex.h"
#include "zv/platform/clock.h"
#include "zv/sim/converter.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace cv = zv::platform::converter;

constexpr const char* kDevice = "\\\\.\\USBVEDA0";

// Answers each write of the host with the next scripted bytes, and a pulse of its lines (on
// after off) with DSR when told to.
struct ScriptReader : zv::sim::SerialReaderModel {
    std::deque<Bytes> answers;
    zv::sim::microseconds after{2000};
    std::optional<zv::sim::microseconds> dsrAfterPulse;
    bool line = true;
    int pulses = 0;
    void hostBytes(std::span<const uint8_t>, zv::sim::ReaderOutput& out) override {
        if (answers.empty()) return;
        out.send(answers.front(), after);
        answers.pop_front();
    }
    void modemLines(bool dtr, bool, zv::sim::ReaderOutput& out) override {
        if (dtr && !line) {
            ++pulses;
            if (dsrAfterPulse) out.setDsr(true, *dsrAfterPulse);
        }
        if (!dtr) out.setDsr(false, zv::sim::microseconds(0));
        line = dtr;
    }
};

class UsbTest : public ::testing::Test {
  protected:
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped{clock};
    std::shared_ptr<ScriptReader> reader = std::make_shared<ScriptReader>();
    std::shared_ptr<zv::sim::ConverterModel> converter;
    PortDriverState port{};
    std::string m_dir;

    void SetUp() override {
        char folder[] = "/tmp/zvusb-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
    }

    void TearDown() override {
        UsbClose(&port);
        LogClose();
        zv::sim::plugConverter(0, nullptr);
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        std::filesystem::remove_all(m_dir);
    }

    void plug(zv::sim::ConverterOptions options = {}) {
        converter = std::make_shared<zv::sim::ConverterModel>(reader, options);
        ASSERT_TRUE(zv::sim::plugConverter(0, converter));
    }

    // Opened with the link's line settings, as the protocol layer does.
    void open(int protocolType, zv::sim::ConverterOptions options = {}) {
        plug(options);
        ASSERT_EQ(UsbOpen(&port, kDevice), 1);
        if (protocolType == PROTOCOL_NATIVE) {
            UsbSetParameter(&port, 200, 0, 8, 0, 2, 0);
        } else {
            UsbSetParameter(&port, 200, 0, 8, 1, 1, 0);
        }
    }

    ConverterDevice* device() { return USBDeviceOf(port.Handle); }

    // The requests of one kind the converter got since `from`.
    std::vector<cv::Record> requests(uint8_t kind, std::size_t from = 0) const {
        std::vector<cv::Record> out;
        const auto all = converter->requests();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].request == kind) out.push_back(all[i]);
        }
        return out;
    }

    // A fresh trace from here on.
    void trace(unsigned level) {
        LogClose();
        std::filesystem::remove(m_dir + "/trace.log");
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
};

// A frame with its LRC appended.
inline Bytes withLrc(Bytes b) {
    uint8_t x = 0;
    for (uint8_t v : b) x ^= v;
    b.push_back(x);
    return b;
}

}  // namespace usbtest
