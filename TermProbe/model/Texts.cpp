/*
 * Holds the program's German and English texts by number and hands them out as strings. The table
 * is registered with the platform's string lookup on first use; text makes sure of that before
 * each lookup, and textWith builds on text, so callers need no setup call and no order of their
 * own. The table is constant and the registration flag is the sole state. A number used by a page
 * must have an entry here, since a missing one shows up as an empty text and not as an error.
 */
#include "Texts.h"

#include <mutex>

#include "zv/platform/strings.h"

namespace zv::termprobe {
namespace {

namespace p = zv::platform;

// German first, then English; null where both read the same.
constexpr p::StringEntry kTexts[] = {
    {103, "Fehler beim Initialisieren der Windows-Sockets.", "Failed to initialise the sockets."},
    // Tab titles and page descriptions.
    {106, "Treiber/Geräte", "Driver/Devices"},
    {107, "Leser", "Reader"},
    {108, "System", nullptr},
    {109, "CTAPI", nullptr},
    {110, "Report", nullptr},
    {111, "Komponenten", "Components"},
    {112, "Problembeschreibung", "Problem description"},
    {1000, "Untersucht das System auf angeschlossenene Chipkartenterminals",
     "Examines the system for attached chip-card terminals"},
    {1001, "&Untersuchen", "&Examine"},
    {1003, "Generiert einen Report aus allen vorangegangenen Testschritten.",
     "Generates a report from all previous test steps."},
    {1004, "&Untersuchen", "&Examine"},
    {1005, "Untersucht das System auf Betriebssysten, Prozessortyp usw.",
     "Examines the system for operating system, processor type etc."},
    {1006, "Windows-Version", "Windows version"},
    {1008,
     "Durchsucht das System nach installierten CTAPIs (ct*.dll).\n(Dieser Schritt kann einige "
     "Minuten dauern...)",
     "Searches the system for installed CTAPIs (ct*.dll).\n(This step may take some "
     "minutes...)"},
    {1009, "&Suchen", "&Search"},
    {1014, "Liste der verfügbaren Laufwerke", "List of available drives"},
    {1017, "&Alle", "&All"},
    {1018, "Keine", "None"},
    {1019, "gefundene CTAPIs", "found CTAPIs"},
    {1021, "&Empfehlung", "&Recommendation"},
    {1023, "&Generieren", "&Generate"},
    {1025, "&Zwischenablage", "&Clipboard"},
    {1026, "keine CTAPI gefunden", "no CTAPI found"},
    {1027, "Gescannte Laufwerke=", "Scanned drives="},
    {1028, "Testschritt <%s> wurde nicht ausgeführt!", "Teststep <%s> not performed!"},
    {1029, "&Mail", nullptr},
    {1030, "ZORVA Systems, Diagnosis", nullptr},
    {1031, "Leser", "Reader"},
    {1032, "Typ", "Type"},
    {1033, "Verbindung", "Connection"},
    // The libraries of this system are shared objects.
    {1034, "DLLs (*.so)|*.so;*.so.*|alle Dateien (*.*)|*.*||",
     "DLLs (*.so)|*.so;*.so.*|all files (*.*)|*.*||"},
    {1035, "Suche nach angeschlossenen Lesern...", "Searching for attached readers..."},
    {1036, "Untersucht das System auf bereits installierte ZORVA Systems Komponenten",
     "Examines the system for installed ZORVA Systems components"},
    {1038, "&Untersuchen", "&Scan"},
    {1040, "kein PnP-Gerät gefunden", "no PnP device found"},
    {1041, "SmartCard- und andere interessante Dienste",
     "SmartCard and other interesting services"},
    {1042, "kein Leser gefunden", "no reader found"},
    {1044, "Startet den Testschritt", "Starts current teststep"},
    {1045, "Wählt alle lokalen Laufwerke aus", "Selects all local drives"},
    {1046, "Wählt alle verfügbaren Laufwerke aus", "Selects all available drives"},
    {1047, "Setzt die Auswahl der Laufwerke zurück", "Clears the selection of drives"},
    {1048, "Sendet den generierten Report an den Support", "Sends the generated report to support"},
    {1049, "Kopiert den Report zur weiteren Verarbeitung in die Zwischenablage",
     "Copies the report to the clipboard for further use"},
    {1050, "Untersucht das System auf vorhandene PnP-Geräte und deren Treiber",
     "Examines the system for present PnP devices and their drivers"},
    {1053, "Bitte beschreiben Sie hier Ihr Problem", "Please describe your problem here"},
    {1054, "&Speichern", "&Save"},
    {1055, "Möchten Sie diesen Test überspringen?", "Do you want to skip the test?"},
    {1056, "&Abbrechen", "&Cancel"},
    {1057, "Ende dieses Dialoges in %ld Sekunden", "End of this dialog in %ld seconds"},
    {1058, "Bitte wechseln Sie nach der Eingabe Ihrer Fehlerbeschreibung  zur Seite <Report>",
     "Please change to the page <Report> after entering your problem description"},
    {1059, "&Automatische Diagnose", "&Automatic diagnosis"},
    {1060, "&Manuelle Diagnose", "&Manual diagnosis"},
    {1061, "&Beenden", "&Exit"},
    {1062, "Term Probe", nullptr},
    {1063,
     "Das System wird automatisch untersucht. Je nach Anzahl angeschlossener Kartenleser, Größe "
     "und Anzahl Ihrer Festplatten etc., können einzelne Schritte etwas länger dauern.",
     "The system is examined automatically. Depending on the number of attached card readers, "
     "the size and number of your hard disks etc., single steps may take somewhat longer."},
    {1064,
     "Sie selbst können einzelnen Diagnose-Schritte durchführen. Sie sollten jedoch jeden "
     "einzelnen Schritt nacheinander durchführen.",
     "You carry out the single diagnosis steps yourself. You should, however, carry out every "
     "step one after the other."},
    {1065, "Beenden Sie dieses Programm ohne Diagnose", "Exit this program without diagnosis"},
    {1066,
     "Dieses Programm untersucht Ihr System nach Geräten, Treibern, Diensten etc. die für das "
     "reibungslose Funktionieren unsrer Karten notwendig sind. Sie können zwischen verschiedenen "
     "Modi wählen",
     "Wellcome. "},
    {1067, "automatische E-Mail Vorbereitung", "automatic e-mail preparation"},
    {1068, "Automatische Diagnose", "automatic diagnosis"},
    {1069, "Ihre E-Mail wurde erfolgreicht versendet.", "Your mail has been sent successfully"},
    // The mail program got the message to show the user; whether it was sent, it does not say.
    {1070, "Der Report wurde Ihrem E-Mail-Programm zum Versenden übergeben.",
     "The report was handed to your mail program for sending."},
    {1071, "Der Report konnte nicht gespeichert werden.", "The report could not be saved."},
};

}  // namespace

// May be called again and from several threads at once: one call registers the table and the
// others wait until that is done. Calling it ahead of text is harmless but not required.
void registerTexts() {
    // The flag is a static local, so it lasts for the whole run and belongs to this function
    // alone.
    static std::once_flag once;
    // The lambda needs no capture, because the module key and the table have static storage. The
    // table also outlives the call, whether the platform copies the entries or refers to them.
    std::call_once(once, [] { p::registerStringTable(kStringModule, kTexts); });
}

// Gives the caller a string of its own, which stays valid whatever happens in the string lookup
// afterwards. The language is not an argument and nothing is cached here, so each call is a fresh
// lookup.
std::string text(std::uint32_t id) {
    // Must come before the lookup; on the first call of the program the table would otherwise be
    // unknown.
    registerTexts();
    // Uses the same module key as the registration; with a different one no number would be found.
    const auto t = p::loadString(kStringModule, id);
    // An unknown number becomes "", so callers can put the result straight into a control or a
    // line without a test. A caller that must notice a missing text has to check for empty itself.
    return t ? std::string(*t) : std::string();
}

// Fills one name into a text: number 1028 with "System" gives "Teststep <System> not performed!"
// in English. Suited to texts with a single "%s"; other placeholders, such as the "%ld" of 1057,
// are left as they stand.
std::string textWith(std::uint32_t id, std::string_view argument) {
    // A private copy, so replacing the placeholder leaves the table's text untouched for the next
    // call.
    std::string t = text(id);
    // A plain search and not a printf call, so percent signs in the argument are copied literally
    // and cannot act as conversions.
    const auto at = t.find("%s");
    // Replaces just the two characters of the first placeholder. A text without one, including the
    // "" of an unknown number, is returned unchanged and the argument is dropped.
    if (at != std::string::npos) t.replace(at, 2, argument);
    return t;
}

}  // namespace zv::termprobe
