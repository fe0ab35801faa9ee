// PIN entry by CT-BCS commands over the reader-direct channel: the commands byte for byte, the
// answers and how an entry ends, the display text of the VEDA Professional / Q7 Pro and its key
// query, over the scripted WinSCard library.
#include <gtest/gtest.h>

#include "access/CtbcsPinReaders.h"
#include "access/tests/FakePcscFixture.h"

namespace zv::bnkseal {
namespace {

using testing::FakePcscTest;
using testing::hex;

std::string hexOf(const C_Bytelist& b) {
    return zv::sim::toHex(zv::sim::Bytes(b.begin(), b.end()));
}

std::string textHex(const std::string& text) { return hexOf(C_Bytelist(text.begin(), text.end())); }

// The lengths follow from the template: 13 template bytes plus the format and PIN position bytes
// give 0F behind tag 52, and with that tag and its length Lc is 11. Positions count from one, so a
// PIN that starts at offset 6 is written as 07. A change has one byte more, for the new PIN's
// position, hence 18 for its 21 template bytes.
TEST(CtbcsPinCommand, BytesByPinFormatTemplateAndDisplay) {
    const std::string csaText = "CSA-PIN\neingeben: ";
    const std::string longText(300, 'x');
    struct Row {
        const char* what;
        C_Bytelist command;
        std::string expected;
    };
    // In the alphanumeric rows the first FF marks the end of the old password: at offset 9 it
    // gives 0A for both position bytes and for the template's Lc. Where there is no FF, the
    // template's end counts instead, so 13 bytes give 0E and no byte is dropped.
    const Row rows[] = {
        {"signature PIN, the 13-byte template",
         ctbcsVerifyCommand(1, hex("00 20 00 81 08 20 FF FF FF FF FF FF FF"), std::nullopt),
         "20 18 01 00 11 52 0F 02 07 00 20 00 81 08 20 FF FF FF FF FF FF FF"},
        {"CSA password", ctbcsVerifyCommand(2, hex("00 20 00 03"), std::nullopt),
         "20 18 01 00 08 52 06 01 06 00 20 00 03"},
        {"CSA password with the reader's text", ctbcsVerifyCommand(2, hex("00 20 00 03"), csaText),
         "20 18 01 00 1C 52 06 01 06 00 20 00 03 50 12 " + textHex(csaText)},
        {"signature PIN change: the new PIN at offset 9 + 6",
         ctbcsModifyCommand(1, false,
                            hex("00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF"),
                            9, std::nullopt),
         "20 19 01 00 1A 52 18 02 07 0F 00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF "
         "FF FF"},
        {"CSA change: the template without its Lc",
         ctbcsModifyCommand(2, false, hex("00 24 00 03 00"), 0, std::nullopt),
         "20 19 01 00 09 52 07 01 06 00 00 24 00 03"},
        {"alphanumeric change: behind the first FF from offset 5, Lc set, the filler's last byte "
         "dropped",
         ctbcsModifyCommand(2, true, hex("00 24 00 03 00 31 32 33 34 FF FF FF FF"), 4,
                            std::nullopt),
         "20 19 01 00 11 52 0F 01 0A 0A 00 24 00 03 0A 31 32 33 34 FF FF FF"},
        {"alphanumeric change: the first FF at offset 13",
         ctbcsModifyCommand(2, true, hex("00 24 00 03 00 31 32 33 34 35 36 37 38 FF FF"), 8,
                            std::nullopt),
         "20 19 01 00 13 52 11 01 0E 0E 00 24 00 03 0E 31 32 33 34 35 36 37 38 FF"},
        {"alphanumeric change: an old password of eight keeps its last character",
         ctbcsModifyCommand(2, true, hex("00 24 00 03 00 31 32 33 34 35 36 37 38"), 8,
                            std::nullopt),
         "20 19 01 00 12 52 10 01 0E 0E 00 24 00 03 0E 31 32 33 34 35 36 37 38"},
        {"alphanumeric change with the reader's text",
         ctbcsModifyCommand(2, true, hex("00 24 00 03 00 FF FF FF FF FF FF FF FF"), 0, csaText),
         "20 19 01 00 25 52 0F 01 06 06 00 24 00 03 06 FF FF FF FF FF FF FF 50 12 " +
             textHex(csaText)},
        {"the key query with the reader's text in its code page",
         ctbcsKeyCommand("Bitte best\xC3\xA4tigen: "),
         "20 16 50 00 14 50 12 " + textHex("Bitte best\xE4tigen: ") + " 00"},
    };
    for (const Row& r : rows) EXPECT_EQ(hexOf(r.command), r.expected) << r.what;

    // A text longer than the command can carry is cut so that Lc stays one byte.
    const C_Bytelist cut = ctbcsModifyCommand(
        1, false, hex("00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF"), 9,
        longText);
    ASSERT_EQ(cut.size(), 5u + 255u);
    EXPECT_EQ(cut[4], 0xFF);
    // Tag 52, its length and 24 data bytes take 26 bytes, the text's tag and length two more,
    // which leaves room for 227 of the 300 characters.
    EXPECT_EQ(cut[5 + 26 + 1], 255 - 28) << "the text's length byte";
    // The key query is one byte longer because its closing 00 stands outside Lc.
    EXPECT_EQ(ctbcsKeyCommand(longText).size(), 5u + 255u + 1u);
    EXPECT_EQ(ctbcsKeyCommand(longText)[4], 0xFF);
}

// The sizes lie just past the limit of 255. A template of 252 bytes needs four more for tag,
// length, format and position, which makes 256. With 250 bytes, 254 are already taken and the
// text's own tag and length no longer fit, so cutting the text cannot help.
TEST(CtbcsPinCommand, WhatDoesNotFitOneCommandIsRefused) {
    for (const auto& make : std::vector<std::function<C_Bytelist()>>{
             [] { return ctbcsVerifyCommand(3, hex("00 20 00 03"), std::nullopt); },
             [] { return ctbcsVerifyCommand(1, C_Bytelist(252, 0x20), std::nullopt); },
             [] { return ctbcsVerifyCommand(1, C_Bytelist(250, 0x20), "text"); },
             [] { return ctbcsModifyCommand(0, false, hex("00 24 00 03 00"), 0, std::nullopt); },
         }) {
        try {
            make();
            ADD_FAILURE() << "not refused";
        } catch (const C_ReaderException& e) {
            EXPECT_EQ(e.scec, hex("00 01 02 02 00 00"));
        }
    }
    // The largest template that fits: 251 + 4 = 255.
    EXPECT_EQ(ctbcsVerifyCommand(1, C_Bytelist(251, 0x20), std::nullopt).size(), 5u + 255u);
}

// One fixture serves both reader classes; kSerial picks the driver's feature list, the reader name
// and the control code, and these three have to stay in step.
template <class Reader>
class CtbcsReaderTest : public FakePcscTest {
  protected:
    CtbcsReaderTest() : FakePcscTest(zvtest::DialogEnvironment::Peer::Scripted) {}

