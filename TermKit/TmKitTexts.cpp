// The utilities' string table, German (1031) and English (1033).
#include <mutex>

#include "PortEnumeration.h"
#include "TmKit.h"
#include "zv/platform/strings.h"

namespace tmkit {
namespace {

// Holds the utilities' dialog and progress texts by number and hands them out through one lookup.
// Text() first makes sure that the table is registered with the platform's string store, then asks
// LoadText for the entry, so callers need no set-up call. Registration happens once per process,
// however many threads ask first. An entry is the id, the German text and the English text, in
// that order; the umlauts are written as UTF-8 bytes. Some literals break off after such a byte
// because a hex escape takes in the hex digits that follow: without the break, the b of "ber"
// would join \xBC.
constexpr zv::platform::StringEntry kTexts[] = {
    {4000, "Suche nach allen angeschlossenen Lesern...",
     "enumerating all available ports for connected reader..."},
    {4001, "Untersuche Leser...", "detecting reader..."},
    {4002, "Lese Daten...", "reading data..."},
    {4003, "Werte Daten aus...", "parsing data..."},
    {4004, "Fertig", "done"},
    {5005, "Auslesen der Konfigurationsdaten", "reading data for configuration"},
    {5033, "Seriennummer:", "Serial Number:"},
    {5034, "Teil-Name:", "Partial Name:"},
    {5035, "...", "..."},
    {5036, "Leser/Karten Status:", "Reader/Card State:"},
    {5037, "egal", "any"},
    {5038, "mit Karte", "with card"},
    {5039, "Erweiterte Ger\xC3\xA4te Eigenschaften", "Extended Device Name Properties"},
    {5040, "Keinen Leser mit Seriennummer gefunden.", "No reader with a serial number found."},
    {5041, "Port Eigenschaften", "Port Properties"},
    {5042, "Verbindungstyp:", "Connection class:"},
    {5043,
     "Verbindung \xC3\xBC"
     "ber:",
     "Connection via:"},
    {5044, "Lesertyp:", "Reader type:"},
    {5045, "Popup", "Popup"},
    {5046, "Beschreibung:", "Description:"},
    {5047, "Port-Index:", "Port index:"},
    {5048, "&Erzeuge Beschreibung", "&Generate Description"},
    {5049, "Beschreibung automatisch erzeugen", "Always generate Description on exit"},
    {5050, "Port Eigenschaften", "Port Properties"},
    {6001, "PnP-Einstellungen:", "PnP Settings:"},
    {6002, "Spracheinstellungen:", "Language Settings:"},
    {6003, "Protokoll-Konvention:", "Protocoll Convention:"},
    {6004, "Leser konfigurieren", "Configure Reader"},
    {6005, "aktiv", "Active"},
    {6006, "aktiv mit Seriennummer", "Active with serial number"},
    {6007, "nicht aktiv", "Not active"},
    {6008,
     "Setzen Sie entsprechenden Einstellungen und w\xC3\xA4hlen Sie <OK>, um diese zu "
     "\xC3\xBC"
     "bernehmen!",
     "Set or select settings above and press OK to configure!"},
    {6009, "Keine Konfigurationsm\xC3\xB6glichkeit vorhanden!", "nothing to config!"},
    {6010, "Deutsch", "German"},
    {6011, "Englisch", "English"},
    {6012, "ISO 7816-3", "ISO 7816-3"},
    {6013, "EMV 3.1.1", "EMV 3.1.1"},
    {6014, "Aus", "Off"},
    {6015, "An", "On"},
    {6016, "Quittungston", "Buzzer:"},
    {6017, "Interface:", "Interface:"},
    {6018, "HID", "HID"},
    {6019, "CCID", "CCID"},
};

}  // namespace

// Text() runs this on each lookup, so the repeated call has to stay cheap and harmless; after the
// first successful run the flag turns it into a no-op.
void RegisterTexts() {
    static std::once_flag once;
    std::call_once(once, [] { zv::platform::registerStringTable(kTexts); });
}

std::string Text(uint32_t id) {
    // The registration has to come before the lookup, or the first text asked for would be looked
    // up before this table is registered.
    RegisterTexts();
    return LoadText(id);
}

}  // namespace tmkit
