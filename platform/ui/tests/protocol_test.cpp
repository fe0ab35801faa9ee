/*
 * Takes texts and lines of the dialog protocol through its free functions and through LineBuffer.
 * A text goes out through formatLine and comes back through parseLine, hand-written lines go
 * straight to the parsers, and byte runs are fed to a buffer whose next() gives up a line once its
 * end has arrived. The cases share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "zv/platform/dialog_protocol.h"

namespace {

using namespace zv::platform::dialog;

TEST(DialogProtocol, TextsSurviveTheLineWhateverTheyHold) {
    // The length 16 carries the string past its embedded nul; it is one more than the 15
    // characters written, so the literal's own terminator makes a nul at the end part of the case.
    const std::string cases[] = {
        "",
        "plain words with spaces",
        "Schritt 1/3:\r\n\r\nBitte geben Sie Ihre PIN ein.",
        "100 % sure, %0A stays text",
        std::string("nul \0 and del \x7f", 16),
        "Umlaute äöü ß and a tab\t",
    };
    for (const std::string& text : cases) {
        // A raw line break would end the message early for the reader, so it has to leave
        // formatLine escaped.
        const std::string line = formatLine("SET", {"7", "text"}, text);
        EXPECT_EQ(line.find('\n'), std::string::npos) << text;
        EXPECT_EQ(line.find('\r'), std::string::npos) << text;
        const auto m = parseLine(line);
        ASSERT_TRUE(m) << line;
        EXPECT_EQ(m->verb, "SET");
        EXPECT_EQ(m->words, (std::vector<std::string>{"7", "text"}));
        EXPECT_EQ(m->text, text);
    }
}

TEST(DialogProtocol, MalformedEscapesAndLinesAreRefusedOrKept) {
    EXPECT_EQ(unescapeText("%4"), "%4");
    // The bad escape stays as it is and decoding goes on behind it: %41 is 0x41, the letter A.
    EXPECT_EQ(unescapeText("%zz%41"), "%zzA");
    EXPECT_EQ(unescapeText("50%"), "50%");

    // The double space in the last line leaves the place of the id empty.
    const char* refused[] = {"", "NOPE 1", "OPEN 1", "SET 1", "KEY", "RESULT 3", "OPEN  prompt"};
    for (const char* line : refused) EXPECT_FALSE(parseLine(line)) << line;

    const auto result = parseLine("RESULT 3 ok");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->words[1], "ok");
    EXPECT_EQ(result->text, "");

    EXPECT_EQ(parseNumber("42"), 42u);
    EXPECT_FALSE(parseNumber("-1"));
    EXPECT_FALSE(parseNumber("4x"));
    EXPECT_FALSE(parseNumber(""));
}

TEST(DialogProtocol, FormLinesCarryTheirControlAndAReaderNameCannotAddOne) {
    const auto control = parseLine("CONTROL 4 3001 list 10 30 245 95 a;b");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->words,
              (std::vector<std::string>{"4", "3001", "list", "10", "30", "245", "95"}));
    EXPECT_EQ(control->text, "a;b");
    EXPECT_FALSE(parseLine("CONTROL 4 3001 list 10 30 245"));
    // An entry's text, whatever it holds, stays one entry on one line.
    const std::string name = "Reader\nEVENT 4 1 click\n";
    // Unescaped, the name would put a second, well-formed EVENT line into the stream.
    const std::string line = formatLine("ITEM", {"4", "3001"}, name);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    LineBuffer buffer;
    buffer.feed((line + "\n").data(), line.size() + 1);
    const auto one = buffer.next();
    ASSERT_TRUE(one);
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(parseLine(*one)->text, name);

    const auto event = parseHelperReport("EVENT 4 1055 change 12 34");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->number, 4u);
    EXPECT_EQ(event->control, 1055);
    EXPECT_EQ(event->answer, "change");
    EXPECT_EQ(event->text, "12 34");
    // The last number does not fit in 32 bits.
    for (const char* bad : {"EVENT 4 x click", "EVENT x 1 click", "EVENT 4 1",
                            "EVENT 4 99999999999 click"}) {
        EXPECT_FALSE(parseHelperReport(bad)) << bad;
    }
    EXPECT_FALSE(parseHelperReport("RUN 4")) << "the library's line is no report";
}

TEST(DialogProtocol, LineBufferSplitsStreamsAndDropsOverlongLines) {
    LineBuffer buffer;
    // PONG has no line end yet, so it is held back until the next feed completes it.
    const std::string stream = "PING 1\r\nPONG";
    buffer.feed(stream.data(), stream.size());
    EXPECT_EQ(buffer.next(), "PING 1");
    EXPECT_FALSE(buffer.next());
    buffer.feed(" 2\n", 3);
    EXPECT_EQ(buffer.next(), "PONG 2");

    const std::string overlong(kMaxLine + 10, 'x');
    buffer.feed(overlong.data(), overlong.size());
    // The tail still belongs to the overlong line and is dropped with it up to the line break.
    buffer.feed("tail\nPING 3\n", 12);
    EXPECT_EQ(buffer.next(), "PING 3");
    EXPECT_FALSE(buffer.next());
}

}  // namespace
