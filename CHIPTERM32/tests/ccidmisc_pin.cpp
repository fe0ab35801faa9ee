// Secure PIN entry: the PIN-structure conversions byte for byte, the malformed commands, the
// error answers, and both ways in run against the simulated keypad reader, whose answers reach
// the core through a stand-in for SCardControl (results as the PC/SC library gives them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CTContext.h"
#include "PCSCMisc.h"
#include "PromptWindow.h"
#include "ccidmisc.h"
#include "hex.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"
#include "zv/platform/strings.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/keypad_reader.h"

namespace {

namespace pc = zv::platform::pcsc;
using zv::sim::Bytes;
using zv::sim::toHex;

std::string Hex(const std::vector<uint8_t>& b) { return toHex(b); }

// ---- Conversions ---------------------------------------------------------------------------

struct Golden {
    const char* what;
    // The terminal command in hex: 20 18 to verify or 20 19 to modify, then P1, P2, Lc and the
    // data objects. Object 52 holds a format byte, the PIN index or indexes and the card's APDU.
    const char* command;
    // Expected result of the PCSC conversion: a header that ends in the APDU length, then the
    // APDU.
    const char* part10;
    // Expected result of the CCID conversion: the same without the first time-out byte and without
    // the APDU length.
    const char* ccid;
};

// Format byte 41 means 4 digits in its high half and ASCII in its low half. The index counts APDU
// bytes from 1, so 06 is the first data byte behind the five header bytes. The format string
// becomes 80 + (6 - 6) * 8 + 2 = 82; a format-2 PIN at index 7 gives 80 + 1 * 8 + 1 = 89, all in
// hex.
TEST(PinConversion, VerifyStructures) {
    // The PCSC form has 15 header bytes and one length byte, here 09 for an APDU of 5 + 4 bytes. A
    // fixed length of 4 gives 04 04 with condition 01, a variable one 20 00 with condition 03. The
    // time-out is 0F unless an object 80 brings another, such as 1E in the third case.
    const Golden cases[] = {
        {"ASCII, fixed 4 digits, index 6", "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF",
         "00 0F 82 00 00 04 04 01 FF 09 04 00 00 00 00 09 00 20 00 81 04 FF FF FF FF",
         "0F 82 00 00 04 04 01 FF 09 04 00 00 00 00 00 20 00 81 04 FF FF FF FF"},
        {"format 2, variable length, index 7: the APDU gets Lc 8 and an empty block",
         "20 18 01 00 09 52 07 02 07 00 20 00 81 08",
         "00 0F 89 47 04 20 00 03 FF 09 04 00 00 00 00 0D 00 20 00 81 08 2F FF FF FF FF FF FF FF",
         "0F 89 47 04 20 00 03 FF 09 04 00 00 00 00 00 20 00 81 08 2F FF FF FF FF FF FF FF"},
        {"index 1 is used as 7; time-out and display text objects",
         "20 18 01 00 11 50 03 41 42 43 80 01 1E 52 07 02 01 00 20 00 81 08",
         "00 1E 89 47 04 20 00 03 FF 09 04 00 00 00 00 0D 00 20 00 81 08 2F FF FF FF FF FF FF FF",
         "1E 89 47 04 20 00 03 FF 09 04 00 00 00 00 00 20 00 81 08 2F FF FF FF FF FF FF FF"},
        {"BCD, fixed 8, index 0 used as 6",
         "20 18 01 00 0F 52 0D 80 00 00 20 00 82 06 FF FF FF FF FF FF",
         "00 0F 81 00 00 08 08 01 FF 09 04 00 00 00 00 0B 00 20 00 82 06 FF FF FF FF FF FF",
         "0F 81 00 00 08 08 01 FF 09 04 00 00 00 00 00 20 00 82 06 FF FF FF FF FF FF"},
        {"format 2 with the block already there and an Le: the caller's block stays",
         "20 18 01 00 12 52 10 02 07 00 20 00 81 08 20 FF FF FF FF FF FF FF 00",
         "00 0F 89 47 04 20 00 03 FF 09 04 00 00 00 00 0E 00 20 00 81 08 20 FF FF FF FF FF FF FF "
         "00",
         "0F 89 47 04 20 00 03 FF 09 04 00 00 00 00 00 20 00 81 08 20 FF FF FF FF FF FF FF 00"},
    };
    for (const Golden& c : cases) {
        const auto command = hex(c.command);
        std::vector<uint8_t> s;
        // Both conversions write to the same vector, so the second must replace what the first
        // left there.
        ASSERT_EQ(CCIDMiscPINVerifyConvertMKTToPCSC(command.data(),
                                                    static_cast<uint16_t>(command.size()), &s),
                  0)
            << c.what;
        // The expected text goes through hex and toHex, so the spacing of the literals does not
        // matter.
        EXPECT_EQ(Hex(s), toHex(hex(c.part10))) << c.what;
        ASSERT_EQ(CCIDMiscPINVerifyConvertMKTToCCID(command.data(),
                                                    static_cast<uint16_t>(command.size()), &s),
                  0)
            << c.what;
        EXPECT_EQ(Hex(s), toHex(hex(c.ccid))) << c.what;
    }
}

// Each of the two indexes becomes an offset into the APDU data by taking off 6: 07 and 0F give 01
// and 09, 06 and 0C give 00 and 06. In the first case Lc 10 and two blocks of 8 bytes are added,
// so the length byte is 5 + 16 = 21, hex 15.
TEST(PinConversion, ModifyStructures) {
    // The two forms differ in more than the length here. The PCSC form numbers its messages 00 01
    // 02 where the CCID form has zeros, and its format-2 blocks start with 2F where the CCID form
    // has 20, even when the caller supplied 2F.
    const Golden cases[] = {
        {"format 2: Lc 16 and two empty blocks, the new PIN behind the old one",
         "20 19 01 00 09 52 07 02 07 0F 00 24 00 81",
         "00 0F 89 47 04 01 09 20 00 03 03 03 09 04 00 01 02 00 00 00 15 "
         "00 24 00 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF",
         "0F 89 47 04 01 09 20 00 03 03 03 09 04 00 00 00 00 00 00 "
         "00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF"},
        {"format 2: bytes behind the two blocks are dropped",
         "20 19 01 00 1C 52 1A 02 07 0F 00 24 00 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF "
         "FF FF 00 00",
         "00 0F 89 47 04 01 09 20 00 03 03 03 09 04 00 01 02 00 00 00 15 "
         "00 24 00 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF",
         "0F 89 47 04 01 09 20 00 03 03 03 09 04 00 00 00 00 00 00 "
         "00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF"},
        {"ASCII, fixed 6, indexes 6 and 12 unchanged",
         "20 19 01 00 16 52 14 61 06 0C 00 24 00 81 0C FF FF FF FF FF FF FF FF FF FF FF FF",
         "00 0F 82 00 00 00 06 06 06 03 01 03 09 04 00 01 02 00 00 00 11 "
         "00 24 00 81 0C FF FF FF FF FF FF FF FF FF FF FF FF",
         "0F 82 00 00 00 06 06 06 03 01 03 09 04 00 00 00 00 00 00 "
         "00 24 00 81 0C FF FF FF FF FF FF FF FF FF FF FF FF"},
        {"a new-PIN index below 6 counts as 0", "20 19 01 00 0A 52 08 01 06 02 00 24 00 81 00",
         "00 0F 82 00 00 00 00 20 00 03 03 03 09 04 00 01 02 00 00 00 05 00 24 00 81 00",
         "0F 82 00 00 00 00 20 00 03 03 03 09 04 00 00 00 00 00 00 00 24 00 81 00"},
    };
    for (const Golden& c : cases) {
        const auto command = hex(c.command);
        std::vector<uint8_t> s;
        ASSERT_EQ(CCIDMiscPINModifyConvertMKTToPCSC2(command.data(),
                                                     static_cast<uint16_t>(command.size()), &s),
                  0)
            << c.what;
        EXPECT_EQ(Hex(s), toHex(hex(c.part10))) << c.what;
        ASSERT_EQ(CCIDMiscPINModifyConvertMKTToCCID(command.data(),
                                                    static_cast<uint16_t>(command.size()), &s),
                  0)
            << c.what;
        EXPECT_EQ(Hex(s), toHex(hex(c.ccid))) << c.what;
    }
}

TEST(PinConversion, MalformedCommandsGiveNoStructure) {
    // The lengths agree with each other: 2 + 34 bytes of text object and 2 + 11 of command object
    // make 49, hex 31. Only the 34-byte text itself can be the reason for the refusal.
    std::string longText = "20 18 01 00 31 50 22";
    for (int i = 0; i < 34; ++i) longText += " 41";
    longText += " 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
    struct Case {
        const char* what;
        std::string command;
        bool modify;
    };
    // The position cases turn on the offset, the index less 6. Index 16 hex gives 16, one more
    // than four bits hold; 14 hex gives 14, which fits the bits but not 8 data bytes; C8 gives
    // 194. An old-PIN index of 3 is refused, although a new-PIN index below 6 is taken as 0 and a
    // verify index of 0 or 1 is moved up.
    const Case cases[] = {
        {"shorter than 8 bytes", "20 18 01 00 02 52 00", false},
        {"Lc beyond the command", "20 18 01 00 20 52 07 02 07 00 20 00 81 08", false},
        {"a display text of 34 bytes", longText, false},
        {"a tag other than 50, 52, 80", "20 18 01 00 0E 53 01 00 52 09 41 06 00 20 00 81 04 FF FF",
         false},
        {"a second command object",
         "20 18 01 00 12 52 07 02 07 00 20 00 81 08 52 07 02 07 00 20 00 81 08", false},
        {"no command object", "20 18 01 00 03 80 01 0F", false},
        {"a command object under 5 bytes", "20 18 01 00 06 52 04 01 06 00 20", false},
        {"a time-out of two bytes", "20 18 01 00 0D 80 02 00 0F 52 07 02 07 00 20 00 81 08", false},
        {"not a data-object list", "20 18 01 00 04 52 07 02 07", false},
        {"format 2 at index 6: the completion would overwrite P2",
         "20 18 01 00 09 52 07 02 06 00 20 00 81 08", false},
        {"format 2 with Lc far behind the APDU", "20 18 01 00 09 52 07 02 0F 00 20 00 81 08",
         false},
        {"a PIN position beyond the four bits of the format",
         "20 18 01 00 0D 52 0B 41 16 00 20 00 81 04 FF FF FF FF", false},
        {"the PIN at data byte 14 of 8",
         "20 18 01 00 11 52 0F 41 14 00 20 00 81 08 FF FF FF FF FF FF FF FF", false},
        {"the PIN behind an APDU without data", "20 18 01 00 08 52 06 41 07 00 20 00 81", false},
        {"modify: new-PIN offset 194 behind the data",
         "20 19 01 00 16 52 14 61 06 C8 00 24 00 81 0C FF FF FF FF FF FF FF FF FF FF FF FF", true},
        {"modify: old-PIN offset behind the data",
         "20 19 01 00 16 52 14 61 20 0C 00 24 00 81 0C FF FF FF FF FF FF FF FF FF FF FF FF", true},
        {"modify: old-PIN index before the data field",
         "20 19 01 00 0E 52 0C 41 03 0A 00 24 00 81 04 FF FF FF FF", true},
        {"modify: format 2 with Lc far behind the APDU",
         "20 19 01 00 09 52 07 02 10 18 00 24 00 81", true},
        {"modify: no room for both indexes and a header", "20 19 01 00 08 52 06 02 07 0F 00 24 00",
         true},
    };
    for (const Case& c : cases) {
        const auto command = hex(c.command);
        const auto n = static_cast<uint16_t>(command.size());
        std::vector<uint8_t> s;
        // Each command goes through both conversions of its kind, since they have to refuse the
        // same input.
        if (c.modify) {
            EXPECT_EQ(CCIDMiscPINModifyConvertMKTToPCSC2(command.data(), n, &s), -1) << c.what;
            EXPECT_EQ(CCIDMiscPINModifyConvertMKTToCCID(command.data(), n, &s), -1) << c.what;
        } else {
            EXPECT_EQ(CCIDMiscPINVerifyConvertMKTToPCSC(command.data(), n, &s), -1) << c.what;
            EXPECT_EQ(CCIDMiscPINVerifyConvertMKTToCCID(command.data(), n, &s), -1) << c.what;
        }
    }
}

// A known error becomes two status bytes and the result 2. An error without an entry gives 0, and
// the PIN functions then have to find an answer of their own, which
// AFailedRequestIsAnsweredNeverLeftToTheReader checks.
TEST(PinErrorAnswer, TableOfTheFeaturePath) {
    struct Case {
        ScResult rc;
        const char* answer;  // empty: none
    };
    const Case cases[] = {
        {pc::kErrorInvalidParameter, "6A 00"},
        {pc::kErrorLogonFailure, "64 00"},
        {pc::kScardECancelled, "64 01"},
        {pc::kScardETimeout, "64 00"},
        {pc::kScardENoSmartcard, "64 A1"},
        {pc::kScardWRemovedCard, "64 A1"},
        {pc::kScardENotTransacted, ""},
        {pc::kScardFCommError, ""},
        {0x12345, ""},
    };
    for (const Case& c : cases) {
        uint8_t response[2] = {};
        uint16_t length = 0;
        const int r = CCIDMiscPINErrorAnswer(c.rc, response, sizeof response, &length);
        if (*c.answer) {
            EXPECT_EQ(r, 2) << c.rc;
            EXPECT_EQ(toHex(Bytes(response, response + length)), c.answer) << c.rc;
        } else {
            EXPECT_EQ(r, 0) << c.rc;
        }
    }
    // One byte cannot hold the two status bytes, so even a known error gives 0, and the length
    // pointer may be null.
    uint8_t one[1];
    EXPECT_EQ(CCIDMiscPINErrorAnswer(pc::kScardECancelled, one, 1, nullptr), 0);
}

// ---- Flows against the keypad reader ---------------------------------------------------------

std::shared_ptr<zv::sim::SimReader> g_reader;

// Passes the request to g_reader and translates its status into a PC/SC result. The results chosen
// here select the row of the error table that answers the command, so changing one changes the
// expected status bytes of the flow tests.
ScResult ReaderControl(ScHandle, uint32_t code, const void* in, uint32_t inLength, void* out,
                       uint32_t outSize, uint32_t* returned) {
    const auto* bytes = static_cast<const uint8_t*>(in);
    // A null input with length 0 gives an empty range, so requests without data need no case of
    // their own.
    const zv::sim::Reply r =
        g_reader->control({code, Bytes(bytes, bytes + inLength), static_cast<size_t>(outSize)});
    *returned = 0;
    switch (r.status) {
        case zv::sim::Status::Ok:
            if (r.data.size() > outSize) return pc::kScardEInsufficientBuffer;
            if (!r.data.empty()) std::memcpy(out, r.data.data(), r.data.size());
            *returned = static_cast<uint32_t>(r.data.size());
            return pc::kScardSuccess;
        case zv::sim::Status::Cancelled:
            return pc::kScardECancelled;
        case zv::sim::Status::Timeout:
            return pc::kScardETimeout;
        case zv::sim::Status::NoCard:
            return pc::kScardWRemovedCard;
        case zv::sim::Status::InsufficientBuffer:
            return pc::kScardEInsufficientBuffer;
        // Communication errors end here as well; the error table has no answer for this result,
        // and FailingReader relies on that.
        default:
            return pc::kScardENotTransacted;
    }
}

// Each prompt operation adds one string: P with property and value, K with a key code, U with
// title and text. Tests compare these strings, so their order is the order of the calls.
struct PromptLog {
    std::vector<std::string> calls;
    // -1 never cancels, while 0 would cancel before the first key.
    int cancelAfterKeys = -1;  // the user presses cancel once this many key marks were shown
    int keys = 0;
};
// The operations below capture nothing and reach the current test's log through this pointer.
PromptLog* g_prompt = nullptr;

const CCIDPromptOps kRecordingPrompt{
    [](PromptWindow*, int property, long value, const char* text) {
        g_prompt->calls.push_back("P" + std::to_string(property) + "=" +
                                  (text ? "'" + std::string(text) + "'" : std::to_string(value)));
    },
    [](PromptWindow*, int code) {
        g_prompt->calls.push_back("K" + std::to_string(code));
        // 0x2B is 43, so a key mark appears in the log as K43. Other codes, such as the K13 at the
        // end of a modify, are logged but not counted.
        if (code == 0x2B) ++g_prompt->keys;
    },
    [](PromptWindow*, int query) {
        // Query 10 is how the entry asks whether the user has cancelled; every other query gets 0.
        return query == 10 && g_prompt->cancelAfterKeys >= 0 &&
                       g_prompt->keys >= g_prompt->cancelAfterKeys
                   ? 1
                   : 0;
    },
    [](PromptWindow*, const char* title, const char* text) {
        // Twelve characters hold exactly "Step 1 of 3:", so the tests do not depend on the rest of
        // the wording.
        g_prompt->calls.push_back(std::string("U") + (title ? title : "-") + "|" +
                                  (text ? std::string(text).substr(0, 12) : "-"));
    },
    nullptr,
};

// Reverses the four bytes: 0x11223344 becomes 0x44332211. Applying it twice gives the first value
// back.
uint32_t byteSwap(uint32_t v) {
    return (v & 0xFF) << 24 | (v & 0xFF00) << 8 | ((v >> 8) & 0xFF00) | v >> 24;
}

class PinFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        m_saved = g_PCSCEntryPoints.fn;
        // Replaces this one entry and leaves the others of the table as they were.
        g_PCSCEntryPoints.fn.SCardControl = &ReaderControl;
        g_prompt = &m_prompt;
        m_promptOps.emplace(g_CCIDPromptOps, &kRecordingPrompt);
        // The tests compare English prompt texts, which would otherwise depend on the language of
        // the machine.
        zv::platform::setLanguageOverride(zv::platform::Language::English);
        // A new card for each test, because the tests use up retries and change PINs.
        m_card = zv::sim::makeDemoCard();
    }
    void TearDown() override {
        g_PCSCEntryPoints.fn = m_saved;
        // The recording operations go before g_prompt is cleared, since they use that pointer
        // without a check.
        m_promptOps.reset();
        zv::platform::setLanguageOverride(std::nullopt);
        g_reader.reset();
        g_prompt = nullptr;
    }

    // The reader and the port's feature entries as the open reads them from its list.
    std::shared_ptr<zv::sim::KeypadReader> Use(zv::sim::KeypadOptions options, bool makers) {
        auto reader = std::make_shared<zv::sim::KeypadReader>(
            zv::sim::ReaderInfo{"Keypad", "ZORVA", "Keypad", "K1"}, options);
        reader->insertCard(m_card);
        reader->power(zv::sim::PowerAction::Up);
        g_reader = reader;
        m_owner.makersReader = makers ? 1 : 0;
        // Starts from empty port data, so a test can call Use again and keep no features of the
        // earlier reader.
        m_pd = PortData{};
        m_pd.owner = &m_owner;
        // Without the first 1 a driver request returns -2, and without the 1 in sixth place a
        // verify returns -4, as CcidDriverRequests shows.
        m_pd.ccid = PCSCCCIDInfo{1, 0, 0, {}, {}, 1, 1};
        PCSCResetFeatures(&m_pd);
        const auto list = reader->control({zv::sim::kIoctlGetFeatureRequest, {}, 256});
        // An entry has six bytes: the tag, a byte skipped here and four bytes of control code. An
        // incomplete entry at the end is ignored.
        for (size_t at = 0; at + 6 <= list.data.size(); at += 6) {
            PCSCFeature* f = PCSCFeatureByTag(&m_pd, list.data[at]);
            if (!f) continue;
            const uint8_t* c = &list.data[at + 2];
            // Reads the code least significant byte first. The cast comes before the shift because
            // a top byte of 80 hex or more would not fit a signed int. For a reader that lists its
            // codes the other way round, swappedCode holds the usable value.
            f->code = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
            f->swappedCode = byteSwap(f->code);
        }
        // Drops the power-up and the feature request from the log, so that FirstControl and Codes
        // see only what the command under test sends.
        reader->clearExchanges();
        return reader;
    }

    // Runs one command through the mode under test and gives its answer as hex. A positive result
    // is the answer length and must equal the length reported; with 0 or a negative result the
    // text is empty.
    std::string Run(bool modify, const std::string& command, int mode, int* result = nullptr) {
        const auto c = hex(command);
        uint8_t response[64] = {};
        uint16_t length = 0;
        const int r = modify ? DoCCIDPINModify(&m_pd, c.data(), static_cast<uint16_t>(c.size()),
                                               response, sizeof response, &length, mode)
                             : DoCCIDPINVerify(&m_pd, c.data(), static_cast<uint16_t>(c.size()),
                                               response, sizeof response, &length, mode);
        if (result) *result = r;
        if (r > 0) {
            EXPECT_EQ(r, length);
        }
        return toHex(Bytes(response, response + (r > 0 ? r : 0)));
    }

    static zv::sim::KeypadOptions DirectOnly() {
        zv::sim::KeypadOptions o;
        o.features.noKeypress = true;
        return o;
    }
    static zv::sim::Exchange FirstControl(const zv::sim::SimReader& reader) {
        for (const auto& x : reader.exchanges()) {
            if (x.kind == zv::sim::Exchange::Kind::Control) return x;
        }
        // Code 0 matches no expected request, so a test that sent nothing fails in its comparison.
        return {zv::sim::Exchange::Kind::Power, 0, {}, {}};
    }
    static std::vector<uint32_t> Codes(const zv::sim::SimReader& reader) {
        std::vector<uint32_t> codes;
        for (const auto& x : reader.exchanges()) {
            if (x.kind == zv::sim::Exchange::Kind::Control) codes.push_back(x.code);
        }
        return codes;
    }

    zv::platform::VirtualClock m_clock;
    // Declared after m_clock, so it is destroyed first and never refers to a clock that is gone.
    zv::platform::ScopedClock m_scoped{m_clock};
    pc::EntryPoints m_saved{};
    std::optional<Seam<const CCIDPromptOps*>::Override> m_promptOps;
    PromptLog m_prompt;
    std::shared_ptr<zv::sim::FileSystemCard> m_card;
    CTContext m_owner;
    PortData m_pd{};
};

