// The utilities linked into the test program with the TermKit core: a private registry and
// profile folder, the scripted fake WinSCard library as the PC/SC library, simulated readers on
// in-memory COM lines and behind simulated converters, on a virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Settings.h"
#include "TmKit.h"
#include "termkit.h"
#include "zv/platform/clock.h"
#include "zv/platform/memory_serial.h"
#include "zv/platform/registry.h"
#include "zv/sim/converter.h"
#include "zv/sim/fake_winscard.h"
#include "zv/sim/serial_reader.h"

namespace tktest {

using Names = std::vector<std::string>;

// The entries of a list of NUL-terminated texts ended by an empty one.
inline Names entries(const char* list, std::size_t size) {
    Names out;
    std::size_t at = 0;
    while (at < size && list[at] != '\0') {
        const std::size_t n = strnlen(list + at, size - at);
        if (at + n >= size) break;
        out.emplace_back(list + at, n);
        at += n + 1;
    }
    return out;
}

class TermKitTest : public ::testing::Test {
  protected:
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped{clock};
    std::string m_dir;

    void SetUp() override {
        char folder[] = "/tmp/zvtermkit-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
        setenv("PCSCLITE_CSOCK_NAME", (m_dir + "/no-pcscd.comm").c_str(), 1);
    }
    void TearDown() override {
        for (unsigned short ctn = 1; ctn < 3; ++ctn) CT_close(ctn);
        tmkit::SetProbeFunction(nullptr);
        zv::platform::unplugAllMemorySerialLines();
        for (int i = 0; i < 4; ++i) zv::sim::plugConverter(i, nullptr);
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        unsetenv("WINSCARD_PATH");
        std::filesystem::remove_all(m_dir);
    }

    void comReader(int n, std::shared_ptr<zv::sim::SerialReaderModel> reader) {
        auto line = std::make_shared<zv::platform::MemorySerialLine>();
        zv::sim::connect(line, std::move(reader));
        ASSERT_TRUE(zv::platform::plugMemorySerialLine(n, line));
    }
    std::shared_ptr<zv::sim::ConverterModel> converter(
        int i, std::shared_ptr<zv::sim::SerialReaderModel> reader) {
        auto c = std::make_shared<zv::sim::ConverterModel>(std::move(reader));
        EXPECT_TRUE(zv::sim::plugConverter(i, c));
        return c;
    }

    std::string portName(int pn) {
        char name[512];
        return RegistryGetPortName(pn, name, sizeof name) == 1 ? std::string(name) : "";
    }
    std::string file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

}  // namespace tktest
