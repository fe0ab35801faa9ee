// Whole CT-API flows on PC/SC terminals: a private pcscd with simulated readers, the real
// PC/SC library loaded by the CT-API core, CT_init/CT_data/CT_close.
#pragma once

#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PCSCMisc.h"
#include "Port.h"
#include "Settings.h"
#include "ct_api.h"
#include "ct_pcsc.h"
#include "zv/platform/clock.h"
#include "zv/sim/card.h"
#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace pcsctest {

using zv::sim::Bytes;
using zv::sim::fromHex;

struct Answer {
    int rc;
    uint8_t dad;
    uint8_t sad;
    Bytes data;
};

inline Answer Data(unsigned short ctn, uint8_t dad, uint8_t sad, const Bytes& command,
                   unsigned short size = 512) {
    Answer a{0, dad, sad, Bytes(size)};
    Bytes cmd = command;
    unsigned short lenr = size;
    a.rc = CT_data(ctn, &a.dad, &a.sad, static_cast<unsigned short>(cmd.size()), cmd.data(), &lenr,
                   a.data.data());
    a.data.resize(lenr);
    return a;
}

// One process, one private pcscd: the test's readers are added before start().
class PcscTerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zv-pcsc-registry-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_registryDir = dir;
        setenv("ZV_REGISTRY_DIR", dir, 1);
        unsetenv("WINSCARD_PATH");
        // The library's sleeps (key polls, settle times) return at once; the daemon and the
        // simulators keep real time.
        m_instant.emplace(m_clock);
        m_pcscd = std::make_unique<zv::sim::PrivatePcscd>();
    }
    void TearDown() override {
        for (unsigned short ctn : m_open) CT_close(ctn);
        m_pcscd.reset();
        m_instant.reset();
        std::filesystem::remove_all(m_registryDir);
    }

    void SetPort(unsigned short pn, const std::string& name) {
        RegistrySetPortName(pn, name.c_str());
    }
    std::string StoredPort(unsigned short pn) {
        char name[512] = {};
        RegistryGetPortName(pn, name, sizeof(name));
        return name;
    }
    char Init(unsigned short ctn, unsigned short pn) {
        const char rc = CT_init(ctn, pn);
        if (rc == 0) m_open.push_back(ctn);
        return rc;
    }
    char Close(unsigned short ctn) {
        std::erase(m_open, ctn);
        return CT_close(ctn);
    }

    // A reader on the maker's CCID driver that answers RESET CT itself.
    std::shared_ptr<zv::sim::SimReader> AddCcidReader(
        const zv::sim::ReaderInfo& info, std::vector<zv::sim::DirectAnswer> direct = {}) {
        auto reader = m_pcscd->addReader(info);
        direct.push_back({fromHex("20 11 00 00"), fromHex("90 00")});
        zv::sim::installCcidDriver(*reader, {}, zv::sim::ByteOrder::LittleEndian, direct);
        return reader;
    }

    // The usual test reader holding a T=1 demo card, with pcscd running.
    std::shared_ptr<zv::sim::SimReader> StartWithDemoCard() {
        auto reader = AddCcidReader({"ZORVA CCID Test", "ZORVA", "CCID Test", "1"});
        reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
        m_pcscd->start();
        return reader;
    }

    static size_t Transmits(const zv::sim::SimReader& reader, const Bytes& apdu) {
        size_t n = 0;
        for (const auto& x : reader.exchanges()) {
            if (x.kind == zv::sim::Exchange::Kind::Transmit && x.input == apdu) ++n;
        }
        return n;
    }

    std::string m_registryDir;
    zv::platform::VirtualClock m_clock;
    std::optional<zv::platform::ScopedClock> m_instant;
    std::unique_ptr<zv::sim::PrivatePcscd> m_pcscd;
    std::vector<unsigned short> m_open;
};

}  // namespace pcsctest