// PIN 81 of the demo card is "1234" in ASCII: fixed 4 digits.
const std::string kVerify = "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
// Old PIN behind the header, the new one four bytes later.
const std::string kModify = "20 19 01 00 12 52 10 41 06 0A 00 24 00 81 08 FF FF FF FF FF FF FF FF";

TEST_F(PinFlow, DirectOnTheMakersReaderSendsTheShortFormWithTheCodeAsRead) {
    auto reader = Use(DirectOnly(), true);
    reader->pressKeys("1234");
    EXPECT_EQ(Run(false, kVerify, kPinModeDirect), "90 00");
    const zv::sim::Exchange x = FirstControl(*reader);
    EXPECT_EQ(x.code, IOCTL_CCID_FEATURE_VERIFY_PIN_DIRECT);
    // The short form: 15 header bytes, one length byte and the APDU of 5 + 4 bytes.
    EXPECT_EQ(x.input.size(), 16u + 9u);
}

TEST_F(PinFlow, DirectOnAnotherMakersReaderSendsTheStandardForm) {
    zv::sim::KeypadOptions options = DirectOnly();
    // The list now gives the codes in reverse order, so code as read is wrong for this reader and
    // the request has to go out with swappedCode.
    options.order = zv::sim::ByteOrder::BigEndian;
    options.makersDriver = false;
    auto reader = Use(options, false);
    reader->pressKeys("1234");
    EXPECT_EQ(Run(false, kVerify, kPinModeDirect), "90 00");
    // The list gave the code most significant byte first, which the request restores.
    const zv::sim::Exchange x = FirstControl(*reader);
    EXPECT_EQ(x.code, IOCTL_CCID_FEATURE_VERIFY_PIN_DIRECT);
    // Must stop the test on a mismatch, because the next line reads bytes 15 to 18. The standard
    // form has its length in these four bytes, least significant first, where the short form has
    // one.
    ASSERT_EQ(x.input.size(), 19u + 9u);
    EXPECT_EQ(toHex(Bytes(x.input.begin() + 15, x.input.begin() + 19)), "09 00 00 00");

    // Twelve keys for three entries of 4 digits: the old PIN 1234, the new PIN 5678 and the new
    // PIN once more. The fixed length ends each entry, so no confirm key is needed.
    reader->pressKeys("123456785678");
    EXPECT_EQ(Run(true, kModify, kPinModeDirect), "90 00");
    EXPECT_EQ(toHex(*m_card->pinValue(0x81)), "35 36 37 38");
}

