/*
 * Checks the INF reader on two levels: InfFile::parse with its section and value lookups, and the
 * SetupAPI-style calls that walk an opened file line by line. Literal texts go in, and the test
 * compares the parsed sections, keys and fields, or the reported line and error where parsing must
 * fail. The SetupAPI part needs a real file, so it writes one under /tmp and hands an INFCONTEXT
 * from one find call to the next. The last part edits a sample file at random and inspects
 * whatever still parses.
 */
#include "zv/driverstore/inf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

using zv::driverstore::InfFile;

TEST(InfReader, ReadsSectionsKeysFieldsAndStrings) {
    const char* text =
        "; a comment\n"
        "[Version]\r\n"
        "Signature = \"$Windows NT$\"  ; trailing comment\n"
        "[models.NTamd64]\n"
        "%Desc% = Install, ROOT\\A, \"quoted, one field\"\n"
        "plain, line\n"
        "Long = first, \\\n"
        "       second\n"
        "Quote = \"say \"\"hi\"\"\"\n"
        "Percent = 100%%\n"
        "[MODELS.ntamd64]\n"
        "Later = more\n"
        "[Strings]\n"
        "Desc = \"A %device%\"\n";
    auto inf = InfFile::parse(text);
    ASSERT_TRUE(inf);
    // Section and key are spelled here in other letter case than in the text, so this passes only
    // while lookups ignore case.
    EXPECT_EQ(inf->value("version", "SIGNATURE"), "$Windows NT$");
    const auto* s = inf->section("Models.NTamd64");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->lines.size(), 6u) << "a repeated section adds to the first";
    EXPECT_EQ(s->lines[0].key, "A %device%") << "strings are not replaced within strings";
    // The comma inside the quotes does not split, so the line gives three fields and not four.
    EXPECT_EQ(s->lines[0].fields,
              (std::vector<std::string>{"Install", "ROOT\\A", "quoted, one field"}));
    // A line without an equals sign has no key, and both of its comma-separated parts become
    // fields.
    EXPECT_FALSE(s->lines[1].key);
    EXPECT_EQ(s->lines[1].fields, (std::vector<std::string>{"plain", "line"}));
    // The backslash at the end of the line joins the next one to it, and the indent of that next
    // line is dropped.
    EXPECT_EQ(s->lines[2].fields, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(inf->value("Models.NTamd64", "Quote"), "say \"hi\"");
    EXPECT_EQ(inf->value("Models.NTamd64", "Percent"), "100%");
    EXPECT_EQ(inf->value("Models.NTamd64", "Later"), "more");
}

TEST(InfReader, SyntaxErrorsNameTheirLine) {
    struct Case {
        const char* text;
        unsigned line;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"key = value\n", 1, ERROR_EXPECTED_SECTION_NAME},
        {"[Version\n", 1, ERROR_BAD_SECTION_NAME_LINE},
        {"[]\n", 1, ERROR_BAD_SECTION_NAME_LINE},
        {"[A]\nx = \"open\n", 2, ERROR_GENERAL_SYNTAX},
        {"[A] junk\n", 1, ERROR_BAD_SECTION_NAME_LINE},
    };
    for (const Case& c : cases) {
        unsigned line = 0;
        std::uint32_t error = 0;
        EXPECT_FALSE(InfFile::parse(c.text, &line, &error)) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // The header is inserted in front of the long line. Without it the text would fail for lacking
    // a section, whatever its length.
    EXPECT_FALSE(
        InfFile::parse(std::string(zv::driverstore::kMaxInfLine + 10, 'x').insert(0, "[A]\n")));
    // The explicit length of 7 carries the zero byte into the string. Built from the bare literal,
    // the string would end after the first newline and hold nothing but the header.
    EXPECT_FALSE(InfFile::parse(std::string("[A]\n\0x\n", 7)));
}

