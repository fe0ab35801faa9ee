/*
 * Runs the modal dialogs of the utilities and the progress window of the searches. Each dialog
 * pairs a logic object with a form::View: init fills the view, onEvent answers events, and an
 * empty outcome keeps the dialog open while a button id ends it. The port properties open the
 * selector editor, which opens the list of reader serial numbers; each hands its text back to the
 * one before, and the port name reaches the registry only on OK. List boxes go with vectors of
 * values in the same order, so a selected index can be turned into its value. The process-wide
 * state is the parsed selector key table and the cancel flag that the progress updates set.
 */
#include "TmKitDialogs.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "PCSCMisc.h"
#include "PortEnumeration.h"
#include "PortTypes.h"
#include "Settings.h"
#include "TmKit.h"
#include "TraceLog.h"
#include "zv/platform/dialog.h"
#include "zv/platform/pcsc.h"

namespace tmkit {

namespace pc = zv::platform::pcsc;
using form::Kind;

namespace {

// These limits count bytes. The buffer sizes include the terminating zero; the limits named Chars
// do not, so 511 characters just fill a 512 byte buffer.
constexpr std::size_t kPortNameSize = 512;
constexpr std::size_t kConnectionListSize = 2048;
constexpr std::size_t kConnectionChars = 127;
constexpr std::size_t kDescriptionChars = 255;
constexpr std::size_t kSelectorTextChars = 511;
// The PC/SC attribute under which a reader driver reports the serial number of the device, and
// below it the PC/SC state bit for a card in the reader.
constexpr uint32_t kAttrSerialNumber = 0x00010103;
constexpr uint32_t kStatePresent = 0x20;

// Texts that differ only in case compare as equal here, which is why the callers use a stable
// sort: such entries keep the order they were given in.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Fills a sorted list: the texts in the order a sorted list box keeps them, the data beside.
void fillSorted(form::View& v, int id, std::vector<std::pair<std::string, int>> entries,
                std::vector<int>* data) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return lessIgnoringCase(a.first, b.first);
    });
    // Items and data are rebuilt together, so that data[i] belongs to item i. Code that turns a
    // selection into a value relies on this; changing one without the other would pick a wrong
    // value.
    v.clearItems(id);
    data->clear();
    for (auto& [text, value] : entries) {
        v.addItem(id, text);
        data->push_back(value);
    }
}

// Adds an entry to a sorted list at its place; returns its index.
int insertSorted(form::View& v, int id, const std::string& text, int value,
                 std::vector<int>* data) {
    // Rebuilds the whole list instead of inserting in place, so the order comes from the one sort
    // in fillSorted. The data must be as long as the item list on entry. With COM1 and COM3 in the
    // list, adding COM2 gives COM1, COM2, COM3 and returns 1.
    std::vector<std::pair<std::string, int>> entries;
    for (std::size_t i = 0; i < v.items(id).size(); ++i)
        entries.emplace_back(v.items(id)[i], (*data)[i]);
    entries.emplace_back(text, value);
    fillSorted(v, id, entries, data);
    // The new entry's place is known only after the sort, so it is looked up by text and value
    // together; the text alone could also fit an older entry.
    for (std::size_t i = 0; i < data->size(); ++i) {
        if (v.items(id)[i] == text && (*data)[i] == value) return static_cast<int>(i);
    }
    return -1;
}

// Returns field n of a port name as a string. The vector starts zeroed, so the result is an empty
// string if the call writes nothing; size must be at least 1 for that zero to exist.
std::string field(const char* portName, int n, std::size_t size) {
    std::vector<char> buffer(size);
    PortNameGetField(n, portName, buffer.data(), buffer.size());
    return buffer.data();
}

// Shortens to a number of bytes, not of displayed characters; a text within the limit comes back
// unchanged.
std::string cut(std::string text, std::size_t chars) {
    if (text.size() > chars) text.resize(chars);
    return text;
}

// A selector value keeps what a selector can carry inside its quotes.
std::string selectorValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and be dropped. With it, the bytes of UTF-8 letters stay. For example, A"1;2
        // becomes A12.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '"' || c == '\'' || c == ';' || c == '[' || c == ']' ||
            c == '=') {
            continue;
        }
        out += c;
    }
    return out;
}

// The key's spelling comes from the selector key table, so that what the editor writes matches
// what the parser looks for; an id the table lacks gives an empty text.
std::string keyText(int id) {
    const PCSCSelectorKey* k = PCSCFindSelectorKey(nullptr, id);
    return k ? k->key : "";
}

}  // namespace

// ---- Port properties ---------------------------------------------------------------------------

PortPropertiesDialogLogic::PortPropertiesDialogLogic(int portIndex, SelectorEditor editor)
    : m_portIndex(portIndex), m_editor(std::move(editor)) {}