// The rows run on one card and share its retry counter, so their order matters. The first types
// 1234, because the point adds no digit and < takes back the 2. The wrong PIN costs one retry; the
// cancelled entry and the one that times out cost none, so the counter stays at 2.
TEST_F(PinFlow, StartModeEndsByTheKeysTheReaderReports) {
    struct Case {
        const char* keys;
        const char* answer;
        int retries;
    };
    const Case cases[] = {
        {"12.<234", "90 00", 3},
        {"4321", "63 C2", 2},
        {"12C", "64 01", 2},
        {"1", "64 00", 2},
    };
    auto reader = Use({}, true);
    for (const Case& c : cases) {
        reader->pressKeys(c.keys);
        EXPECT_EQ(Run(false, kVerify, kPinModeStart), c.answer) << c.keys;
        EXPECT_EQ(m_card->retriesLeft(0x81), c.retries) << c.keys;
        // The reader itself ended the entry in all four rows, even by cancel or time-out, so the
        // result is fetched with FINISH. An entry cancelled in the prompt window ends with ABORT
        // instead.
        EXPECT_EQ(Codes(*reader).back(), IOCTL_CCID_FEATURE_VERIFY_PIN_FINISH) << c.keys;
        reader->clearExchanges();
    }
    // The digits left marks on the prompt line, never the digits.
    EXPECT_NE(std::find(m_prompt.calls.begin(), m_prompt.calls.end(), "K43"), m_prompt.calls.end());
}

