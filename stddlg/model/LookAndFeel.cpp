/*
 * Keeps one table of settings, written by type number through set and read back through get or the
 * typed getters. The constructor fills the captions with German; applyLanguage then overwrites the
 * first six for other languages, so it has to run before a caller sets captions of its own. The
 * notice functions read the host entries: entry 0 is a bit mask that switches the rest, entries 1
 * to 3 are the open, close and close-request messages, and entry 4 is a target handle.
 */
#include "LookAndFeel.h"

#include <algorithm>
#include <cstring>

#include "zv/platform/strings.h"

namespace zv::stddlg {
namespace {

using platform::HWND;

// The order is that of the Caption enum, since the position here becomes the slot index.
constexpr const char* kGerman[kCaptionSlots] = {"OK",         "Abbrechen",   "Ja",     "Nein",
                                                "Ignorieren", "Wiederholen", "Beenden"};
// The captions our Turkish and French callers read (caption 6 stays as it is).
constexpr const char* kTurkish[6] = {"Tamam",        "\xC4\xB0ptal", "Evet",
                                     "Hay\xC4\xB1r", "Dikkate alma", "Tekrar dene"};
// A \x escape runs on through every hex digit after it. Here the next letters, p and t, end it; a
// text going on with a to f would need its literal split.
constexpr const char* kFrench[6] = {"OK",  "Annuler", "Oui",
                                    "Non", "Ignorer", "R\xC3\xA9p\xC3\xA9ter"};
constexpr const char* kEnglish[6] = {"OK", "Cancel", "Yes", "No", "Ignore", "Retry"};

// Takes at most 63 bytes and zeroes the rest, so the slot always ends in a zero and nothing of a
// longer earlier caption remains.
void copyCaption(char (&slot)[kCaptionSlotSize], const char* text) {
    const std::size_t n = platform::utf8FitLength(text, kCaptionSlotSize - 1);
    std::memcpy(slot, text, n);
    std::memset(slot + n, 0, kCaptionSlotSize - n);
}

std::optional<HostNotice> notice(const LookAndFeel& table, HWND parent, std::uint32_t bit,
                                 int messageEntry) {
    if (!(table.host(0) & bit)) return std::nullopt;
    HWND target = parent;
    // Both are needed, the bit and a nonzero entry 4; otherwise the notice goes to the parent.
    // With entry 0 at 0x9 and entry 4 set, the open notice goes to that handle.
    if ((table.host(0) & 0x8) && table.host(4) != 0) {
        target = platform::handleFromValue<HWND>(table.host(4));
    }
    return HostNotice{target, table.host(messageEntry)};
}

}  // namespace

LookAndFeel::LookAndFeel() {
    for (int i = 0; i < kCaptionSlots; ++i) copyCaption(m_captions[i], kGerman[i]);
}

LookAndFeel& LookAndFeel::instance() {
    static LookAndFeel table;
    return table;
}

int LookAndFeel::set(int type, int index, std::intptr_t value) {
    switch (type) {
        case 1:
            m_style = value;
            // Style 2 brings its own colour, coloured buttons and bitmap use. Later calls with
            // types 2, 4 and 6 can change these, but going to another style does not restore the
            // earlier values.
            if (value == 2) {
                m_colour = kSkinStyle2Colour;
                m_colouredButtons = 1;
                m_useBitmap = 1;
            }
            break;
        case 2:
            m_useBitmap = value;
            break;
        case 3:
            m_bitmap = value;
            break;
        case 4:
            m_colouredButtons = value;
            break;
        case 5:
            m_stored = value;
            break;
        case 6:
            m_colour = value;
            break;
        case 7:
            m_string = value;
            break;
        case 8:
            if (index == 0 || index == 1) m_strings[index] = value;
            break;
        case 9:
            if (index >= 0 && index < kHostEntries)
                m_host[index] = static_cast<std::uint32_t>(value);
            break;
        case 10:
            // A null text or an index outside the slots leaves the captions as they are.
            if (value && index >= 0 && index < kCaptionSlots) {
                copyCaption(m_captions[index], reinterpret_cast<const char*>(value));
            }
            break;
        default:
            break;
    }
    return 4;
}

std::intptr_t LookAndFeel::get(int type, int index) const {
    switch (type) {
        case 1:
            return m_style;
        case 2:
            return m_useBitmap;
        case 3:
            return m_bitmap;
        case 4:
            return m_colouredButtons;
        case 5:
            return m_stored;
        case 6:
            return m_colour;
        case 9:
            return index >= 0 && index < kHostEntries ? m_host[index] : 0;
        case 10:
            // The address points into the table itself, so a later set of the same caption changes
            // the text under whoever holds it.
            return index >= 0 && index < kCaptionSlots
                       ? reinterpret_cast<std::intptr_t>(m_captions[index])
                       : 0;
        default:
            return 0;
    }
}

void LookAndFeel::applyLanguage(std::uint16_t primaryLanguage) {
    const char* const* captions = kEnglish;
    // The low ten bits of a Windows language id are the primary language, so a full id works as
    // well: 0x0407 gives 7, German.
    switch (primaryLanguage & 0x3FF) {
        case platform::LANG_GERMAN:
            // Nothing is copied here, so captions set earlier stay.
            return;
        case platform::LANG_TURKISH:
            captions = kTurkish;
            break;
        case platform::LANG_FRENCH:
            captions = kFrench;
            break;
        default:
            break;
    }
    for (int i = 0; i < 6; ++i) set(10, i, reinterpret_cast<std::intptr_t>(captions[i]));
}

platform::HBITMAP LookAndFeel::bitmap() const {
    return platform::handleFromValue<platform::HBITMAP>(static_cast<std::uint32_t>(m_bitmap));
}

std::string LookAndFeel::caption(int index) const {
    if (index < 0 || index >= kCaptionSlots) return {};
    return std::string(m_captions[index], strnlen(m_captions[index], kCaptionSlotSize));
}

std::uint32_t LookAndFeel::host(int index) const {
    return index >= 0 && index < kHostEntries ? m_host[index] : 0;
}

std::optional<HostNotice> openNotice(const LookAndFeel& table, HWND parent) {
    return notice(table, parent, 0x1, 1);
}

std::optional<HostNotice> closeNotice(const LookAndFeel& table, HWND parent) {
    return notice(table, parent, 0x2, 2);
}

bool isCloseRequest(const LookAndFeel& table, std::uint32_t message) {
    // Without the WM_USER bound, an entry 3 left at 0 would match message 0 and end the dialog.
    return (table.host(0) & 0x4) && message >= platform::WM_USER && message == table.host(3);
}

platform::HELPINFO helpRecordFor(const platform::HELPINFO* incoming, HWND dialog, int helpValue) {
    if (incoming && incoming->dwContextId != 0) return *incoming;
    platform::HELPINFO own;
    own.iContextType = platform::HELPINFO_WINDOW;
    own.iCtrlId = 0;
    own.hItemHandle = dialog;
    // The step through 32 bits keeps a negative help value from being sign-extended: -1 becomes
    // 0xFFFFFFFF.
    own.dwContextId = static_cast<std::uintptr_t>(static_cast<std::uint32_t>(helpValue));
    own.MousePos = {0, 0};
    return own;
}

ButtonColours buttonColours(platform::COLORREF face) {
    const auto darker = [](std::uint8_t channel) {
        // The subtraction is done in int, so it can go below 0 and be caught: 0x10 gives 0, 0xC8
        // gives 0xA0. The default face 0xC8D0D4 gets the shadow 0xA0A8AC.
        return static_cast<std::uint8_t>(std::max(0, channel - 0x28));
    };
    const platform::COLORREF shadow =
        platform::rgb(darker(platform::redOf(face)), darker(platform::greenOf(face)),
                      darker(platform::blueOf(face)));
    return {face, 0x000000, 0xFFFFFF, shadow, 0x000000};
}

}  // namespace zv::stddlg
