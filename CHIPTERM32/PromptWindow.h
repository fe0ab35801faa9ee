// The prompt window: a small topmost window beside a terminal command that waits for the user
// (insert a card, type the PIN on the reader's keypad). It carries a title, an instruction
// text, a reader picture, one large text line that follows the PIN entry (one mark per key, OK,
// cancelled, the remaining time) and a cancel button that can be shown.
//
// The window itself lives in the dialog helper (zv/platform/dialog.h); the state below is ours
// and decides what the helper shows. Where no window can be made (no display, no helper) the
// functions that make one return none, and every function does nothing for none, so the
// waiting command simply goes on without it.
//
// A prompt window belongs to the thread that made it (the thread of CT_data, under the
// terminal's mutex) and is only touched from there.
#pragma once

#include <cstdint>
#include <string>

#include "zv/platform/dialog.h"

struct CTContext;

// Style bits of PromptForCommand.
enum : unsigned {
    PROMPT_STYLE_DISPLAY_NOTICE = 0x01,   // add the notice to look at the reader's display
    PROMPT_STYLE_DISPLAY_TEXTS = 0x02,    // show the command's display texts on the large line
    PROMPT_STYLE_HIDE_EMPTY_LINE = 0x04,  // hide the large line when there are none
};

// Codes of PromptDialogKey (the large-line edit).
enum : uint8_t {
    PROMPT_KEY_BACKSPACE = 8,      // the last character goes
    PROMPT_KEY_ENTER = 13,         // " -- OK"
    PROMPT_KEY_USER_CANCEL = 27,   // "-- Benutzerabbruch"
    PROMPT_KEY_DIGIT = 43,         // one mark; the digit itself is never shown
    PROMPT_KEY_TIMEOUT = 64,       // " -- Abbruch"
    PROMPT_KEY_CLEAR = 238,        // the line is emptied
    PROMPT_KEY_APPEND_TEXT = 255,  // a text is appended (PromptDialogAppend)
};

// The query of PromptDialogCancelled that asks for the cancel button.
constexpr int kPromptQueryCancelled = 10;

// Window state, one record per window, freed by ClosePromptDialog.
struct PromptWindow {
    zv::platform::DialogWindow window;
    bool lineColoured = false;  // property 2; set by every large-line edit
    bool textColoured = false;  // property 1
    std::string text1;          // properties 12 to 14: at most 127 characters each
    std::string text2;
    std::string text3;
    bool lineShown = false;  // set by properties 2 and 4, cleared by property 4 with no text
    bool cancelled = false;  // the cancel button was pressed

    // What the window shows, as far as its users change it.
    std::string line;  // the large text line, at most 127 characters
    bool lineVisible = true;
    bool cancelVisible = false;
    // What the helper was last told of the colours, so that a repaint is sent on change only.
    bool shownLineColour = false;
    bool shownTextColour = false;
};

// A window for a terminal command by its first two bytes: 20 12 REQUEST ICC, 20 18 PERFORM
// VERIFICATION, 20 19 MODIFY VERIFICATION DATA; none for any other command.
PromptWindow* PromptForCommand(const uint8_t* command, uint16_t length, unsigned style);

// Texts are UTF-8; none leaves one empty.
PromptWindow* CreatePromptDialog(const char* title, const char* text);

// Brings the window to the front and replaces the title and/or the text that are given.
PromptWindow* UpdatePromptDialog(PromptWindow* window, const char* title, const char* text);

// Sets property 1 to 18 (flags, picture numbers, texts). A number where a text is expected is
// none; a text where a number is expected counts as 1 (none as 0).
void PromptDialogControl(PromptWindow* window, int property, int value);
void PromptDialogControl(PromptWindow* window, int property, const char* text);

// Edits the large line by a code (PROMPT_KEY_*); code 255 appends nothing here.
void PromptDialogKey(PromptWindow* window, unsigned code);
void PromptDialogAppend(PromptWindow* window, const char* text);

// The cancelled flag for query 10; 0 for any other query or for none.
int PromptDialogCancelled(PromptWindow* window, int query);

// Closes the window and frees its state; clears the caller's handle. Nothing for no reference.
void ClosePromptDialog(PromptWindow** window);

// Takes what the helper reported for the window (for every window when none): the cancel
// button above all. Never waits.
void PumpDialogMessages(PromptWindow* window);

// The REQUEST ICC wait's line "Please insert smart card. Remaining time: n seconds" as the
// window's text.
void PromptShowRemainingTime(PromptWindow* window, long seconds);

// The prompt window of a terminal, as the command pre-parsing opens it: only when the
// terminal shows prompt windows (its popup field) and has its PC/SC port data. It becomes the
// terminal's prompt window (a window it already had is closed first). The style is 7 on a
// reader with a keypad, else 6, unless one is given.
PromptWindow* PromptForTerminal(CTContext* entry, const uint8_t* command, uint16_t length);
PromptWindow* PromptForTerminal(CTContext* entry, const uint8_t* command, uint16_t length,
                                unsigned style);

// The window's texts in the string tables; done by the functions above on first use.
void RegisterPromptTexts();