// Labels with an empty text get it in init, through the table that pairs control ids with string
// ids. An id changed here must be changed in that table too: label 1011, for example, is filled
// from string 5042.
form::Layout PortPropertiesDialogLogic::layout() {
    return {"Port Eigenschaften",
            292,
            175,
            {
                {1020, Kind::Label, 10, 10, 70, 10, ""},
                {kPropIndex, Kind::Edit, 85, 8, 50, 12, ""},
                {kPropIndexSpin, Kind::Button, 136, 8, 10, 12, "", true, false},
                {1011, Kind::Label, 10, 28, 70, 10, ""},
                {kPropClass, Kind::Combo, 85, 26, 100, 60, ""},
                {1013, Kind::Label, 10, 46, 70, 10, ""},
                {kPropConnection, Kind::EditCombo, 85, 44, 170, 80, ""},
                {kPropSelector, Kind::Button, 260, 44, 20, 12, "..."},
                {1015, Kind::Label, 10, 64, 70, 10, ""},
                {kPropReaderType, Kind::Combo, 85, 62, 170, 60, ""},
                {kPropPopup, Kind::Check, 85, 80, 100, 10, ""},
                {1018, Kind::Label, 10, 96, 70, 10, ""},
                {kPropDescription, Kind::MultiLineEdit, 85, 94, 195, 36, ""},
                {kPropAlwaysGenerate, Kind::Check, 85, 134, 195, 10, ""},
                {kPropGenerate, Kind::Button, 10, 155, 100, 14, ""},
                {form::kOk, Kind::DefaultButton, 180, 155, 50, 14, "OK"},
                {form::kCancel, Kind::Button, 235, 155, 50, 14, "Abbrechen"},
            }};
}

// Translates the combo's selected line into a port class through m_classData, because the lines
// are sorted by name and their index says nothing about the class. Gives -1 when nothing is
// selected, which the callers take as no choice.
int PortPropertiesDialogLogic::chosenClass(const form::View& v) const {
    const int i = v.selected(kPropClass);
    return i >= 0 && static_cast<std::size_t>(i) < m_classData.size() ? m_classData[i] : -1;
}

// The same translation for the reader type, through m_typeData; -1 again stands for no choice.
int PortPropertiesDialogLogic::chosenType(const form::View& v) const {
    const int i = v.selected(kPropReaderType);
    return i >= 0 && static_cast<std::size_t>(i) < m_typeData.size() ? m_typeData[i] : -1;
}

// Refills the connection list with the ports found for a class. Names are looked up by the stem
// COM or USBVEDA; for the other classes the stem is empty. The data beside a name is its place in
// the enumeration before sorting.
void PortPropertiesDialogLogic::fillConnections(form::View& v, int portClass) {
    const char* stem = portClass == PORT_COM ? "COM" : portClass == PORT_USB ? "USBVEDA" : "";
    std::vector<char> list(kConnectionListSize);
    EnumeratePorts(portClass, stem, list.data(), list.size(), nullptr, 0, kEnumPlainNames);
    std::vector<std::pair<std::string, int>> entries;
    for (std::size_t i = 0; const char* name = PortListEntry(list.data(), list.size(), i); ++i) {
        entries.emplace_back(name, static_cast<int>(i));
    }
    // The edit field's text is saved before the refill and put back after it, so that a change of
    // class does not lose what the user has typed.
    const std::string typed = v.text(kPropConnection);
    fillSorted(v, kPropConnection, entries, &m_connectionData);
    v.setText(kPropConnection, typed);
}

