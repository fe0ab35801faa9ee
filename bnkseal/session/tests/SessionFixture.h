// Sessions over scripted readers: the reader access lists reader names and makes a scripted
// reader (reader/tests/FakeReader.h) for each session, backed by a signature card model unless
// a test scripts the commands itself. The global mutex is opened as the library's start opens
// it; the clock is virtual, so the 10 s and 20 s lock waits pass at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/tests/FakeReader.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "session/BnkSeal.h"
#include "session/ReaderAccess.h"
#include "session/SessionLocks.h"
#include "zv/platform/clock.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal::testing {

class FakeReaderAccess : public SessionReaderAccess {
  public:
    KtResultString openContext() override {
        if (failContext) return ktFailure(bytes({0xFF}));
        ++contextUsers;
        return ktSuccess();
    }
    KtResultString closeContext() override {
        --contextUsers;
        return ktSuccess();
    }
    // The last listed name that contains the text, as the PC/SC search finds it.
    int searchReader(std::string& name, const std::string& search) override {
        searches.push_back(search);
        int found = 0;
        for (const std::string& r : readers) {
            if (r.find(search) != std::string::npos) {
                name = r;
                found = 1;
            }
        }
        return found;
    }
    std::unique_ptr<C_SmartcardReader> makeReader(ReaderModel model,
                                                  const std::string& name) override {
        models.push_back(model);
        if (failMake) failMake();
        auto r = std::make_unique<C_FakeReader>(name);
        if (prepare) prepare(*r);
        made.push_back(r.get());
        return r;
    }

    std::vector<std::string> readers = {"ZORVA VEDA Advanced 00 00"};
    std::function<void(C_FakeReader&)> prepare;
    std::function<void()> failMake;  // throws what a reader class's constructor throws
    bool failContext = false;
    std::atomic<int> contextUsers{0};  // sessions end on whichever thread drops them last
    std::vector<std::string> searches;
    std::vector<ReaderModel> models;
    std::vector<C_FakeReader*> made;  // owned by their sessions
};

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() : dialogs((isolateEnvironment(), zvtest::DialogEnvironment::Peer::Headless)) {
        initSessionStatics();
        setReaderAccess(&access);
        openApiMutex();
        access.prepare = [this](C_FakeReader& r) {
            // A connected card is powered, as PC/SC's connection powers it.
            r.card = cardFor(r.readerName());
            if (!r.card->powered()) r.card->powerOn();
            r.applicationActive = false;
        };
    }
    ~SessionTest() override {
        C_BnkSeal::clear();
        setReaderAccess(nullptr);
        resetApiMutex();
        if (m_configured) configure("");
    }

    // Rewrites the configuration (the test's trace settings and the given lines) and reads it
    // again, as a new load of the library would.
    void configure(const std::string& lines) {
        m_configured = true;
        // The first line of a key counts: the test's lines come first.
        writeFile(isolatedProfile() + "/bnk_seal.conf",
                  "[SIGAPI]\n" + lines +
                      "API_LOG_LEVEL=3\nAPI_LOG_FILE=trace.log\n"
                      "API_LOG_ENVIRONMENT_FOR_USER=USERPROFILE\n");
        m_config() = C_Config();
    }

    // The card in a reader: one per reader name, made on first use.
    std::shared_ptr<zv::sim::SignatureCard> cardFor(const std::string& readerName) {
        for (auto& [name, card] : cards) {
            if (name == readerName) return card;
        }
        zv::sim::SignatureCardOptions o = cardOptions;
        o.signatureKey = zv::sim::RsaKey::shared(2048);
        auto card = std::make_shared<zv::sim::SignatureCard>(o);
        cards.emplace_back(readerName, card);
        return card;
    }

    // Opens a reader; the terminal handle, or -1 after a failure.
    int openReader(std::string name = "") {
        int handle = -1;
        std::string api, version, vendor;
        last = C_BnkSeal::open(name, handle, api, version, vendor);
        return last.code == 0 ? handle : -1;
    }

    // Initialises the session of a terminal handle; the card handle, or -1 after a failure.
    int initReader(int ctHandle) {
        int cardHandle = 0;
        C_Bytelist efId, efGdo;
        std::uint8_t keyFlag = 0xAA;
        last = C_BnkSeal::init_signature_application(ctHandle, cardHandle, efId, efGdo, &keyFlag);
        return last.code == 0 ? cardHandle : -1;
    }

    // An initialised session whose card commands then come from the test's script.
    SessionPtr scriptedSession(int& ctHandle) {
        ctHandle = openReader();
        EXPECT_EQ(initReader(ctHandle), 1);
        readerOf(ctHandle).card = nullptr;
        return C_BnkSeal::getBnkSealByCtHandle(ctHandle);
    }

    C_FakeReader& readerOf(int ctHandle) {
        return static_cast<C_FakeReader&>(C_BnkSeal::getBnkSealByCtHandle(ctHandle)->reader());
    }

    zvtest::DialogEnvironment dialogs;
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock clockGuard{clock};
    FakeReaderAccess access;
    zv::sim::SignatureCardOptions cardOptions;
    std::vector<std::pair<std::string, std::shared_ptr<zv::sim::SignatureCard>>> cards;
    C_BnkSealResult last;

  private:
    bool m_configured = false;
};

// The lines of the process's trace, from the class text on (time, process and thread cut off).
inline std::vector<std::string> traceLines() {
    std::ifstream in(g_traceLog().path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("] : ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 4));
    }
    return lines;
}

inline std::string resultText(const C_BnkSealResult& r) {
    return std::to_string(r.code) + " / " + toHexTrace(r.scec);
}

}  // namespace zv::bnkseal::testing
