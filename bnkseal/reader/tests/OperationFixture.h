// A card operation under test: a scripted reader with a signature session's card data, a virtual
// clock (the 2.5-second notifications and 500 ms pauses pass at once) and the dialog helper of
// the test's choice (none by default).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "reader/tests/FakeReader.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"

namespace zv::bnkseal::testing {

inline const C_Bytelist kTestActivationID = {0x11, 0x22, 0x33, 0x44};

class OperationTest : public ::testing::Test {
  protected:
    explicit OperationTest(
        std::string readerName = "ZORVA VEDA Advanced 0",
        zvtest::DialogEnvironment::Peer peer = zvtest::DialogEnvironment::Peer::Headless,
        std::vector<std::string> rules = {})
        : dialogs((isolateEnvironment(), peer), std::move(rules)),
          reader(std::make_unique<C_FakeReader>(std::move(readerName))) {
        InitData& d = reader->mutableInitData();
        d.activationID = kTestActivationID;
        d.minSignPwdLength = 6;
        d.minCSAPwdLength = 5;
        reader->applicationActive = true;
    }

    // The lines the helper got, without the greeting and syncs.
    std::vector<std::string> helperLines() { return dialogs.synced(); }

    // The texts the notifications showed, in order (line feeds as %0A).
    std::vector<std::string> notifications() { return windowTexts(" notification"); }
    // The texts the windows of a kind (" notification", " confirm", " pinentry") were given.
    std::vector<std::string> windowTexts(const std::string& kind) {
        std::vector<std::string> texts;
        std::vector<std::string> ids;
        for (const std::string& line : helperLines()) {
            if (line.rfind("OPEN ", 0) == 0 && line.find(kind) != std::string::npos) {
                ids.push_back(line.substr(5, line.find(' ', 5) - 5));
            }
            for (const std::string& id : ids) {
                const std::string head = "SET " + id + " text ";
                if (line.rfind(head, 0) == 0) texts.push_back(line.substr(head.size()));
            }
        }
        return texts;
    }

    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock clockGuard{clock};
    zvtest::DialogEnvironment dialogs;
    std::unique_ptr<C_FakeReader> reader;
};

// A reader exception as the reader classes throw it.
inline C_ReaderException readerError(std::uint8_t cls, std::uint8_t detail, C_Bytelist sw,
                                     int category = 1) {
    C_Bytelist code =
        makeErrorCode(cls, detail, cls == 0x01 ? sw.at(0) : 0, cls == 0x01 ? sw.at(1) : 0);
    return C_ReaderException(category, std::move(code), std::move(sw));
}

// A status word the card refused a command of a step with.
inline C_ReaderException cardRefusal(std::uint8_t step, std::uint8_t sw1, std::uint8_t sw2) {
    return readerError(0x01, step, bytes({sw1, sw2}));
}

}  // namespace zv::bnkseal::testing