void PortPropertiesDialogLogic::init(form::View& v) {
    RegisterTexts();
    const DialogTextRow texts[] = {{106, 5041},  {1011, 5042}, {1013, 5043}, {1015, 5044},
                                   {1017, 5045}, {1018, 5046}, {1020, 5047}, {1024, 5048},
                                   {1027, 5049}, {106, 5050},  {-1, 0}};
    SetDialogTexts(&v, texts);
    // The low 16 bits name the port, so -1 becomes 65535, which stands for an index still to be
    // chosen: the field starts empty and can be edited. Any other index is shown and locked, so
    // that OK stores to the port the caller asked for.
    const int index = m_portIndex & 0xFFFF;
    if (index == 0xFFFF) {
        v.setText(kPropIndex, "");
        v.setEnabled(kPropIndex, true);
    } else {
        v.setText(kPropIndex, std::to_string(index));
        v.setEnabled(kPropIndex, false);
    }
    fillSorted(v, kPropClass,
               {{PortClassName(PORT_COM), PORT_COM},
                {PortClassName(PORT_USB), PORT_USB},
                {PortClassName(PORT_PCSC), PORT_PCSC},
                {PortClassName(PORT_NONE), PORT_NONE}},
               &m_classData);
    std::vector<std::pair<std::string, int>> types;
    for (int t = 0; t <= 4; ++t) types.emplace_back(ReaderTypeText(t), t);
    fillSorted(v, kPropReaderType, types, &m_typeData);

    char stored[kPortNameSize];
    // The buffer is read only if the registry call returned 1. For 65535 the registry is asked as
    // well, so a name that TmKit_ConfigPortIndex has put there from its caller fills the dialog.
    const bool have = RegistryGetPortName(index, stored, sizeof stored) == 1;
    const std::string cls = have ? field(stored, 0, kPortNameSize) : std::string();
    if (!cls.empty()) {
        v.select(kPropClass, v.findItem(kPropClass, cls));
        // Must come before the device is looked up, since it replaces the list that findItem
        // searches.
        fillConnections(v, PortNameGetClass(stored));
        const std::string device = field(stored, 1, kPortNameSize);
        int at = v.findItem(kPropConnection, device);
        // The stored connection is marked with -1 in place of an enumeration index. If the
        // enumeration did not find it, for instance because the device is unplugged, it is
        // inserted, so that the stored port can still be shown and kept.
        if (at >= 0) {
            m_connectionData[static_cast<std::size_t>(at)] = -1;
        } else {
            at = insertSorted(v, kPropConnection, device, -1, &m_connectionData);
        }
        v.select(kPropConnection, at);
        v.setText(kPropConnection, v.items(kPropConnection)[static_cast<std::size_t>(at)]);
        // The type is matched by its text, as the combo's order is alphabetical and not by number.
        // A text that equals none of the five lines leaves the selection untouched.
        const std::string type = ReaderTypeText(PortNameGetReaderType(stored));
        for (std::size_t i = 0; i < v.items(kPropReaderType).size(); ++i) {
            if (v.items(kPropReaderType)[i] == type) v.select(kPropReaderType, static_cast<int>(i));
        }
        // Field 3 holds the popup choice as a number; an empty or non-numeric field parses to 0
        // and leaves the box unchecked. A port with no stored class starts with it checked
        // instead.
        v.setChecked(kPropPopup, ParseDecimal(field(stored, 3, kPortNameSize).c_str()) != 0);
        v.setText(kPropDescription, field(stored, 4, kPortNameSize));
    } else {
        v.setChecked(kPropPopup, true);
    }
    // Set on each opening, whatever was loaded. Unless the user clears it, OK replaces the
    // description shown with a generated one.
    v.setChecked(kPropAlwaysGenerate, true);
}

// Writes the dialog's values to the registry as one port name. Returns false, with nothing
// written, when the class, type, connection or index is missing or a field is refused; onEvent
// then keeps the dialog open.
bool PortPropertiesDialogLogic::store(form::View& v) {
    const int cls = chosenClass(v);
    const int type = chosenType(v);
    const std::string connection = v.text(kPropConnection);
    const std::string indexText = v.text(kPropIndex);
    if (cls < 0 || type < 0 || connection.empty() || indexText.empty()) return false;
    const int index = ParseDecimal(indexText.c_str());
    std::string description = v.text(kPropDescription);
    // An empty description is generated even with the box unchecked, so the port is not stored
    // without trying to describe it. A text typed by the user survives only if the box is
    // unchecked.
    if (description.empty() || v.checked(kPropAlwaysGenerate)) {
        description =
            cut(PortNameDescription(cls, connection.c_str(), type, nullptr, 0), kDescriptionChars);
    }
    char name[kPortNameSize];
    // The fields are edited into a local copy of the stored name, or of the empty port name if
    // this index has none yet.
    if (RegistryGetPortName(index, name, sizeof name) != 1) {
        std::snprintf(name, sizeof name, "%s", EmptyPortName());
    }
    // A field that a port name cannot carry (a ';' in it) stores nothing.
    const bool set =
        PortNameSetField(0, PortClassName(cls), name, sizeof name) == 1 &&
        PortNameSetField(1, connection.c_str(), name, sizeof name) == 1 &&
        PortNameSetField(4, description.c_str(), name, sizeof name) == 1 &&
        PortNameSetField(3, v.checked(kPropPopup) ? "1" : "0", name, sizeof name) == 1 &&
        PortNameSetField(2, std::to_string(type).c_str(), name, sizeof name) == 1;
    // The chain above stops at the first refused field, possibly with some fields already changed,
    // but only in the local copy. The registry still holds the old name at this point.
    if (!set) return false;
    RegistrySetPortName(index, name);
    return true;
}

