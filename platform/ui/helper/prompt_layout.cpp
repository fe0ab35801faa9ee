/*
 * Works out the prompt window's rectangles in pixels without touching a widget.
 * initialPromptGeometry gives the first layout; arrangePrompt takes a layout by value, fits the
 * large line to its text and returns the changed copy, so the caller must keep the result.
 */
#include "prompt_layout.h"

#include <algorithm>

namespace zvdialog {
namespace {

constexpr int kLinePixels = 20;
constexpr int kMargin = 10;

// Characters, not bytes: the texts are UTF-8.
std::size_t characters(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "ü", two bytes long,
    // counts once.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Box dialogBox(int x, int y, int width, int height) {
    return {horizontalPixels(x), verticalPixels(y), horizontalPixels(width),
            verticalPixels(height)};
}

}  // namespace

// The base units of an 8-point dialog font: 6 x 13 pixels per 4 x 8 dialog units.
int horizontalPixels(int dialogUnits) { return dialogUnits * 6 / 4; }
// Integer division drops the fraction: 7 units give 91 / 8 = 11 pixels.
int verticalPixels(int dialogUnits) { return dialogUnits * 13 / 8; }

PromptGeometry initialPromptGeometry() {
    PromptGeometry g;
    g.text = dialogBox(5, 7, 188, 88);
    g.line = dialogBox(5, 85, 188, 15);
    g.picture = dialogBox(200, 7, 80, 73);
    g.cancel = dialogBox(200, 85, 80, 14);
    g.lineVisible = true;
    g.cancelVisible = false;
    g.clientHeight = verticalPixels(106);
    return g;
}

int largeLineCount(std::string_view text) {
    const int feeds = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    // The limit applies to the whole text: 40 characters without a feed give 1, 41 give 2, and an
    // empty text still gives 1.
    return 1 + feeds + (characters(text) > 40 ? 1 : 0);
}

PromptGeometry arrangePrompt(PromptGeometry g, int value, std::string_view lineText) {
    if (value != 0 && value != 1) return g;
    const int lines = largeLineCount(lineText);
    // In the first layout the cancel button is hidden, so the reference is 129. One line then runs
    // from 109 to 129 for value 0 (client height 139), or from 154 to 174 for value 1 (client
    // height 184).
    const int reference = g.cancelVisible ? g.cancel.bottom() : g.picture.bottom();
    g.line.height = lines * kLinePixels;
    if (value == 0) {
        g.text.height /= 2;
        g.line.y = reference - lines * kLinePixels;
    } else {
        g.line.y = reference + lines * kLinePixels + 5;
    }
    int lowest = 0;
    if (g.lineVisible && g.cancelVisible) {
        lowest = g.cancel.bottom();
    } else if (g.lineVisible) {
        lowest = g.line.bottom();
    } else {
        lowest = std::max(g.text.bottom(), g.picture.bottom());
    }
    g.clientHeight = lowest + kMargin;
    return g;
}

}  // namespace zvdialog