TEST_F(PinFlow, ModifyStartGuidesThroughThreeSteps) {
    auto reader = Use({}, true);
    // The old PIN 1234, then 9876 twice.
    reader->pressKeys("123498769876");
    EXPECT_EQ(Run(true, kModify, kPinModeStart), "90 00");
    EXPECT_EQ(toHex(*m_card->pinValue(0x81)), "39 38 37 36");
    std::vector<std::string> steps;
    for (const std::string& c : m_prompt.calls) {
        // Leaves out the key marks and the other property changes. What remains shows that each
        // step is announced in turn and that the final K13 comes only after the third.
        if (c[0] == 'U' || c == "P16=0" || c == "P17=0" || c == "K13") steps.push_back(c);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "UCT-API: Secure PIN Modify|Step 1 of 3:", "U-|Step 2 of 3:", "P16=0",
                         "U-|Step 3/3: Us", "P17=0", "K13"}));
}

// The first poll reports the 1, its mark raises keys to 1, and the next cancel query answers yes.
// That is why exactly one key request lies between START and ABORT, and the 2 is never asked for.
TEST_F(PinFlow, CancelInThePromptWindowAbortsAndFinishesNothing) {
    auto reader = Use({}, true);
    m_prompt.cancelAfterKeys = 1;
    reader->pressKeys("12");
    EXPECT_EQ(Run(false, kVerify, kPinModeStart), "64 01");
    EXPECT_EQ(Codes(*reader), (std::vector<uint32_t>{IOCTL_CCID_FEATURE_VERIFY_PIN_START,
                                                     IOCTL_CCID_FEATURE_GET_KEY_PRESSED,
                                                     IOCTL_CCID_FEATURE_ABORT}));

    // Without ABORT the user's cancel is still the answer: the command must not go to the
    // reader a second time.
    zv::sim::KeypadOptions noAbort;
    noAbort.features.noAbortFeature = true;
    auto plain = Use(noAbort, true);
    // The count from the first run would otherwise cancel this entry before its first key.
    m_prompt.keys = 0;
    plain->pressKeys("12");
    int result = 0;
    EXPECT_EQ(Run(false, kVerify, kPinModeStart, &result), "64 01");
    EXPECT_EQ(result, 2);
}