// Handles a change of class first, because it is a selection event; what follows deals with
// clicks. An empty outcome keeps the dialog running, and only OK after a successful store, or
// Cancel, ends it.
form::Outcome PortPropertiesDialogLogic::onEvent(form::View& v, const form::Event& e) {
    if (e.kind == form::EventKind::Selection && e.control == kPropClass) {
        const int cls = chosenClass(v);
        if (cls >= 0) fillConnections(v, cls);
        return std::nullopt;
    }
    if (e.kind != form::EventKind::Click) return std::nullopt;
    switch (e.control) {
        case kPropGenerate: {
            const int cls = chosenClass(v);
            const int type = chosenType(v);
            const std::string connection = cut(v.text(kPropConnection), kConnectionChars);
            // With a class, type or connection missing, the button does nothing and the present
            // description stays.
            if (cls >= 0 && type >= 0 && !connection.empty()) {
                v.setText(kPropDescription,
                          cut(PortNameDescription(cls, connection.c_str(), type, nullptr, 0),
                              kDescriptionChars));
            }
            return std::nullopt;
        }
        case kPropSelector: {
            std::string text = cut(v.text(kPropConnection), kSelectorTextChars);
            // The editor works on this copy and changes it only when it is confirmed, so after a
            // cancel the same text is put back, though cut to 511 bytes. Without an editor the
            // button has just that effect.
            if (m_editor) m_editor(text);
            v.setText(kPropConnection, text);
            return std::nullopt;
        }
        case form::kCancel:
            return form::kCancel;
        case form::kOk:
            if (store(v)) return form::kOk;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Returns 1 for OK and 0 otherwise, which TmKit_ConfigPortIndex turns into its result. The
// registry has already been written by the time this returns 1.
int PortPropertiesDialog(void* parent, int portIndex) {
    PortPropertiesDialogLogic logic(
        portIndex, [parent](std::string& text) { SelectorEditorDialog(parent, text); });
    form::View view(PortPropertiesDialogLogic::layout());
    const int result = form::runModal(
        view, [&](form::View& v) { logic.init(v); },
        [&](form::View& v, const form::Event& e) { return logic.onEvent(v, e); });
    return result == form::kOk ? 1 : 0;
}

// ---- Selector editor -------------------------------------------------------------------------

std::string ComposeSelector(const std::string& serial, const std::string& partialName,
                            bool withCard) {
    // Builds the bracketed text that init of the editor can parse again. Serial 123, no name and
    // no card needed give: the SN key, "123", a blank, the RWT key, "ANY", a blank, all within [
    // and ]. Empty parts are left out, but the RWT part is written in each case, so an empty form
    // still gives a selector. No separator is put between key and value; the key text has to bring
    // its own.
    std::string text = "[";
    const std::string sn = selectorValue(cut(serial, kSelectorTextChars));
    const std::string cnt = selectorValue(cut(partialName, kSelectorTextChars));
    if (!sn.empty()) text += keyText(PCSC_KEY_SN) + "\"" + sn + "\" ";
    if (!cnt.empty()) text += keyText(PCSC_KEY_CNT) + "\"" + cnt + "\" ";
    text += keyText(PCSC_KEY_RWT) + (withCard ? "\"FWC\" " : "\"ANY\" ");
    return text + "]";
}

SelectorEditorLogic::SelectorEditorLogic(std::string& text, SerialChooser chooser)
    : m_text(text), m_chooser(std::move(chooser)) {}

form::Layout SelectorEditorLogic::layout() {
    return {"Erweiterte Ger\xC3\xA4te Eigenschaften",
            230,
            110,
            {
                {1054, Kind::Label, 10, 10, 70, 10, ""},
                {kSelSerial, Kind::Edit, 85, 8, 110, 12, ""},
                {kSelSerialList, Kind::Button, 200, 8, 20, 12, ""},
                {1056, Kind::Label, 10, 28, 70, 10, ""},
                {kSelPartialName, Kind::Edit, 85, 26, 135, 12, ""},
                {1059, Kind::Label, 10, 46, 75, 10, ""},
                {kSelAny, Kind::Radio, 85, 46, 60, 10, ""},
                {kSelWithCard, Kind::Radio, 150, 46, 70, 10, ""},
                {form::kOk, Kind::DefaultButton, 115, 90, 50, 14, "OK"},
                {form::kCancel, Kind::Button, 170, 90, 50, 14, "Abbrechen"},
            }};
}

void SelectorEditorLogic::init(form::View& v) {
    RegisterTexts();
    const DialogTextRow texts[] = {{1054, 5033}, {1056, 5034}, {1058, 5035}, {1059, 5036},
                                   {1060, 5037}, {1061, 5038}, {111, 5039},  {-1, 0}};
    SetDialogTexts(&v, texts);
    // The parse leaves its result in the shared key table, so it has to run before the lookups
    // below, and the values are copied into the view at once. A later parse can replace them.
    PCSCParseSelector(PCSCSelectorKeyTable, m_text.c_str());
    const PCSCSelectorKey* sn = PCSCFindSelectorKey(nullptr, PCSC_KEY_SN);
    const PCSCSelectorKey* cnt = PCSCFindSelectorKey(nullptr, PCSC_KEY_CNT);
    const PCSCSelectorKey* rwt = PCSCFindSelectorKey(nullptr, PCSC_KEY_RWT);
    if (sn && sn->present) v.setText(kSelSerial, sn->value);
    if (cnt && cnt->present) v.setText(kSelPartialName, cnt->value);
    // Only the exact value FWC selects the choice with a card. A missing key or a different value
    // shows ANY, so exactly one of the two buttons starts checked.
    const bool withCard = rwt && rwt->present && std::strcmp(rwt->value, "FWC") == 0;
    v.setChecked(kSelWithCard, withCard);
    v.setChecked(kSelAny, !withCard);
}

form::Outcome SelectorEditorLogic::onEvent(form::View& v, const form::Event& e) {
    if (e.kind != form::EventKind::Click) return std::nullopt;
    // The other button gets the opposite of the clicked button's state, which keeps
    // ComposeSelector free to look at just one of them.
    if (e.control == kSelAny || e.control == kSelWithCard) {
        // The two are one choice.
        v.setChecked(e.control == kSelAny ? kSelWithCard : kSelAny, !v.checked(e.control));
        return std::nullopt;
    }
    if (e.control == kSelSerialList) {
        // Nothing chosen in the list leaves the field as it was.
        const std::string serial = m_chooser ? m_chooser() : std::string();
        if (!serial.empty()) v.setText(kSelSerial, serial);
        return std::nullopt;
    }
    if (e.control == form::kCancel) return form::kCancel;
    if (e.control == form::kOk) {
        const std::string text =
            ComposeSelector(v.text(kSelSerial), v.text(kSelPartialName), v.checked(kSelWithCard));
        // A selector that does not fit the connection's buffer is not taken.
        if (text.size() + 1 > kSelectorBufferSize) return std::nullopt;
        // m_text is the caller's own string. It is written here and nowhere else in the dialog, so
        // a cancel leaves the caller's text as it was.
        m_text = text;
        return form::kOk;
    }
    return std::nullopt;
}

// The result of runModal is not needed: the text itself carries the outcome, changed on OK and
// untouched otherwise.
void SelectorEditorDialog(void* parent, std::string& text) {
    SelectorEditorLogic logic(text, [parent] { return ReaderSerialListDialog(parent); });
    form::View view(SelectorEditorLogic::layout());
    form::runModal(
        view, [&](form::View& v) { logic.init(v); },
        [&](form::View& v, const form::Event& e) { return logic.onEvent(v, e); });
}

// ---- Reader list with serial numbers
// ---------------------------------------------------------------

namespace {

// A serial number that a selector can carry as it is; nothing for any other.
std::optional<std::string> usableSerial(const uint8_t* bytes, uint32_t length) {
    // The number ends at the first zero byte or at the reported length, whichever comes first,
    // since a driver may or may not count a terminator.
    std::size_t n = 0;
    while (n < length && bytes[n] != 0) ++n;
    if (n == 0 || n >= kSerialBufferSize) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes), n);
    // A number with characters a selector cannot hold is refused rather than stripped. AB;1 would
    // otherwise be offered as AB1, a serial number that this reader does not have.
    if (selectorValue(s) != s) return std::nullopt;
    return s;
}

}  // namespace

