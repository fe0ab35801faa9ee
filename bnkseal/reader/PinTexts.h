// The user's texts that the PIN changes and resets share.
#pragma once

namespace zv::bnkseal {

// For the reader's own display.
inline constexpr const char* kSignaturePinDisplay = "Signatur-PIN\neingeben: ";
// Shared by verify_csa_password and the CSA password reset, so a change here shows in both
// dialogues.
inline constexpr const char* kCsaPinDisplay = "CSA-PIN\neingeben: ";

// Starts with a space because resetSecret appends it to the new-PIN prompt on class-3 readers;
// without it the two sentences would run together.
inline constexpr const char* kWatchTheDisplay =
    " Bitte beachten Sie die Anzeige am Chipkartenleser.";
// The literal is cut after the UTF-8 escapes on purpose. A hex escape swallows every hex digit
// that follows, so "\xBC" directly before "ber" would be read as \xBCbe and no longer fit a char.
inline constexpr const char* kNewCsa =
    "Bitte geben Sie jetzt Ihre pers\xC3\xB6nliche CSA-PIN \xC3\xBC"
    "ber die Tastatur Ihres Kartenleser ein und dr\xC3\xBC"
    "cken anschlie\xC3\x9F"
    "end die Best\xC3\xA4tigungstaste.";
inline constexpr const char* kNewSignature =
    "Bitte geben Sie jetzt Ihre pers\xC3\xB6nliche Signatur-PIN \xC3\xBC"
    "ber die Tastatur Ihres Kartenleser ein und dr\xC3\xBC"
    "cken anschlie\xC3\x9F"
    "end die Best\xC3\xA4tigungstaste.";
inline constexpr const char* kRepeatCsa =
    "Bitte wiederholen Sie die Eingabe Ihrer pers\xC3\xB6nlichen CSA-PIN und dr\xC3\xBC"
    "cken anschlie\xC3\x9F"
    "end die Best\xC3\xA4tigungstaste Ihres Kartenlesers.";
inline constexpr const char* kRepeatSignature =
    "Bitte wiederholen Sie die Eingabe Ihrer pers\xC3\xB6nlichen Signatur-PIN und dr\xC3\xBC"
    "cken anschlie\xC3\x9F"
    "end die Best\xC3\xA4tigungstaste Ihres Kartenlesers.";

}  // namespace zv::bnkseal
