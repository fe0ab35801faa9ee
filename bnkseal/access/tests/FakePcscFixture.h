// The reader access classes over the scripted WinSCard library: its answers are queued by the
// test, its calls logged, and the process clock is virtual so that every retry, pause and
// 20-second time-out passes at once.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <reader.h>
#include <winscard.h>

#include "access/PCSCReader.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"
#include "zv/sim/controls.h"
#include "zv/sim/fake_winscard.h"

namespace zv::bnkseal::testing {

class FakePcscTest : public ::testing::Test {
  protected:
    explicit FakePcscTest(
        zvtest::DialogEnvironment::Peer peer = zvtest::DialogEnvironment::Peer::Headless)
        : dialogs((isolateEnvironment(), peer)) {
        m_library = dlopen(zv::sim::fakeWinscardPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        zv::platform::pcsc::resolveEntryPoints(
            [](void* lib, const char* name) { return dlsym(lib, name); }, m_library, &m_calls);
        setPcscCalls(&m_calls);
        EXPECT_EQ(C_PCSCReader::openContext(), bytes({0x00, 0x00, 0x00}));
    }
    ~FakePcscTest() override {
        C_PCSCReader::closeContext();
        setPcscCalls(nullptr);
        zv::platform::pcsc::clearEntryPoints(&m_calls);
        if (m_library) dlclose(m_library);
    }

    // The feature list of the maker's CCID driver (codes least significant byte first).
    void queueFeatures(zv::sim::CcidFeatureOptions o = {.pinVerify = true, .pinModify = true}) {
        fake.push("SCardControl", {.data = zv::sim::featureList(zv::sim::ccidFeatures(o),
                                                                zv::sim::ByteOrder::LittleEndian)});
    }
    void queueControl(const std::string& answerHex, long result = 0) {
        fake.push("SCardControl", {.result = result, .data = zv::sim::fromHex(answerHex)});
    }
    // The control calls made, as "code input" in hex.
    std::vector<std::string> controls() const {
        std::vector<std::string> out;
        for (const auto& c : fake.calls()) {
            if (c.name != "SCardControl") continue;
            char code[16];
            std::snprintf(code, sizeof code, "%08lX", c.num("dwControlCode"));
            out.push_back(std::string(code) + (c.arg("pbSendBuffer").empty() ? "" : " ") +
                          c.arg("pbSendBuffer"));
        }
        return out;
    }
    std::size_t count(const std::string& function) const {
        std::size_t n = 0;
        for (const auto& c : fake.calls()) n += c.name == function;
        return n;
    }

    zv::sim::FakeWinscard fake;
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock clockGuard{clock};
    zvtest::DialogEnvironment dialogs;

  private:
    void* m_library = nullptr;
    zv::platform::pcsc::EntryPoints m_calls{};
};

}  // namespace zv::bnkseal::testing