// Asks the attached readers for their serial numbers and returns one line for each that gives a
// usable one, sorted for display. Readers that cannot be connected to, or that have no such
// attribute, are left out without an error.
std::vector<ReaderSerialLine> ReaderSerialLines() {
    std::vector<ReaderSerialLine> lines;
    const pc::EntryPoints& fn = g_PCSCEntryPoints.fn;
    PCSCContextHolder holder{0};
    bool fromLibrary = false;
    const char* list = PCSCListReaders(&holder, &fromLibrary);
    // The list is a sequence of zero-terminated names closed by an empty one, such as R1, zero,
    // R2, zero, zero. The step skips a name and its zero; the empty name ends the loop.
    for (const char* reader = list; *reader; reader += std::strlen(reader) + 1) {
        pc::ReaderState state{};
        ScHandle card = 0;
        // No handle exists after a failed connect, so going on skips the disconnect as well. The
        // call also fills state, which tells below whether a card is inserted.
        if (PCSCConnectReaderDirect(reader, &state, holder.context, &card) != pc::kScardSuccess) {
            continue;
        }
        // The entry points are looked up at run time, so one the library lacks is null and is
        // tested before use.
        if (fn.SCardGetAttrib) {
            uint8_t serial[260] = {};
            uint32_t length = sizeof serial;
            if (fn.SCardGetAttrib(card, kAttrSerialNumber, serial, &length) == pc::kScardSuccess) {
                if (const auto sn =
                        usableSerial(serial, std::min<uint32_t>(length, sizeof serial))) {
                    // A very long reader name is cut here and may take the serial number at the
                    // end with it. That affects the display only, since the number is stored
                    // beside the text.
                    char text[600];
                    std::snprintf(text, sizeof text, "%s (%s)- SN=\"%s\"", reader,
                                  (state.eventState & kStatePresent) ? "ICC" : "no ICC",
                                  sn->c_str());
                    lines.push_back({text, *sn});
                }
            }
        }
        // Runs for each connected reader, also when no serial number was read, so that no
        // connection stays open. The card is left in the state it was in.
        if (fn.SCardDisconnect) fn.SCardDisconnect(card, pc::kLeaveCard);
    }
    // The names may be freed only after the loop, which points into them, and only if the library
    // allocated them. The memory belongs to the context, so it goes back before the context is
    // released.
    if (fromLibrary && fn.SCardFreeMemory && holder.context)
        fn.SCardFreeMemory(holder.context, list);
    if (fn.SCardReleaseContext && holder.context) fn.SCardReleaseContext(holder.context);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return lessIgnoringCase(a.text, b.text); });
    return lines;
}

