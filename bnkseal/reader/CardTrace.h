// What the card operations share for their trace lines and user texts.
#pragma once

#include <string>

#include "reader/Bytelist.h"
#include "reader/Results.h"
#include "reader/TraceLog.h"

namespace zv::bnkseal {

inline constexpr const char* kReaderClassText = "C_SmartcardReader";

// One line at the reader and card level under the class text of the card operations.
inline void traceKT(const std::string& text) { getTraceLog().logKT(kReaderClassText, text); }

inline constexpr const char* kTextAborted = "Vorgang abgebrochen.";
inline constexpr const char* kTextSystemError = "Systemfehler!";
inline constexpr const char* kTextRepeat = "Bitte Vorgang wiederholen.";
inline constexpr const char* kTextNoSignatureApplication = "Signatur-Anwendung nicht vorhanden.";
// The reader's own signature application cannot be reached (a serial or converter driver).
inline constexpr const char* kTextNoReaderApplication =
    "Signatur-Anwendung des Kartenlesers nicht erreichbar.";

// Runs one step of an operation; a reader exception from it leaves with the user's text.
template <class Step>
auto withUserText(const char* text, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (C_ReaderException& e) {
        e.text = text;
        throw;
    }
}

// A command the caller built goes to the card as it stands, so it must be one command: a
// header and a body whose length bytes (short or extended) match what follows.
bool isWholeCommand(const C_Bytelist& command);
// UPDATE BINARY as a caller built it: one whole command of the plain or the secure-messaging
// class, addressing the selected file (no short EF id in P1).
bool isUpdateBinary(const C_Bytelist& command);

// SELECT DF_SIG: the signature application by its name.
inline const C_Bytelist kSelectDfSigApdu = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2,
                                            0x76, 0x00, 0x00, 0x66, 0x01};

}  // namespace zv::bnkseal