    // The answers are used up in the order of the constructor's control calls, so they are queued
    // before it runs: the feature list, the selection of the firmware file, then its content. The
    // serial branch queues no content because the selection already fails with 6D 00.
    std::unique_ptr<Reader> makeReader() {
        if (kSerial) {
            fake.push("SCardControl",
                      {.data = zv::sim::featureList(zv::sim::serialDriverFeatures(),
                                                    zv::sim::ByteOrder::LittleEndian)});
            queueControl("6D 00");  // the serial driver has no firmware file
        } else {
            queueFeatures({});
            queueControl("90 00");
            queueControl("5A 56 2D 46 57 20 30 31 2E 30 37 90 00");
        }
        auto r = std::make_unique<Reader>(name());
        // Clears the constructor's calls from the log, so that controls() starts with the test's
        // own first command.
        fake.reset();
        return r;
    }
    static constexpr bool kSerial = std::is_same_v<Reader, C_VEDAAdvanced_RS232>;
    static std::string name() {
        return kSerial ? "ZORVA VEDA Advanced RS232 00 00" : "ZORVA Q7 Pro 00 00";
    }
    static std::string code() { return kSerial ? "003100DC" : "00223004"; }
    PinVerifyTexts verifyTexts() {
        PinVerifyTexts t;
        setPromptText(t[0], "PIN am Leser eingeben");
        setPromptText(t[1], "PIN:");
        return t;
    }
    // Each text carries its index, so a test can tell which one went to the reader and which to
    // the PC.
    PinChangeTexts changeTexts() {
        PinChangeTexts t;
        for (int i = 0; i < 5; ++i)
            setPromptText(t[static_cast<std::size_t>(i)], "text " + std::to_string(i));
        return t;
    }
    // Gathers the values set for one dialog field, in order. A value begins behind the name and
    // one space: in "SET text abc" the match is at 3, so abc starts at 3 + 4 + 2 = 9. A line that
    // ends with the name yields an empty string, which still counts as an entry.
    std::vector<std::string> field(const std::string& name) {
        std::vector<std::string> out;
        for (const std::string& l : dialogs.synced()) {
            const auto at = l.find(" " + name);
            if (l.rfind("SET ", 0) != 0 || at == std::string::npos) continue;
            out.push_back(l.size() > at + name.size() + 2 ? l.substr(at + name.size() + 2) : "");
        }
        return out;
    }
};

using Rs232Test = CtbcsReaderTest<C_VEDAAdvanced_RS232>;
using ProTest = CtbcsReaderTest<C_VEDAPro>;

TEST_F(Rs232Test, VerificationIsOneCommandAndItsAnswer) {
    auto reader = makeReader();
    const C_Bytelist sigTemplate = hex("00 20 00 81 08 20 FF FF FF FF FF FF FF");
    struct Case {
        const char* what;
        const char* answer;
        long result;
        const char* scec;  // empty: success
        const char* sw;
    };
    // When a status word arrived, the third byte of scec is 01 and the status fills its last two
    // bytes. Without a usable answer that byte is 00, the end is zero and sw reads 90 00, so sw
    // alone does not tell success from a failed exchange. The fourth byte is the step passed in:
    // 20 is 14 in hex.
    const Case cases[] = {
        {"the card's 90 00", "90 00", 0, "", ""},
        {"a wrong PIN", "63 C2", 0, "00 01 01 14 63 C2", "63 C2"},
        {"the reader's time-out", "64 00", 0, "00 01 01 14 64 00", "64 00"},
        {"cancelled on the keypad", "64 01", 0, "00 01 01 14 64 01", "64 01"},
        {"too short an answer", "90", 0, "00 01 00 14 00 00", "90 00"},
        {"the exchange failed", "", static_cast<long>(SCARD_E_COMM_DATA_LOST), "00 01 00 14 00 00",
         "90 00"},
    };
    for (const Case& c : cases) {
        fake.reset();
        queueControl(c.answer, c.result);
        std::uint8_t step = 20;
        try {
            reader->rs_verifyPin(1, 1, 1, 6, 15, 0x47, sigTemplate, verifyTexts(), step);
            // Catches a case that returns although an error was expected. A success case that
            // throws fails in the handler instead, since its empty scec matches no error code.
            EXPECT_STREQ(c.scec, "") << c.what;
        } catch (const C_ReaderException& e) {
            EXPECT_EQ(e.scec, hex(c.scec)) << c.what;
            EXPECT_EQ(e.sw, hex(c.sw)) << c.what;
            EXPECT_EQ(e.category, 1) << c.what;
        }
        // Checked after either outcome: exactly one command goes out, with no repeat after a wrong
        // PIN, which would cost another try.
        EXPECT_EQ(
            controls(),
            std::vector<std::string>{code() + " 20 18 01 00 11 52 0F 02 07 00 20 00 81 08 20 FF FF "
                                              "FF FF FF FF FF"})
            << c.what;
        EXPECT_EQ(fake.calls().back().num("cbRecvLength"), 258u) << c.what;
    }
    // The PC shows text 0, without label and countdown.
    const auto texts = field("text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "PIN am Leser eingeben");
    EXPECT_TRUE(field("timer").empty());
    EXPECT_TRUE(field("label").empty());
}

TEST_F(ProTest, PinCommandsCarryTheReadersTextAndThePcShowsTheWholeEntry) {
    auto reader = makeReader();
    queueControl("90 00");
    std::uint8_t step = 21;
    // The old password is two characters long, so the first FF is at offset 7 and both positions
    // and the template's Lc become 08. The block takes 17 bytes and "text 4" another 2 + 6, so the
    // command's Lc is 25, written 19.
    reader->rs_modifyPinAlphanum(1, 0, 2, hex("00 24 00 03 00 31 32 FF FF FF FF FF FF"), 5, 8, 2,
                                 changeTexts(), step);
    EXPECT_EQ(controls(), std::vector<std::string>{code() +
                                                   " 20 19 01 00 19 52 0F 01 08 08 00 24 00 03 08 "
                                                   "31 32 FF FF FF FF FF 50 06 " +
                                                   textHex("text 4")});
    EXPECT_EQ(field("text"), std::vector<std::string>{"text 3"});
    queueControl("63 C1");
    try {
        reader->rs_modifyPin(1, 1, 1,
                             hex("00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF"),
                             6, 12, 9, changeTexts(), step);
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 01 15 63 C1"));
    }
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    // These two hits prove that the trace was written; without them the missing password would
    // show nothing.
    EXPECT_NE(trace.find("C_VEDAPro -> rs_modifyPinAlphanum"), std::string::npos);
    EXPECT_NE(trace.find("C_VEDAPro <- rs_modifyPinAlphanum"), std::string::npos);
    EXPECT_EQ(trace.find("31 32 ff"), std::string::npos) << "the old password is not traced";
}

// Text 1 goes to the reader and text 0 does not: "OK?" is three bytes, so Lc is 05. A cancel, 64
// 01, gives 252 here, where C_MKTDirectReader::keyValue gives 254, and the four-byte answer gives
// 0.
TEST_F(ProTest, KeyQueryShowsTextOneOnTheReader) {
    auto reader = makeReader();
    KeyPromptTexts texts;
    setPromptText(texts[0], "am PC");
    setPromptText(texts[1], "OK?");
    struct Case {
        const char* answer;
        std::uint8_t key;
    };
    for (const Case& c : {Case{"90 00", 255}, Case{"64 01", 252}, Case{"63 00", 252},
                          Case{"37 90 00", 7}, Case{"01 02 03 04", 0}}) {
        fake.reset();
        queueControl(c.answer);
        EXPECT_EQ(reader->rs_getKeyPadValue(texts), c.key) << c.answer;
        EXPECT_EQ(controls(),
                  std::vector<std::string>{code() + " 20 16 50 00 05 50 03 4F 4B 3F 00"});
    }
    fake.reset();
    queueControl("", static_cast<long>(SCARD_E_COMM_DATA_LOST));
    try {
        reader->rs_getKeyPadValue(texts);
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 32 00 00"));
    }
}

TEST_F(Rs232Test, BehindTheSerialDriverTheReadersApplicationIsAClearError) {
    auto reader = makeReader();
    // Meant for the start command: the reader object can be made behind this driver, and the
    // failure comes only when the signature application is started. The status word is kept in sw,
    // while scec ends in zeros.
    queueControl("6D 00");
    try {
        reader->rs_init_signature_application();
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 30 00 00"));
        EXPECT_EQ(e.sw, hex("6D 00"));
        EXPECT_EQ(e.text, "Signatur-Anwendung des Kartenlesers nicht erreichbar.");
    }
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find(" -> C_VEDAAdvanced_RS232()"), std::string::npos);
    EXPECT_NE(trace.find(" <- C_VEDAAdvanced_RS232()"), std::string::npos);
}

}  // namespace
}  // namespace zv::bnkseal
