/*
 * Opens and drives the window that accompanies a waiting card terminal command. PromptForTerminal
 * closes the terminal's previous window, PromptForCommand picks title and instruction by the
 * command's first two bytes, and CreatePromptDialog makes the state record. Later changes arrive
 * as numbered properties or key codes and meet in control and editLine, which change the record
 * and pass the result to the helper. What goes on the large line is limited by UTF-8 characters,
 * not bytes. The functions accept a null window, so callers need not test whether one could be
 * opened.
 */
#include "PromptWindow.h"

#include <mutex>
#include <new>
#include <string_view>

#include "CTBCSData.h"
#include "CTContext.h"
#include "PCSCMisc.h"
#include "zv/platform/strings.h"

namespace {

using zv::platform::StringEntry;

constexpr std::size_t kTextChars = 127;  // texts 1 to 3, the large line, loaded strings

enum : uint32_t {
    IDS_MODIFY_TITLE = 5251,
    IDS_MODIFY_TEXT = 5252,
    IDS_VERIFY_TITLE = 5256,
    IDS_VERIFY_TEXT = 5257,
    IDS_KEY_OK = 5258,
    IDS_KEY_TIMEOUT = 5259,
    IDS_KEY_MARK = 5262,
    IDS_KEY_USER_CANCEL = 5263,
    IDS_DISPLAY_NOTICE = 5264,
    IDS_REMAINING_TIME = 5265,
    IDS_REQUEST_TITLE = 5266,
    IDS_REQUEST_TEXT = 5267,
};

const StringEntry kPromptTexts[] = {
    {IDS_MODIFY_TITLE, "CT-API: Sicheres \xC3\x84ndern der PIN", "CT-API: Secure PIN Modify"},
    {IDS_MODIFY_TEXT,
     "Schritt 1/3: Bitte geben Sie Ihre aktuelle PIN am Chipkartenterminal ein und "
     "best\xC3\xA4tigen Sie mit der Eingabetaste .\nSchritt 2/3: Bitte geben Sie Ihre neue PIN "
     "am Chipkartenterminal ein und best\xC3\xA4tigen Sie mit der Eingabetaste .\nSchritt 3/3: "
     "Bitte geben Sie nochmals Ihre neue PIN am Chipkartenterminal ein und best\xC3\xA4tigen Sie "
     "mit der Eingabetaste .",
     "1. Please enter CURRENT card PIN via your reader's keyboard and confirm input with your "
     "reader's confirmation button.\n2. Please enter NEW card PIN via your reader's keyboard and "
     "confirm input with your reader's confirmation button.\n3. Please repeat NEW card PIN via "
     "your reader's keyboard and confirm input with your reader's confirmation button."},
    {IDS_VERIFY_TITLE, "CT-API: Sichere Eingabe der PIN", "CT-API: Secure PIN Input"},
    {IDS_VERIFY_TEXT,
     "Bitte geben Sie Ihre PIN am Chipkartenterminal ein und best\xC3\xA4tigen Sie mit der "
     "Eingabetaste.",
     "Please enter card PIN via your reader's keyboard and confirm input with your reader's "
     "confirmation button."},
    {IDS_KEY_OK, " -- OK", "\r\nOK"},
    {IDS_KEY_TIMEOUT, " -- Abbruch", "\r\nCancelled"},
    {IDS_KEY_MARK, "#", "*"},
    {IDS_KEY_USER_CANCEL, "-- Benutzerabbruch", "\r\nCancelled By User"},
    {IDS_DISPLAY_NOTICE, "Bitte beachten Sie das Display des Lesers!",
     "Attention should be paid to the card reader display!"},
    {IDS_REMAINING_TIME, "Bitte legen Sie eine Karte ein.\r\n\r\nVerbleibende Zeit: %ld Sekunden",
     "Please insert smart card.\r\n\r\nRemaining time: %ld seconds"},
    {IDS_REQUEST_TITLE, "CT-API: Anfordern der Karte", "CTAPI: Request ICC"},
    {IDS_REQUEST_TEXT, "Bitte legen Sie eine Karte ein.", "Please insert smart card."},
};

// Picture numbers of property 7 and the reader pictures they show.
struct PictureRow {
    int number;
    int picture;
};
// A number without a row, such as 4, leaves the current picture in place.
constexpr PictureRow kPictures[] = {{1, 103}, {2, 105}, {3, 104}, {5, 107}};

// Commands that get a window, with their title and text.
struct PromptCommandRow {
    uint8_t cla;
    uint8_t ins;
    uint32_t title;
    uint32_t text;
};
constexpr PromptCommandRow kPromptCommands[] = {
    {0x20, 0x12, IDS_REQUEST_TITLE, IDS_REQUEST_TEXT},
    {0x20, 0x18, IDS_VERIFY_TITLE, IDS_VERIFY_TEXT},
    {0x20, 0x19, IDS_MODIFY_TITLE, IDS_MODIFY_TEXT},
};

// In UTF-8 the bytes after a character's first have the bit pattern 10xxxxxx, so counting the
// other bytes counts characters.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !isContinuation(c);
    return n;
}