ReaderSerialListLogic::ReaderSerialListLogic(std::vector<ReaderSerialLine> lines,
                                             std::string& serial)
    : m_lines(std::move(lines)), m_serial(serial) {}

void ReaderSerialListLogic::init(form::View& v) {
    RegisterTexts();
    const DialogTextRow texts[] = {{3000, 5051}, {-1, 0}};
    SetDialogTexts(&v, texts);
    // The lines are added in the order of m_lines, because onEvent uses the selected index
    // directly as an index into that vector.
    for (const ReaderSerialLine& l : m_lines) v.addItem(kSelectList, l.text);
    if (m_lines.empty()) v.setText(kSelectMessage, Text(5040));
    v.setExtent(kSelectList, 500);
}

form::Outcome ReaderSerialListLogic::onEvent(form::View& v, const form::Event& e) {
    const bool ok = (e.kind == form::EventKind::Click && e.control == form::kOk) ||
                    (e.kind == form::EventKind::DoubleClick && e.control == kSelectList);
    if (ok) {
        // The serial number is the one read from the reader, never parsed out of the line,
        // whose reader name could carry a key of its own.
        const int line = v.selected(kSelectList);
        if (line >= 0 && static_cast<std::size_t>(line) < m_lines.size()) {
            m_serial = m_lines[static_cast<std::size_t>(line)].serial;
        }
        // OK with no line selected still closes the dialog. The serial number then stays empty,
        // which the selector editor treats as nothing chosen.
        return form::kOk;
    }
    if (e.kind == form::EventKind::Click && e.control == form::kCancel) return form::kCancel;
    return std::nullopt;
}

// The readers are queried before the window appears, so the list is a snapshot of that moment. An
// empty result means cancelled or nothing selected.
std::string ReaderSerialListDialog(void*) {
    std::string serial;
    ReaderSerialListLogic logic(ReaderSerialLines(), serial);
    form::View view(SelectDialogLayout());
    form::runModal(
        view, [&](form::View& v) { logic.init(v); },
        [&](form::View& v, const form::Event& e) { return logic.onEvent(v, e); });
    return serial;
}

// ---- Configure reader --------------------------------------------------------------------------

namespace {

// Ties one reader setting to its controls and texts: the tag used in the reader's answers and
// commands, the ids of combo and label, and the values it may take with their string ids.
struct SettingRow {
    uint8_t tag;
    int combo;
    int label;
    uint32_t labelText;
    struct Value {
        uint8_t value;
        uint32_t text;
    };
    Value values[3];
    // How many of the three places are in use. The unused ones are zero, so the loops must stop
    // here: in the row for CB, which knows 3 and 11, a value of 0 would otherwise match the empty
    // third place.
    int count;
};

// In the order OK sends them.
constexpr SettingRow kSettings[] = {
    {0xC2, 3005, 3006, 6001, {{0, 6007}, {1, 6005}, {2, 6006}}, 3},
    {0xC1, 3007, 3008, 6002, {{0, 6010}, {1, 6011}}, 2},
    {0xC3, 3009, 3010, 6003, {{0, 6012}, {1, 6013}}, 2},
    {0xC4, 3013, 3012, 6016, {{0, 6014}, {1, 6015}}, 2},
    {0xCB, 3014, 3015, 6017, {{3, 6018}, {11, 6019}}, 2},
};

// The result points into kSettings itself, which lets init compute the row's number by subtracting
// the array's start. Null for a tag that has no row.
const SettingRow* settingOf(uint8_t tag) {
    for (const SettingRow& r : kSettings) {
        if (r.tag == tag) return &r;
    }
    return nullptr;
}

// The entries {tag, n, n values} of a settings answer; an entry whose values run past the data
// ends the walk.
template <class F>
int walkSettings(const std::vector<uint8_t>& data, F each) {
    // With the data C1 01 00 C2 02 00 01, the first entry is C1 with one value and the walk moves
    // on by 3; the second is C2 with two values and moves on by 4, to the end. The result is 2.
    // Entries with tags unknown to the table count too.
    int entries = 0;
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const uint8_t tag = data[at];
        const std::size_t n = data[at + 1];
        if (at + 2 + n > data.size()) break;
        each(tag, &data[at + 2], n);
        ++entries;
        at += 2 + n;
    }
    return entries;
}

}  // namespace

