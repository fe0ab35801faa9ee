// The frame of the card operations: response checking, the converters of failures into results
// and the small operations of the frame.
#include <gtest/gtest.h>

#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"
#include "zv/platform/msgbox.h"

namespace zv::bnkseal {
namespace {

using testing::cardRefusal;
using testing::hex;
using testing::kTestActivationID;
using testing::OperationTest;

TEST(CheckResponse, Table) {
    struct Case {
        const char* response;
        std::uint8_t step;
        bool verifyWithoutInputdata;
        const char* result;  // null: throws
        const char* scec;
        const char* sw;
    };
    // The last two bytes are the status. 90 00 gives back the data before it; another status
    // throws with scec 00 01 01, the step and the status, so step 5 with 6A 82 becomes 00 01 01 05
    // 6A 82. With verifyWithoutInputdata that code is returned instead, as for step 20 (hex 14)
    // with 63 C2. An answer shorter than two bytes has no status: it throws 00 01 00, the step and
    // 00 00 even with the flag set, and sw then reads 90 00.
    const Case cases[] = {
        {"90 00", 5, false, "", nullptr, nullptr},
        {"AB CD 90 00", 5, false, "AB CD", nullptr, nullptr},
        {"6A 82", 5, false, nullptr, "00 01 01 05 6A 82", "6A 82"},
        {"6A 82", 5, true, "00 01 01 05 6A 82", nullptr, nullptr},
        {"63 C2", 20, true, "00 01 01 14 63 C2", nullptr, nullptr},
        {"90", 17, false, nullptr, "00 01 00 11 00 00", "90 00"},
        {"", 17, true, nullptr, "00 01 00 11 00 00", "90 00"},
        {"01 02 62 82", 9, false, nullptr, "00 01 01 09 62 82", "62 82"},
    };
    for (const Case& c : cases) {
        std::uint8_t step = c.step;
        if (c.result) {
            EXPECT_EQ(
                C_SmartcardReader::checkResponse(hex(c.response), step, c.verifyWithoutInputdata),
                hex(c.result))
                << c.response;
            continue;
        }
        try {
            C_SmartcardReader::checkResponse(hex(c.response), step, c.verifyWithoutInputdata);
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at once.
            ADD_FAILURE() << c.response << " did not throw";
        } catch (const C_ReaderException& e) {
            EXPECT_EQ(e.scec, hex(c.scec)) << c.response;
            EXPECT_EQ(e.sw, hex(c.sw)) << c.response;
            EXPECT_EQ(e.category, 1);
            EXPECT_TRUE(e.text.empty());
        }
    }
}

TEST(CheckResponse, KeepsTheDataOfARefusedAnswer) {
    std::uint8_t step = 9;
    try {
        C_SmartcardReader::checkResponse(hex("01 02 03 62 82"), step, false);
        FAIL();
    } catch (const C_ReaderException& e) {
        // Only the two status bytes are cut off, so a caller can still use what the card sent
        // before a warning such as 62 82.
        EXPECT_EQ(e.responseData, hex("01 02 03"));
    }
}

// Puts a scripted peer at the other end of the dialogs, so that helperLines() can show what the
// reader code sent to them.
class FrameWithHelper : public OperationTest {
  protected:
    FrameWithHelper()
        : OperationTest("ZORVA VEDA Advanced 0", zvtest::DialogEnvironment::Peer::Scripted) {}
};

TEST_F(FrameWithHelper, StdKTExceptionHandlingShowsItsTwoLinesForTwoAndAHalfSeconds) {
    struct Case {
        const char* text;
        const char* shown;  // the text line the notification gets
    };
    // The second line depends on the first: an empty text becomes the system error, a plain abort
    // gets an empty second line, a wrong PIN asks for a repeat and the absent application reports
    // the abort. %0A is the line break as the helper receives it.
    const Case cases[] = {
        {"", "Systemfehler!%0AVorgang abgebrochen."},
        {"Vorgang abgebrochen.", "Vorgang abgebrochen.%0A"},
        {"Altes CSA-PIN falsch.", "Altes CSA-PIN falsch.%0ABitte Vorgang wiederholen."},
        {"Signatur-Anwendung nicht vorhanden.",
         "Signatur-Anwendung nicht vorhanden.%0AVorgang abgebrochen."},
    };
    // helperLines() keeps the lines of earlier rows, so seen marks where the lines of the current
    // row begin.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        C_ReaderException e(1, hex("00 01 02 09 00 00"), hex("90 00"));
        e.text = c.text;
        const auto before = clock.elapsed();
        // A result is a two-byte data length, the data, a one-byte error length and the error.
        // Here 00 00 means no data and 06 announces the six bytes of scec.
        EXPECT_EQ(C_SmartcardReader::stdKTExceptionHandling(e, true),
                  hex("00 00 06 00 01 02 09 00 00"));
        EXPECT_GE(clock.elapsed() - before, std::chrono::milliseconds(2500));
        const auto lines = helperLines();
        // Stops the test here when lines are lacking, because lines[seen] below would otherwise
        // read past the end.
        ASSERT_GE(lines.size(), seen + 3);
        EXPECT_NE(lines[seen].find(" notification"), std::string::npos) << lines[seen];
        bool found = false;
        for (std::size_t i = seen; i < lines.size(); ++i) {
            // The 6 is the length of " text ". Comparing sizes makes the shown text end the line;
            // find alone would accept "Vorgang abgebrochen.%0A" with more words after it.
            found |= lines[i].find(std::string(" text ") + c.shown) != std::string::npos &&
                     lines[i].size() == lines[i].find(" text ") + 6 + std::string(c.shown).size();
        }
        EXPECT_TRUE(found) << c.shown;
        EXPECT_EQ(lines.back().rfind("CLOSE ", 0), 0u) << lines.back();
        seen = lines.size();
    }
    // Without show nothing is started and no time passes.
    const auto before = clock.elapsed();
    C_ReaderException quiet(1, hex("00 01 01 05 6A 82"), hex("6A 82"));
    EXPECT_EQ(C_SmartcardReader::stdKTExceptionHandling(quiet, false),
              hex("00 00 06 00 01 01 05 6A 82"));
    EXPECT_EQ(clock.elapsed(), before);
    EXPECT_EQ(helperLines().size(), seen);
}

TEST_F(OperationTest, AnExceptionWithoutErrorCodeNeverReadsAsSuccess) {
    // This exception is thrown without a code of its own. Passing on an empty error would give 00
    // 00 00, which is the result of a success, so a general code is put in its place.
    EXPECT_EQ(C_SmartcardReader::stdKTExceptionHandling(C_OpenReaderException(), false),
              hex("00 00 06 00 01 02 00 00 00"));
}

TEST_F(OperationTest, SystemErrorHandlingReportsInAMessageBox) {
    zv::platform::MessageRecorder boxes;
    EXPECT_EQ(C_SmartcardReader::systemErrorHandling(), hex("00 00 06 00 01 02 00 00 00"));
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_EQ(boxes.messages()[0].text, "Systemfehler!\nVorgang abgebrochen.\n");
    EXPECT_EQ(boxes.messages()[0].caption, "");
}

TEST_F(OperationTest, TransparentCommandReturnsTheWholeAnswer) {
    // The status is not judged here: 6A 82 comes back as two bytes of data, with 00 for no error
    // at the end. An inactive application is still an error, and no answer is scripted for that
    // second command.
    reader->expect(hex("00 A4 04 0C 02 AA BB"), hex("6A 82"));
    EXPECT_EQ(reader->transparent_cmd(hex("00 A4 04 0C 02 AA BB"), 0), hex("00 02 6A 82 00"));
    reader->applicationActive = false;
    EXPECT_EQ(reader->transparent_cmd(hex("00 B0 00 00 00"), 1), hex("00 00 06 00 01 02 00 00 01"));
    EXPECT_TRUE(reader->scriptDone());
}

TEST_F(OperationTest, CardAvailable) {
    EXPECT_EQ(reader->card_available(), hex("00 00 00"));
    reader->cardPresent = false;
    EXPECT_EQ(reader->card_available(), hex("00 00 06 00 01 05 00 00 00"));
}

TEST_F(OperationTest, ResetCardChecksThenResetsAndForgetsTheCounter) {
    // A value other than zero, so that the check at the end can see the counter being cleared.
    reader->mutableInitData().m_signatureCounter = 4;
    struct Case {
        bool active;
        C_Bytelist input;
        const char* result;
    };
    // The rows give two different errors. Three bytes are too short for an activation ID and end
    // in 02 00 00; a wrong ID ends in 00 00 01, and so does a longer input that merely starts with
    // the right bytes. An inactive application gets that same code even with the right ID.
    const Case cases[] = {
        {false, kTestActivationID, "00 00 06 00 01 02 00 00 01"},
        {true, hex("11 22 33"), "00 00 06 00 01 02 02 00 00"},
        {true, hex("11 22 33 44 55"), "00 00 06 00 01 02 00 00 01"},  // compared whole
        {true, hex("11 22 33 45"), "00 00 06 00 01 02 00 00 01"},
    };
    for (const Case& c : cases) {
        reader->applicationActive = c.active;
        EXPECT_EQ(reader->reset_card(c.input), hex(c.result)) << toHexTrace(c.input);
    }
    // None of the refused rows may have reached the card.
    EXPECT_EQ(reader->resets, 0);
    reader->applicationActive = true;
    EXPECT_EQ(reader->reset_card(kTestActivationID), hex("00 00 00"));
    EXPECT_EQ(reader->resets, 1);
    EXPECT_EQ(reader->initData().m_signatureCounter, 0);
}

TEST_F(OperationTest, FiniLetsReaderExceptionsThrough) {
    reader->fini_signature_application();
    EXPECT_EQ(reader->finis, 1);
}

TEST_F(OperationTest, KeypadConfirmationAsksAgainUntilConfirmedOrRefused) {
    struct Case {
        std::deque<std::uint8_t> keys;
        bool confirmed;
        int asked;
    };
    // 255 confirms; 252, 253 and 254 end the operation; other values such as 7, 0 and 3 ask again.
    // So 7, 0, 255 takes three keypad calls and is confirmed, while 3, 254 takes two and is
    // refused.
    const Case cases[] = {
        {{255}, true, 1},  {{7, 0, 255}, true, 3}, {{3, 254}, false, 2},
        {{252}, false, 1}, {{253}, false, 1},
    };
    for (const Case& c : cases) {
        reader->keyPadValues = c.keys;
        // Clears the calls of the previous row, since the count below covers the whole list.
        reader->calls.clear();
        try {
            reader->confirmOperation("Signatur soll erzeugt werden?");
            // Reached only when confirmOperation returns, so a refused row that returns without
            // throwing fails here.
            EXPECT_TRUE(c.confirmed);
        } catch (const C_ReaderException& e) {
            EXPECT_FALSE(c.confirmed);
            EXPECT_EQ(e.scec, hex("00 01 02 09 00 00"));
            EXPECT_EQ(e.text, "Vorgang abgebrochen.");
        }
        EXPECT_EQ(std::count(reader->calls.begin(), reader->calls.end(), "keypad"), c.asked);
    }
}

// With this reader name the confirmation is asked in a dialog on the screen, not on the keypad.
// The rules tell the scripted peer how to answer.
class Class3Confirmation : public OperationTest {
  protected:
    explicit Class3Confirmation(std::vector<std::string> rules = {})
        : OperationTest("ZORVA LumiVEX Reader III 0", zvtest::DialogEnvironment::Peer::Scripted,
                        std::move(rules)) {}
};

// The rule has to go through the constructor, because the base class takes it there, before the
// test body runs.
class Class3ConfirmedInTheDialog : public Class3Confirmation {
  protected:
    Class3ConfirmedInTheDialog() : Class3Confirmation({"ASK result ok"}) {}
};

TEST_F(Class3ConfirmedInTheDialog, AsksInTheConfirmationDialogWithTwentySeconds) {
    reader->confirmOperation("CSA-PIN soll ge\xC3\xA4ndert werden?");
    EXPECT_TRUE(std::find(reader->calls.begin(), reader->calls.end(), "keypad") ==
                reader->calls.end());
    const auto lines = helperLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" confirm"), std::string::npos);
    EXPECT_NE(
        lines[1].find(" text CSA-PIN soll ge\xC3\xA4ndert werden?%0ABitte best\xC3\xA4tigen."),
        std::string::npos);
    // The time limit is sent in milliseconds: twenty seconds are 20000.
    EXPECT_NE(lines[2].find(" 20000"), std::string::npos) << lines[2];
}

TEST_F(Class3Confirmation, ADialogThatIsNotConfirmedIsAUserAbort) {
    // The scripted helper answers cancel; the trace gets the user-abort line.
    EXPECT_THROW(reader->confirmOperation("Signatur soll erzeugt werden?"), C_ReaderException);
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find("C_SmartcardReader :  Vorgang abgebrochen. - ** userabort"),
              std::string::npos);
}

}  // namespace
}  // namespace zv::bnkseal