// A format-2 PIN: the card holds the block 24 12 34 FF FF FF FF FF under reference 82.
TEST_F(PinFlow, FormatTwoBlockReachesTheCardAsItExpectsIt) {
    const std::string verify = "20 18 01 00 09 52 07 02 07 00 20 00 82 08";
    auto reader = Use(DirectOnly(), true);
    m_card->addPin(0x82, hex("24 12 34 FF FF FF FF FF"));
    reader->pressKeys("1234E");
    EXPECT_EQ(Run(false, verify, kPinModeDirect), "90 00");
    reader->pressKeys("1235E");
    EXPECT_EQ(Run(false, verify, kPinModeDirect), "63 C2");

    const auto command = hex(verify);
    uint8_t response[16] = {};
    uint16_t length = 0;
    reader->pressKeys("1234E");
    // This way in returns 0 on success and gives the answer size only in length, whereas
    // DoCCIDPINVerify returns the size itself.
    EXPECT_EQ(DoVaskCCIDPINVerify(&m_pd.ccid, command.data(), static_cast<uint16_t>(command.size()),
                                  response, sizeof response, &length),
              0);
    EXPECT_EQ(toHex(Bytes(response, response + length)), "90 00");
    // The wrong PIN had taken the counter to 2; the accepted one brought it back to 3.
    EXPECT_EQ(m_card->retriesLeft(0x82), 3);
}

