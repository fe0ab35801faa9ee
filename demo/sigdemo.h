// The demo's signature step: libbnksealapi.so, loaded as an application loads it, opens the
// keypad reader, starts the signature application of the banking signature card and has the
// card sign two hashes (confirmed, the signature PIN typed on the reader) and hash a document
// itself; each signature is checked with the card's public key and the card's hash against our
// own, and the signature API's trace is shown.
#pragma once

#include <string>

#include "sim_terminal.h"

// True when every call succeeded and every signature and hash checked out.
bool runSignature(const SimTerminal& terminal, const std::string& folder);
