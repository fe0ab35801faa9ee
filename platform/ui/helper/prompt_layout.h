// Geometry of the prompt window, kept apart from the widgets so that it is tested without one.
#pragma once

#include <string_view>

namespace zvdialog {

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int bottom() const { return y + height; }
};

struct PromptGeometry {
    Box text;     // the instruction text
    Box line;     // the large text line
    Box picture;  // the reader picture
    Box cancel;   // the cancel button
    bool lineVisible = true;
    bool cancelVisible = false;
    int clientHeight = 0;
};

// Dialog units of the window's template (font 8) in pixels.
int horizontalPixels(int dialogUnits);
int verticalPixels(int dialogUnits);

// The window as it first appears.
PromptGeometry initialPromptGeometry();

// Lines the large line takes: one per line feed more, and one more for a long text.
int largeLineCount(std::string_view text);

// Arranges the large line for its text: 0 below the shortened instruction text, ending at the
// lower edge of the cancel button (or of the picture), 1 below that edge; the window then ends
// 10 pixels below its lowest visible part. Other values change nothing.
PromptGeometry arrangePrompt(PromptGeometry g, int value, std::string_view lineText);

}  // namespace zvdialog
