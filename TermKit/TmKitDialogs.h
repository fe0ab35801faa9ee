// The utilities' modal dialogs: the port properties of one port index, the selector editor of a
// PC/SC port, the list of PC/SC readers with their serial numbers, and the configuration of a
// reader's own settings. Each is its logic on a form::View (tested without a window) and a run
// function that shows it in the dialog helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zv/platform/form.h"

namespace tmkit {

namespace form = zv::platform::form;

// ---- Port properties (template 106) ------------------------------------------------------------

enum PortPropertiesControl : int {
    kPropIndex = 1023,
    kPropIndexSpin = 1022,
    kPropClass = 1012,
    kPropConnection = 1014,
    kPropSelector = 1063,
    kPropReaderType = 1016,
    kPropPopup = 1017,
    kPropDescription = 1019,
    kPropAlwaysGenerate = 1027,
    kPropGenerate = 1024,
};

class PortPropertiesDialogLogic {
  public:
    // What "..." runs on the connection text: the selector editor.
    using SelectorEditor = std::function<void(std::string& text)>;
    PortPropertiesDialogLogic(int portIndex, SelectorEditor editor);

    static form::Layout layout();
    void init(form::View& v);
    form::Outcome onEvent(form::View& v, const form::Event& e);
    // Stores the edited port name; false (nothing stored) when a class, a connection, a reader
    // type or the port index is missing, or a field cannot be put into a port name.
    bool store(form::View& v);

  private:
    void fillConnections(form::View& v, int portClass);
    int chosenClass(const form::View& v) const;
    int chosenType(const form::View& v) const;

    int m_portIndex;
    SelectorEditor m_editor;
    std::vector<int> m_classData;  // item data of the entries, in their order
    std::vector<int> m_typeData;
    std::vector<int> m_connectionData;
};

// 1 when left with OK, 0 otherwise.
int PortPropertiesDialog(void* parent, int portIndex);

// ---- Selector editor (template 111) ---------------------------------------------------------

enum SelectorControl : int {
    kSelSerial = 1055,
    kSelSerialList = 1058,
    kSelPartialName = 1057,
    kSelAny = 1060,
    kSelWithCard = 1061,
};
inline constexpr std::size_t kSelectorBufferSize = 512;

// "[SN="<serial>" CNT="<name>" RWT="ANY"|"FWC" ]": the keys with a value, each quoted and
// followed by a blank. A value loses the characters a selector cannot carry inside a value
// (quotes, ';', brackets, '=' and control characters), so that it can never end itself or start
// another key.
std::string ComposeSelector(const std::string& serial, const std::string& partialName,
                            bool withCard);

class SelectorEditorLogic {
  public:
    // What "..." runs: the reader list, which gives a serial number or nothing.
    using SerialChooser = std::function<std::string()>;
    SelectorEditorLogic(std::string& text, SerialChooser chooser);

    static form::Layout layout();
    void init(form::View& v);
    form::Outcome onEvent(form::View& v, const form::Event& e);

  private:
    std::string& m_text;
    SerialChooser m_chooser;
};

void SelectorEditorDialog(void* parent, std::string& text);

// ---- Reader list with serial numbers (template 3000)
// ----------------------------------------------

inline constexpr std::size_t kSerialBufferSize = 128;

struct ReaderSerialLine {
    std::string text;    // what the list shows
    std::string serial;  // what OK hands back
};

// The lines of the PC/SC readers that connect directly and whose serial number can be read and
// can stand in a selector (at most 127 characters, no character that ends a value), sorted by
// their text; from the PC/SC entry points loaded earlier in the process.
std::vector<ReaderSerialLine> ReaderSerialLines();

class ReaderSerialListLogic {
  public:
    ReaderSerialListLogic(std::vector<ReaderSerialLine> lines, std::string& serial);
    void init(form::View& v);
    form::Outcome onEvent(form::View& v, const form::Event& e);

  private:
    std::vector<ReaderSerialLine> m_lines;
    std::string& m_serial;
};

// The chosen serial number, empty when none was chosen.
std::string ReaderSerialListDialog(void* parent);

// ---- Configure reader (template 107) --------------------------------------------------------

struct ConfigureDialogData {
    uint16_t terminal = 1;
    void* parent = nullptr;
    std::string name;
    std::string version;
    int32_t readerType = -1;
    std::vector<uint8_t> possible;
    std::vector<uint8_t> current;
    std::string info;
    bool hasInfo = true;
};

enum ConfigureControl : int { kCfgInfo = 3003, kCfgStatus = 3011 };

// The text of a value of a reader setting tag (C1 language, C2 plug and play, C3 protocol
// convention, C4 buzzer, CB interface); empty for any other tag or value.
std::string ConfigValueText(uint8_t tag, uint8_t value);

class ConfigureReaderLogic {
  public:
    // Sends one command to the reader, as CT_data to the terminal.
    using Send = std::function<void(const std::vector<uint8_t>& command)>;
    ConfigureReaderLogic(const ConfigureDialogData& data, Send send);

    static form::Layout layout();
    void init(form::View& v);
    form::Outcome onEvent(form::View& v, const form::Event& e);

  private:
    const ConfigureDialogData& m_data;
    Send m_send;
    std::vector<std::vector<uint8_t>> m_values;  // per combo of the tag table, its item values
};

void ConfigureReaderDialog(const ConfigureDialogData& data);

}  // namespace tmkit