// The prompt window itself, on the scripted dialog helper whose user presses cancel at once.
TEST_F(PinFlow, CancelButtonOfThePromptWindowEndsTheEntry) {
    zvtest::DialogEnvironment env({"OPEN cancel"});
    m_promptOps.reset();  // the prompt window module's own
    auto reader = Use({}, true);
    const auto command = hex(kVerify);
    m_owner.promptWindow =
        PromptForCommand(command.data(), static_cast<uint16_t>(command.size()), 7);
    ASSERT_NE(m_owner.promptWindow, nullptr);
    zv::platform::syncDialogHelper();  // the helper has seen the window and pressed cancel
    reader->pressKeys("1");
    EXPECT_EQ(Run(false, kVerify, kPinModeStart), "64 01");
    const auto codes = Codes(*reader);
    EXPECT_EQ(codes.back(), IOCTL_CCID_FEATURE_ABORT);
    // No result may be fetched for an entry that was aborted.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_CCID_FEATURE_VERIFY_PIN_FINISH), 0);
    // The digit typed before the cancel must not show in the prompt line.
    EXPECT_EQ(m_owner.promptWindow->line.find('1'), std::string::npos);
    EXPECT_NE(m_owner.promptWindow->line.find("Cancelled"), std::string::npos);
    // The test opened this window, so it closes it while the dialog environment still exists.
    ClosePromptDialog(&m_owner.promptWindow);
}