// Besides giving the display text, this acts as a filter: an unknown tag or value gives an empty
// text, and init leaves such values out of the lists.
std::string ConfigValueText(uint8_t tag, uint8_t value) {
    const SettingRow* r = settingOf(tag);
    if (!r) return "";
    for (int i = 0; i < r->count; ++i) {
        if (r->values[i].value == value) return Text(r->values[i].text);
    }
    return "";
}

ConfigureReaderLogic::ConfigureReaderLogic(const ConfigureDialogData& data, Send send)
    : m_data(data), m_send(std::move(send)), m_values(std::size(kSettings)) {}

form::Layout ConfigureReaderLogic::layout() {
    form::Layout l{"Leser konfigurieren", 272, 181, {}};
    l.controls.push_back({kCfgInfo, Kind::Label, 10, 5, 252, 40, ""});
    // Rows are 18 units apart, so the five settings start at 50, 68, 86, 104 and 122 and end by
    // 140, just above the status line at 142. One more row needs that line and the buttons moved
    // down. The controls start hidden; init shows those the reader reports.
    int y = 50;
    for (const SettingRow& r : kSettings) {
        l.controls.push_back({r.label, Kind::Label, 10, y + 2, 90, 10, "", false});
        l.controls.push_back({r.combo, Kind::Combo, 105, y, 155, 60, "", false});
        y += 18;
    }
    l.controls.push_back({kCfgStatus, Kind::Label, 10, 142, 252, 16, ""});
    l.controls.push_back({form::kOk, Kind::DefaultButton, 157, 161, 50, 14, "OK"});
    l.controls.push_back({form::kCancel, Kind::Button, 212, 161, 50, 14, "Abbrechen"});
    return l;
}

void ConfigureReaderLogic::init(form::View& v) {
    RegisterTexts();
    const DialogTextRow texts[] = {{107, 6004},  {3006, 6001}, {3008, 6002}, {3010, 6003},
                                   {3012, 6016}, {3015, 6017}, {3003, 6000}, {-1, 0}};
    SetDialogTexts(&v, texts);
    std::string info = "Terminal:\t" + m_data.name + "\r\nSWVersion:\t" + m_data.version;
    if (m_data.hasInfo) info += "\r\nInfo:\t" + m_data.info;
    v.setText(kCfgInfo, info);
    // Without a known reader type the settings stay hidden and OK is disabled, which onEvent
    // checks again before it sends.
    if (m_data.readerType == -1) {
        v.setText(kCfgStatus, Text(6009));
        v.setEnabled(form::kOk, false);
        return;
    }
    // Fills the combos from the values the reader allows. This has to happen before the current
    // settings are walked, since selecting one searches the items added here.
    const int entries =
        walkSettings(m_data.possible, [&](uint8_t tag, const uint8_t* values, std::size_t n) {
            const SettingRow* r = settingOf(tag);
            if (!r) return;
            auto& data = m_values[static_cast<std::size_t>(r - kSettings)];
            for (std::size_t i = 0; i < n; ++i) {
                const std::string text = ConfigValueText(tag, values[i]);
                if (text.empty()) continue;
                v.addItem(r->combo, text);
                // Pushed together with the item, so that entry k of this vector is the value
                // behind line k of the combo. Values without a text are missing from both, which
                // keeps the two in step.
                data.push_back(values[i]);
            }
        });
    // Only the settings that occur in the reader's current answer become visible, with the present
    // value selected if it is among the allowed ones.
    walkSettings(m_data.current, [&](uint8_t tag, const uint8_t* values, std::size_t n) {
        const SettingRow* r = settingOf(tag);
        if (!r) return;
        v.setVisible(r->combo, true);
        v.setVisible(r->label, true);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string text = ConfigValueText(tag, values[i]);
            for (std::size_t k = 0; k < v.items(r->combo).size(); ++k) {
                if (!text.empty() && v.items(r->combo)[k] == text) {
                    v.select(r->combo, static_cast<int>(k));
                }
            }
        }
    });
    v.setText(kCfgStatus, Text(6008));
    if (entries == 0) v.setEnabled(form::kOk, false);
}

