/*
 * Holds the applet's strings in German and English and hands them out by number. One constant
 * table feeds one string object, registerTexts registers that object, and text looks a number up
 * in it. Each row is the number, the German text and the English text, with null as the third
 * where a single text serves both languages. The numbers have gaps, and 5265 stands among the
 * PC/SC texts, so a row's place in the table says nothing about its number.
 */
#include "PanelTexts.h"

#include "zv/platform/module_strings.h"

namespace zv::panel {
namespace {

namespace p = zv::platform;

// German first, then English; null where both read the same. The German texts keep the
// product's own spelling.
constexpr p::StringEntry kTexts[] = {
    // The sheet and the control panel's description.
    {5001, "CHIPTERM PANEL Control Panel", nullptr},
    {5002, "CHIPTERM32 (ZORVA Systems)", nullptr},
    {5003, "Konfiguriert die Einstellugen der CTAPI (32-Bit)", "Settings for CTAPI (32-Bit)"},
    // Connections: scan menu, context menu, controls.
    {5005, "Seriell, USB, PCSC (empfohlen)", "Serial, USB, PCSC (recommended)"},
    {5006, "Serielle Leser", "Serial readers"},
    {5007, "reine USB-Leser (ZORVA Systems spezifisch)",
     "USB-only readers (ZORVA Systems specific)"},
    {5008, "PCSC-Leser", "PCSC readers"},
    {5009, "&Scannen...", "&Scan..."},
    {5010, "&Hinzufügen...", "&Add..."},
    {5011, "&Eigenschaften", "&Properties"},
    {5012, "&Löschen", "&Delete"},
    {5013, "&Alle löschen", "Delete &all"},
    {5014, "Eingetragene Verbindungen", "Configured connections"},
    {5015, "Nicht nach nicht vorhandenen Ports fragen", "Do not ask for ports that do not exist"},
    {5016, "Verbindungen", "Connections"},
    // Logging.
    {5017, "Log-Datei:", "Log file:"},
    {5018, "Log-Level:", "Log level:"},
    {5019, "Log-Datei beim Start löschen", "Clear the log file at start"},
    {5020, "Ö&ffnen", "&Open"},
    {5021, "Leeren", "Clear"},
    {5022, "&Suchen...", "&Browse..."},
    {5023, "Logging", nullptr},
    // PC/SC.
    {5024, "PCSC", nullptr},
    {5025, "Keine ZORVA-specifischen Kommandos", "No ZORVA-specific commands"},
    {5026, "Zustand des SmartCard-Dienstes", "State of the smart-card service"},
    {5027, "Leser-Kanal", "Reader channel"},
    {5028, "An PCSC-Attribute anpassen", "Adapt to the PCSC attributes"},
    {5029, "Transparenter Leser-Kanal (nur für Experten!!!)",
     "Transparent reader channel (experts only!!!)"},
    {5030, "Diese Einstellungen gelten für Leser, die über PCSC angesprochen werden.",
     "These settings apply to readers reached through PCSC."},
    {5031, "SmartCard-Dienst", "Smart-card service"},
    {5032, "Karte nicht aus- und einschalten", "Do not power the card down and up"},
    {5265, "Eingabe und Ausgabe über den Leser", "Input and output through the reader"},
    // USB.
    {5052, "kein gepuffertes Lesen", "no buffered reading"},
    {5053, "kein manuelles Löschen des Puffers", "no manual clearing of the buffer"},
    {5054, "USB", nullptr},
    // Defaults.
    {5055, "Standard Einstellungen", "Default behaviour"},
    {5056, "&Standardwerte", "Set &defaults"},
    {5057, "Port-Namen lesen", "Reading port names"},
    {5058, "Port-Namen speichern", "Storing port names"},
    {5059, "Standard-Port", "Default port"},
    {5060, "Lesen:", "Read:"},
    {5061, "Speichern:", "Store:"},
    {5062, "Port-Klasse:", "Port class:"},
    {5063, "Nur das Standard-Protokoll verwenden", "Use the default protocol only"},
    {5064, "", nullptr},
    {5065, "", nullptr},
    {5066, "Nur Administratoren können Einstellungen ändern",
     "Only administrators can change the settings"},
    {5067, "Benutzer haben eigene Einstellungen", "Users have settings of their own"},
    {5068, "Auch Benutzer können Admins Einstellungen ändern",
     "Users can change the administrators' settings as well"},
    {5069, "Wer darf die Einstellungen ändern?", "Who may change the settings?"},
    {5070, "", nullptr},
    {5072, "Protokoll:", "Protocol:"},
    {5073, "Einstellungen oder Stardard Port", "Settings or default port"},
    {5074, "Enstellungen oder Benutzer Abfrage", "Settings or ask the user"},
    {5075, "Nur Stardard Port", "Default port only"},
    {5076, "Einstellung immer speichern", "Always store the setting"},
    {5077, "Einstellung speichern, wenn OK", "Store the setting when OK"},
    {5078, "Einstellung niemals speichern", "Never store the setting"},
    // Scans, tests, configuration and their messages.
    {5079, "Suche nach allen angeschlossenen Lesern...", "Searching for all attached readers..."},
    {5080, "Suche nach seriellen Lesern...", "Searching for serial readers..."},
    {5081, "Suche nach USB-Lesern...", "Searching for USB readers..."},
    {5082, "Suche nach PCSC-Lesern...", "Searching for PCSC readers..."},
    {5085, "Überprüfen", "Validate"},
    {5086, "&Konfigurieren", "&Configure"},
    {5088, "Möchten Sie diese Datei wirklich löschen:\r\n%s?",
     "Do you really want to clear this file:\r\n%s?"},
    {5089, "Ein Fehler ist aufgetreten", "An error occurred"},
    {5090, "Warnung", "Warning"},
    {5091, "Mit gefundenem Leser verbinden", "Connect with a found reader"},
    {5092, "Möchten Sie wirklich alle Verbindungen löschen?",
     "Do you really want to delete all connections?"},
    {5093, "Möchten Sie die gefundenen Leser eintragen?",
     "Do you want to enter the found readers?"},
    {5094, "Möchten Sie nach der erforderlichen Datei suchen?",
     "Do you want to search for the required file?"},
    {5095, "ACHTUNG: Bestehende Einträge werden ersetzt.", "NOTE: existing entries are replaced."},
    {5096, "Die gewünschte Funktion kann nicht ausgeführt werden.",
     "The requested function cannot be carried out."},
    {5097, "TermKitLib.dll nicht gefunden.", "TermKitLib.dll not found."},
    {5098, "Es wurde kein Leser gefunden.", "No reader was found."},
    {5099, "Kein gültiger Port.", "Not a valid port."},
    {5100, "Überprüfter Leser", "Validated reader"},
    {5101, "Suchen nach Datei", "Search for file"},
    {5102, "Die gewünschte Funktion wird nicht unterstützt",
     "The requested function is not supported"},
    {5103, "Log-Dateien (*.log)", "Log files (*.log)"},
    // Reader types of the port strings, as this module names them.
    {5111, "Q7/Veda Pro", nullptr},
    {5112, "Veda/LumiVEX/DYAD", nullptr},
    {5113, "Transparent", nullptr},
    {5114, "Kein Leser", "No reader"},
    {5115, "Unbekannter Lesertyp", "Unknown reader type"},
    // The smart-card service.
    {5116, "PCSC ist installiert", "PCSC is installed"},
    {5117, "PCSC ist nicht installiert", "PCSC is not installed"},
    {5118, "Der SmartCard-Dienst ist aktiv", "The smart-card service is running"},
    {5119, "Der SmartCard-Dienst ist deaktiviert", "The smart-card service is stopped"},
};

// The one string object, shared by both functions below. A text used as a format must keep the
// same placeholders in both languages: 5088 has one %s in each, and dropping or adding one in a
// single language would break the call that fills it. An ampersand marks the access key of a
// control or menu item, so 5013 has it before "Alle" in German and before "all" in English. Keep
// the number unique when adding a row, because text has nothing but the number to go by.
p::ModuleStrings kStrings(kStringModule, kTexts);

}  // namespace

// Works on an object with static storage. That object may be constructed at start-up, and the
// order of construction between source files is not fixed, so neither this function nor text
// belongs in the initialiser of another file's global. Code that runs after start-up does not have
// this limit.
void registerTexts() { kStrings.registerOnce(); }

// Returns a string by value, so the caller may extend it, as enterFoundQuestion does when it joins
// two texts with blank lines. The language is chosen inside the string object; callers pass only
// the number and do not see which column was taken. A text with a placeholder, such as 5088, comes
// back unfilled, and the caller has to format it.
std::string text(std::uint32_t id) { return kStrings.text(id); }

}  // namespace zv::panel