// A reader that fails every PIN request in a way the error table has no answer for.
class FailingReader : public zv::sim::SimReader {
  public:
    // Both requests that begin an entry fail alike, so direct and start mode meet the same error.
    // The answer to FINISH is left to the test.
    explicit FailingReader(zv::sim::Reply finish) : SimReader({"Broken", "", "", ""}) {
        for (uint32_t code :
             {IOCTL_CCID_FEATURE_VERIFY_PIN_DIRECT, IOCTL_CCID_FEATURE_VERIFY_PIN_START}) {
            onControl(code, [](const zv::sim::ControlRequest&) {
                return zv::sim::Reply::error(zv::sim::Status::CommError);
            });
        }
        // Captures the reply by value, since the handler is called long after the constructor
        // argument is gone.
        onControl(IOCTL_CCID_FEATURE_VERIFY_PIN_FINISH,
                  [finish](const zv::sim::ControlRequest&) { return finish; });
    }
};

TEST_F(PinFlow, AFailedRequestIsAnsweredNeverLeftToTheReader) {
    // Fills the feature entries from a working keypad reader. The next line replaces only the
    // reader behind them, so the requests still go out and then fail.
    Use({}, true);
    g_reader = std::make_shared<FailingReader>(zv::sim::Reply::ok());
    int result = 0;
    // ReaderControl turns the error into a result without a row in the table, which leaves 6F 00.
    // The result 2 tells the caller that the command is answered; 0 would let it go to the reader
    // again.
    EXPECT_EQ(Run(false, kVerify, kPinModeDirect, &result), "6F 00");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(Run(false, kVerify, kPinModeStart, &result), "6F 00");
    EXPECT_EQ(result, 2);
    // Nothing sent: the handler may decline.
    EXPECT_EQ(Run(false, "20 18 01 00 02 52 00 00", kPinModeDirect, &result), "");
    // The command object is empty, so the conversion fails before any request, and 0 is correct
    // here.
    EXPECT_EQ(result, 0);
}