TEST(InfReader, SetupApiFunctionsWalkTheLines) {
    char path[] = "/tmp/zvinf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "[Sec]\nA = 1, 0x10, text\nB = 2\nA = 3\n[Strings]\n";
    unsigned errorLine = 0;
    HINF inf = SetupOpenInfFileA(path, nullptr, INF_STYLE_WIN4, &errorLine);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE_INF);
    INFCONTEXT ctx;
    ASSERT_TRUE(SetupFindFirstLineA(inf, "sec", "a", &ctx));
    EXPECT_EQ(SetupGetFieldCount(&ctx), 3u);
    int v = 0;
    // Field 0 is the key and values count from 1, so field 2 is 0x10 and reads as 16, while field
    // 3 is a word and fails as an integer.
    EXPECT_TRUE(SetupGetIntField(&ctx, 2, &v));
    EXPECT_EQ(v, 16);
    EXPECT_FALSE(SetupGetIntField(&ctx, 3, &v));
    char buf[8];
    DWORD need = 0;
    EXPECT_TRUE(SetupGetStringFieldA(&ctx, 0, buf, sizeof buf, &need));
    EXPECT_STREQ(buf, "A");
    // The value "text" takes five bytes with its terminator, so a size of 4 fails with error 122
    // and need reports 5.
    EXPECT_FALSE(SetupGetStringFieldA(&ctx, 3, buf, 4, &need));
    EXPECT_EQ(SetupGetLastError(), 122u);
    EXPECT_EQ(need, 5u);
    INFCONTEXT next;
    // The search goes on after the line in ctx and skips B, so it lands on the third line, whose
    // value is 3.
    ASSERT_TRUE(SetupFindNextMatchLineA(&ctx, "A", &next));
    EXPECT_TRUE(SetupGetIntField(&next, 1, &v));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(SetupFindNextLine(&next, &next));
    EXPECT_EQ(SetupGetLastError(), ERROR_LINE_NOT_FOUND);
    EXPECT_EQ(SetupGetLineCountA(inf, "Sec"), 3);
    EXPECT_FALSE(SetupFindFirstLineA(inf, "Missing", nullptr, &ctx));
    EXPECT_EQ(SetupGetLastError(), ERROR_SECTION_NOT_FOUND);
    EXPECT_TRUE(SetupGetLineByIndexA(inf, "Sec", 1, &ctx));
    EXPECT_TRUE(SetupGetStringFieldA(&ctx, 0, buf, sizeof buf, nullptr));
    EXPECT_STREQ(buf, "B");
    SetupCloseInfFile(inf);
    unlink(path);
    EXPECT_EQ(SetupOpenInfFileA("/nonexistent/x.inf", nullptr, INF_STYLE_WIN4, nullptr),
              INVALID_HANDLE_VALUE_INF);
}

}  // namespace

namespace {

// Mutated INF text never crashes the reader, and what it reads stays within its limits.
TEST(InfReader, MutatedFilesAreReadOrRefusedSafely) {
    std::ifstream in(ZVKD_INF_FOR_TESTS);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty seed would make the first modulo by text.size() a division by zero.
    ASSERT_FALSE(seed.empty());
    std::mt19937 random(23);
    const char alphabet[] = "[]=,;\"%\\\n\r\t aZ09";
    for (int i = 0; i < 1500; ++i) {
        std::string text = seed;
        // At least one edit is made and at most eight: turn 0 is below any bound of 1 to 8, and
        // turn 8 is below none.
        for (int e = 0; e < 1 + static_cast<int>(random() % 8); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    text.erase(at, random() % 40);
                    break;
                default:
                    text.insert(
                        at, std::string(random() % 5, alphabet[random() % (sizeof alphabet - 1)]));
                    break;
            }
            // Erasing can remove the whole text, and the next edit again takes a position modulo
            // its size.
            if (text.empty()) text = "[";
        }
        if (auto inf = zv::driverstore::InfFile::parse(text)) {
            for (const auto& s : inf->sections()) {
                EXPECT_LE(s.name.size(), 255u);
                for (const auto& l : s.lines) EXPECT_LE(l.fields.size(), 1025u);
            }
        }
    }
}

}  // namespace