// The first n characters (UTF-8), never cutting one in two.
std::string_view firstChars(std::string_view s, std::size_t n) {
    // The cut falls on the first byte of character n + 1. For the bytes C3 A4 62 and n = 1, A4 is
    // skipped as a continuation, 62 stops the loop at i = 2, and both bytes of the first character
    // are kept. A shorter text comes back whole.
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if (!isContinuation(s[i]) && seen++ == n) break;
    }
    return s.substr(0, i);
}

void appendLimited(std::string& line, std::string_view add) {
    const std::size_t have = characters(line);
    // Without this test the unsigned subtraction below could wrap and lift the limit. With 125
    // characters present, " -- OK" still gets its first two in.
    if (have >= kTextChars) return;
    line += firstChars(add, kTextChars - have);
}

void eraseLastChar(std::string& line) {
    while (!line.empty() && isContinuation(line.back())) line.pop_back();
    // The loop has removed the continuation bytes, so this takes the character's first byte. An
    // empty line stays empty.
    if (!line.empty()) line.pop_back();
}

// Display texts of a command come in the Windows ("ANSI") code page; ours are UTF-8.
std::string fromWindows1252(std::string_view bytes) {
    // Code points for the bytes 0x80 to 0x9F, the only range where Windows-1252 differs from
    // Latin-1. Its five unassigned bytes, such as 0x81, keep their own value.
    static const char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // From 0xA0 on, byte and code point are equal. 0xFC becomes C3 BC, while 0x80 goes through
        // the table to 0x20AC and becomes E2 82 AC. The cast above matters because a signed char
        // would make these bytes negative.
        const char32_t u = b < 0x80 ? b : b < 0xA0 ? kHigh[b - 0x80] : b;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// An id without a text gives an empty string, so the edit that wanted it appends nothing.
std::string loadText(uint32_t id) {
    RegisterPromptTexts();
    const auto text = zv::platform::loadString(id);
    return text ? std::string(firstChars(*text, kTextChars)) : std::string();
}

// Loaded whole: the instruction texts are longer than the large line may be.
std::string loadLongText(uint32_t id) {
    RegisterPromptTexts();
    const auto text = zv::platform::loadString(id);
    return text ? std::string(*text) : std::string();
}

void sendColours(PromptWindow* w) {
    // The large line's colour counts only while the line is shown. Hiding it therefore sends
    // colour off but leaves the lineColoured flag as it was.
    const bool line = w->lineColoured && w->lineShown;
    if (line != w->shownLineColour) {
        w->shownLineColour = line;
        w->window.set("lineColoured", line ? 1L : 0L);
    }
    if (w->textColoured != w->shownTextColour) {
        w->shownTextColour = w->textColoured;
        w->window.set("textColoured", w->textColoured ? 1L : 0L);
    }
}

// The large-line edit of one key code; the helper redraws the line at once.
void editLine(PromptWindow* w, unsigned code, std::string_view text) {
    w->lineColoured = true;
    std::string line(firstChars(w->line, kTextChars));
    // Only the low byte selects the edit, so 0x10D acts like 13 (enter). An unknown code leaves
    // the text alone, yet the line is still coloured and sent again.
    switch (code & 0xFF) {
        case PROMPT_KEY_BACKSPACE:
            eraseLastChar(line);
            break;
        case PROMPT_KEY_ENTER:
            appendLimited(line, loadText(IDS_KEY_OK));
            break;
        case PROMPT_KEY_USER_CANCEL:
            appendLimited(line, loadText(IDS_KEY_USER_CANCEL));
            break;
        case PROMPT_KEY_DIGIT:
            appendLimited(line, loadText(IDS_KEY_MARK));
            break;
        case PROMPT_KEY_TIMEOUT:
            appendLimited(line, loadText(IDS_KEY_TIMEOUT));
            break;
        case PROMPT_KEY_CLEAR:
            line.clear();
            break;
        case PROMPT_KEY_APPEND_TEXT:
            appendLimited(line, text);
            break;
        default:
            break;
    }
    w->line = std::move(line);
    sendColours(w);
    w->window.set("line", w->line);
}

// Properties 6/15, 16 and 17: a stored text, then the value or a space, when the text is set.
void appendStored(PromptWindow* w, const std::string& stored, const char* value) {
    // An unset text drops the value along with it, so no lone value or space reaches the line.
    if (stored.empty()) return;
    std::string add = stored;
    add += value ? value : " ";
    editLine(w, PROMPT_KEY_APPEND_TEXT, add);
}

void control(PromptWindow* w, int property, long number, const char* text) {
    switch (property) {
        case 1:
            w->textColoured = number != 0;
            sendColours(w);
            break;
        case 2:
            w->lineColoured = number != 0;
            w->lineShown = true;
            sendColours(w);
            break;
        case 4:
            if (text) {
                w->lineVisible = true;
                w->window.set("lineVisible", 1L);
                // Has to be set before editLine, whose sendColours would otherwise treat the line
                // as hidden and keep the colour off. The new text is added to what the line held
                // before, since hiding does not clear it.
                w->lineShown = true;
                editLine(w, PROMPT_KEY_APPEND_TEXT, text);
            } else {
                w->lineVisible = false;
                w->window.set("lineVisible", 0L);
                w->lineShown = false;
                sendColours(w);
            }
            break;
        case 5:
        case 12:
            // Texts 1 to 3 are only stored here and reach the window through properties 6 and 15
            // to 18. A null text clears the stored one.
            w->text1 = firstChars(text ? text : "", kTextChars);
            break;
        case 13:
            w->text2 = firstChars(text ? text : "", kTextChars);
            break;
        case 14:
            w->text3 = firstChars(text ? text : "", kTextChars);
            break;
        case 6:
        case 15:
            appendStored(w, w->text1, text);
            break;
        case 16:
            appendStored(w, w->text2, text);
            break;
        case 17:
            appendStored(w, w->text3, text);
            break;
        case 7:
            for (const PictureRow& row : kPictures) {
                if (row.number == number) w->window.set("picture", static_cast<long>(row.picture));
            }
            break;
        case 8:
            w->cancelVisible = number != 0;
            w->window.set("cancelVisible", w->cancelVisible ? 1L : 0L);
            break;
        case 11:
            w->window.set("layout", number);
            break;
        case 18:
            // With the stored texts A, B and C an empty line becomes "1. A / 2. B / 3. C ", the
            // last space coming from the null value. Nothing is cleared first, so a caller who
            // wants only the steps must empty the line beforehand.
            editLine(w, PROMPT_KEY_APPEND_TEXT, "1. ");
            appendStored(w, w->text1, " / 2. ");
            appendStored(w, w->text2, " / 3. ");
            appendStored(w, w->text3, nullptr);
            break;
        default:  // 3, 9, 10 and unknown properties
            break;
    }
    // Runs for unknown properties too, so any property call also picks up a press of the cancel
    // button.
    PumpDialogMessages(w);
}

}  // namespace