form::Outcome ConfigureReaderLogic::onEvent(form::View& v, const form::Event& e) {
    if (e.kind != form::EventKind::Click) return std::nullopt;
    if (e.control == form::kCancel) return form::kCancel;
    if (e.control != form::kOk || !v.enabled(form::kOk)) return std::nullopt;
    // Checked for the whole form before the first command goes out, so that an incomplete form
    // does not leave the reader with half of its settings changed.
    for (const SettingRow& r : kSettings) {
        if (v.visible(r.combo) && v.selected(r.combo) < 0) return std::nullopt;
    }
    ProgressWindow* progress = ProgressWindowOpen(nullptr);
    int place = 0;
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
        ++place;
        const SettingRow& r = kSettings[i];
        const int chosen = v.selected(r.combo);
        // Passes over settings with no selection, such as those the reader did not report. The
        // bound also protects the lookup in m_values that follows.
        if (chosen < 0 || static_cast<std::size_t>(chosen) >= m_values[i].size()) continue;
        if (m_send) {
            // The 03 is the length of what follows: one entry in the same form as walkSettings
            // reads, with tag, count 1 and value. For tag C1 with allowed values 0 and 1, choosing
            // the second line sends 80 60 00 00 03 C1 01 01.
            m_send({0x80, 0x60, 0x00, 0x00, 0x03, r.tag, 0x01,
                    m_values[i][static_cast<std::size_t>(chosen)]});
        }
        ProgressSetPos(progress, 100 * place / 3);
    }
    ProgressWindowClose(progress);
    return form::kOk;
}

void ConfigureReaderDialog(const ConfigureDialogData& data) {
    ConfigureReaderLogic logic(data, [&data](const std::vector<uint8_t>& command) {
        // CT_data takes a pointer to non-const bytes, hence the copy. The addresses and the length
        // are set anew for each command because the call takes them by pointer and may change
        // them: length goes in as the size of the answer buffer and comes back as the size of the
        // answer.
        std::vector<uint8_t> c = command;
        uint8_t dad = 1;
        uint8_t sad = 2;
        uint8_t answer[128];
        unsigned short length = sizeof answer;
        CT_data(data.terminal, &dad, &sad, static_cast<unsigned short>(c.size()), c.data(), &length,
                answer);
    });
    form::View view(ConfigureReaderLogic::layout());
    form::runModal(
        view, [&](form::View& v) { logic.init(v); },
        [&](form::View& v, const form::Event& e) { return logic.onEvent(v, e); });
}

// ---- Progress window
// -----------------------------------------------------------------------------

struct ProgressWindow {
    zv::platform::DialogWindow window;
    // The last position reported; -1 lies outside the range 0 to 100, so the first report is
    // traced even when it is 0.
    int position = -1;
};

namespace {

// Belongs to the process, not to a window: it outlasts the window that set it, and opening a new
// one does not reset it. A search that watches it needs ProgressClearCancel before it starts.
std::atomic<bool> g_cancelled{false};

// Carries a click on the window's cancel button over into the process-wide flag. It can only set
// the flag, so a cancel is not lost when a later update finds no new click.
void pump(ProgressWindow* w) {
    if (!w) return;
    if (w->window.cancelled()) g_cancelled.store(true);
}

// Without a window the progress goes to the trace.
bool headless(ProgressWindow* w) { return w && !w->window.isOpen(); }

}  // namespace

// Returns an object even when no window could be opened; the updates then see that it is not open
// and write to the trace. The caller owns it and must give it to ProgressWindowClose.
ProgressWindow* ProgressWindowOpen(void*) {
    auto* w = new ProgressWindow;
    w->window = zv::platform::DialogWindow::open(zv::platform::kProgressWindow);
    w->window.set("title", "");
    return w;
}

void ProgressSetTitle(ProgressWindow* w, const std::string& text) {
    if (!w) return;
    if (headless(w)) {
        LogPrint(TraceLevelNone, "TmKit", "\r\n//(progress): %s\r\n", text.c_str());
        return;
    }
    w->window.set("title", text);
    pump(w);
}

void ProgressSetText(ProgressWindow* w, const std::string& text) {
    if (!w) return;
    if (headless(w)) {
        LogPrint(TraceLevelNone, "TmKit", "\r\n//(progress): %s\r\n", text.c_str());
        return;
    }
    w->window.set("device", text);
    pump(w);
}

void ProgressSetPos(ProgressWindow* w, int position) {
    if (!w) return;
    position = std::clamp(position, 0, 100);
    if (headless(w)) {
        // A loop may report the same position many times, so the trace gets a line only on a
        // change: 33, 33, 66 writes two lines.
        if (position != w->position) {
            LogPrint(TraceLevelNone, "TmKit", "\r\n//(progress): %d %%\r\n", position);
        }
        w->position = position;
        return;
    }
    w->position = position;
    w->window.set("pos", static_cast<long>(position));
    pump(w);
}

// Does nothing without an open window, as there is no button then that could be pressed.
void ProgressShowCancel(ProgressWindow* w) {
    if (!w || headless(w)) return;
    w->window.set("cancelVisible", 1L);
    pump(w);
}

void ProgressWindowClose(ProgressWindow* w) {
    if (!w) return;
    // One last look at the cancel button, so that a click since the previous update still counts
    // after the window is gone.
    pump(w);
    delete w;
}

bool ProgressCancelled() { return g_cancelled.load(); }
void ProgressClearCancel() { g_cancelled.store(false); }

}  // namespace tmkit
