/*
 * Checks the pure arithmetic behind the prompt window, with no window or helper: largeLineCount
 * gives the rows a text needs, and arrangePrompt turns a starting geometry, a layout number and
 * the text into a new geometry. Expected values are derived from the starting geometry, with 20
 * units for each row.
 */
#include "prompt_layout.h"

#include <gtest/gtest.h>

namespace {

using namespace zvdialog;

TEST(PromptLayout, LargeLineCountsFeedsAndLongTexts) {
    const std::string umlauts40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "\xC3\xA4";
        return s;
    }();
    // Each fed line is counted by itself and wraps after 40 characters: "a", "b" and 41 '#' make 1
    // + 1 + 2 = 4.
    const struct {
        std::string text;
        int lines;
    } cases[] = {
        {"", 1},
        {"***", 1},
        {"***\r\nOK", 2},
        {std::string(40, '#'), 1},
        {std::string(41, '#'), 2},
        {"a\nb\n" + std::string(41, '#'), 4},
        {umlauts40, 1},  // characters count, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(largeLineCount(c.text), c.lines) << c.text;
}

TEST(PromptLayout, ArrangesTheLineAgainstButtonOrPicture) {
    const PromptGeometry first = initialPromptGeometry();

    PromptGeometry g = arrangePrompt(first, 0, "***");
    EXPECT_EQ(g.text.height, first.text.height / 2);
    EXPECT_EQ(g.line.bottom(), first.picture.bottom());
    EXPECT_EQ(g.line.height, 20);
    EXPECT_EQ(g.clientHeight, first.picture.bottom() + 10);

    PromptGeometry withCancel = first;
    withCancel.cancelVisible = true;
    g = arrangePrompt(withCancel, 0, "***\r\nOK");
    // Two rows of 20 make the 40, so the line ends level with the button.
    EXPECT_EQ(g.line.y, first.cancel.bottom() - 40);
    EXPECT_EQ(g.clientHeight, first.cancel.bottom() + 10);

    g = arrangePrompt(first, 1, "1. A / 2. B / 3. C and more than forty characters");
    EXPECT_EQ(g.line.y, first.picture.bottom() + 2 * 20 + 5);
    EXPECT_EQ(g.text.height, first.text.height);
    EXPECT_EQ(g.clientHeight, g.line.bottom() + 10);

    PromptGeometry hidden = first;
    hidden.lineVisible = false;
    g = arrangePrompt(hidden, 0, "");
    EXPECT_EQ(g.clientHeight, std::max(g.text.bottom(), first.picture.bottom()) + 10);

    // An unknown layout number leaves the geometry unchanged.
    g = arrangePrompt(first, 7, "ignored");
    EXPECT_EQ(g.clientHeight, first.clientHeight);
    EXPECT_EQ(g.line.y, first.line.y);
}

}  // namespace