void RegisterPromptTexts() {
    static std::once_flag once;
    // Threads that arrive together wait here until the table is registered, so a text lookup after
    // this call finds it in place.
    std::call_once(once, [] { zv::platform::registerStringTable(kPromptTexts); });
}

PromptWindow* CreatePromptDialog(const char* title, const char* text) {
    zv::platform::DialogWindow window =
        zv::platform::DialogWindow::open(zv::platform::kPromptWindow);
    if (!window.isOpen()) return nullptr;
    auto* w = new (std::nothrow) PromptWindow;
    // Running out of memory is treated like having no window: the caller gets null and the command
    // goes on without a prompt.
    if (!w) return nullptr;
    w->window = std::move(window);
    w->window.set("title", title ? title : "");
    w->window.set("text", text ? text : "");
    PumpDialogMessages(w);
    return w;
}

PromptWindow* PromptForCommand(const uint8_t* command, uint16_t length, unsigned style) {
    // Both bytes compared below must exist; a shorter command gets no window.
    if (!command || length < 2) return nullptr;
    const PromptCommandRow* row = nullptr;
    for (const PromptCommandRow& r : kPromptCommands) {
        if (r.cla == command[0] && r.ins == command[1]) row = &r;
    }
    if (!row) return nullptr;
    std::string text = loadLongText(row->text);
    if (style & PROMPT_STYLE_DISPLAY_NOTICE) text += "\r\n\r\n" + loadLongText(IDS_DISPLAY_NOTICE);
    PromptWindow* w = CreatePromptDialog(loadLongText(row->title).c_str(), text.c_str());
    // Without the display-text style the large line stays as CreatePromptDialog left it, and the
    // hide style has no effect.
    if (!w || !(style & PROMPT_STYLE_DISPLAY_TEXTS)) return w;

    char texts[512];
    int count = 0;
    if (CollectDataObjectTexts(command, length, 0x50, texts, sizeof texts, &count) <= 0) {
        count = 0;
    }
    // Only three texts have a place; further ones are not shown.
    const char* next = texts;
    for (int i = 0; i < count && i < 3; ++i) {
        // The buffer holds the texts one after another, each ended by a zero byte, hence the step
        // of size + 1. Index 0 to 2 maps to properties 12 to 14, which fill text1 to text3.
        const std::string_view raw(next);
        PromptDialogControl(w, 12 + i, fromWindows1252(raw).c_str());
        next += raw.size() + 1;
    }
    // Puts only the first text on the large line, followed by a space. The others wait in the
    // record until a later property shows them, as property 18 does for the three steps of a PIN
    // change.
    PromptDialogControl(w, 6, nullptr);
    PromptDialogControl(w, 2, 1);
    if (count == 0 && (style & PROMPT_STYLE_HIDE_EMPTY_LINE)) PromptDialogControl(w, 4, nullptr);
    return w;
}