// Every poll gets 00, which never ends the entry, so only the time limit can stop the loop. The
// limit is measured on the virtual clock, so the five minutes do not pass in real time.
TEST_F(PinFlow, ReaderThatNeverEndsTheEntryStopsPolling) {
    Use({}, true);
    auto reader = std::make_shared<zv::sim::SimReader>(zv::sim::ReaderInfo{"Stuck", "", "", ""});
    reader->onControl(IOCTL_CCID_FEATURE_VERIFY_PIN_START,
                      [](const zv::sim::ControlRequest&) { return zv::sim::Reply::ok(); });
    reader->onControl(IOCTL_CCID_FEATURE_GET_KEY_PRESSED,
                      [](const zv::sim::ControlRequest&) { return zv::sim::Reply::ok({0x00}); });
    reader->onControl(IOCTL_CCID_FEATURE_VERIFY_PIN_FINISH, [](const zv::sim::ControlRequest&) {
        return zv::sim::Reply::ok({0x64, 0x00});
    });
    g_reader = reader;
    EXPECT_EQ(Run(false, kVerify, kPinModeStart), "64 00");
    EXPECT_GE(m_clock.elapsed(), std::chrono::minutes(5));
    EXPECT_LT(m_clock.elapsed(), std::chrono::minutes(6));
}

TEST_F(PinFlow, CcidDriverRequests) {
    struct Case {
        bool modify;
        const char* keys;
        int result;
        const char* answer;
    };
    // The rows share one card. The successful modify changes its PIN from 1234 to 5678, so the
    // verify rows have to come before it. A cancelled verify returns 0 with 64 01 in the answer,
    // but a cancelled modify returns -1 and no answer.
    const Case cases[] = {
        {false, "1234", 0, "90 00"}, {false, "4321", 0, "63 C2"},        {false, "1C", 0, "64 01"},
        {false, "1", 0, "64 00"},    {true, "123456785678", 0, "90 00"}, {true, "1C", -1, ""},
    };
    auto reader = Use({}, true);
    for (const Case& c : cases) {
        reader->pressKeys(c.keys);
        const auto command = hex(c.modify ? kModify : kVerify);
        uint8_t response[64] = {};
        uint16_t length = 0;
        const int r = c.modify ? DoVaskCCIDPINModify(&m_pd.ccid, command.data(),
                                                     static_cast<uint16_t>(command.size()),
                                                     response, sizeof response, &length)
                               : DoVaskCCIDPINVerify(&m_pd.ccid, command.data(),
                                                     static_cast<uint16_t>(command.size()),
                                                     response, sizeof response, &length);
        EXPECT_EQ(r, c.result) << c.keys;
        EXPECT_EQ(toHex(Bytes(response, response + length)), c.answer) << c.keys;
    }

    const auto command = hex(kVerify);
    uint8_t response[64];
    uint16_t length = 0;
    // Takes the record by value, so each call can pass its own variant without touching the
    // fixture's.
    auto ask = [&](PCSCCCIDInfo info) {
        return DoVaskCCIDPINVerify(&info, command.data(), static_cast<uint16_t>(command.size()),
                                   response, sizeof response, &length);
    };
    EXPECT_EQ(ask({0, 0, 0, {}, {}, 1, 1}), -2);
    // The second 1 of the last pair does not help: verify needs the value before it.
    EXPECT_EQ(ask({1, 0, 0, {}, {}, 0, 1}), -4);
    // The command itself is valid, but a length of 7 is below the 8 bytes a command needs.
    EXPECT_EQ(
        DoVaskCCIDPINVerify(&m_pd.ccid, command.data(), 7, response, sizeof response, &length), -1);
}

}  // namespace