PromptWindow* UpdatePromptDialog(PromptWindow* window, const char* title, const char* text) {
    if (!window) return nullptr;
    window->window.raise();
    // Null keeps what the window shows, unlike in CreatePromptDialog, where null sends an empty
    // string.
    if (title) window->window.set("title", title);
    if (text) window->window.set("text", text);
    PumpDialogMessages(window);
    return window;
}

void PromptDialogControl(PromptWindow* window, int property, int value) {
    if (window) control(window, property, value, nullptr);
}

void PromptDialogControl(PromptWindow* window, int property, const char* text) {
    if (window) control(window, property, text ? 1 : 0, text);
}

void PromptDialogKey(PromptWindow* window, unsigned code) {
    if (!window) return;
    editLine(window, code, {});
    PumpDialogMessages(window);
}

void PromptDialogAppend(PromptWindow* window, const char* text) {
    if (!window) return;
    editLine(window, PROMPT_KEY_APPEND_TEXT, text ? text : "");
    PumpDialogMessages(window);
}

int PromptDialogCancelled(PromptWindow* window, int query) {
    if (!window || query != kPromptQueryCancelled) return 0;
    // Pumped first, so that a press since the last call already counts in this answer.
    PumpDialogMessages(window);
    return window->cancelled ? 1 : 0;
}

void PumpDialogMessages(PromptWindow* window) {
    if (!window) {
        zv::platform::pumpDialogEvents();
        return;
    }
    // The flag is only raised here, not lowered, so a cancel once seen is still there for a later
    // query.
    if (window->window.cancelled()) window->cancelled = true;
}

void ClosePromptDialog(PromptWindow** window) {
    // The handle is nulled at the end, so a second close through the same reference finds nothing
    // and returns.
    if (!window || !*window) return;
    (*window)->window.close();
    delete *window;
    *window = nullptr;
}

void PromptShowRemainingTime(PromptWindow* window, long seconds) {
    if (!window) return;
    // The number goes in by hand: a text from a table is never used as a format.
    std::string text = loadLongText(IDS_REMAINING_TIME);
    // Only the first placeholder is replaced: 12 gives "Remaining time: 12 seconds". A text
    // without one is shown unchanged.
    if (const auto at = text.find("%ld"); at != std::string::npos) {
        text.replace(at, 3, std::to_string(seconds));
    }
    UpdatePromptDialog(window, nullptr, text.c_str());
}

PromptWindow* PromptForTerminal(CTContext* entry, const uint8_t* command, uint16_t length) {
    if (!entry || !entry->portData) return nullptr;
    // 7 is all three style bits and 6 leaves out the display notice, so only a reader with a
    // keypad gets the hint to watch its display.
    return PromptForTerminal(entry, command, length, entry->portData->hasKeypad ? 7u : 6u);
}

PromptWindow* PromptForTerminal(CTContext* entry, const uint8_t* command, uint16_t length,
                                unsigned style) {
    if (!entry || entry->popup != 1 || !entry->portData) return nullptr;
    const PortData* pd = entry->portData;
    // The terminal has one slot for its window. Storing a new pointer over an open one would lose
    // the old record and leave nobody to close it.
    ClosePromptDialog(&entry->promptWindow);
    PromptWindow* w = PromptForCommand(command, length, style);
    entry->promptWindow = w;
    PromptDialogControl(w, 1, 0);
    if (pd->hasDisplay) {
        // class3Reader wins when both flags are set: number 5 shows picture 107, number 1 picture
        // 103. A reader with neither flag keeps the window's own picture.
        if (entry->class3Reader) {
            PromptDialogControl(w, 7, 5);
        } else if (entry->proReader) {
            PromptDialogControl(w, 7, 1);
        }
    }
    return w;
}
