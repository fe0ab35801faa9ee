// The demo's signature step: the signature library's reader classes, as its session layer drives
// them, initialise the signature application on the keypad reader and have the card sign a
// hash, confirmed and with the signature PIN typed on the reader; the signature is checked with
// the card's public key, and the signature library's trace is shown.
#pragma once

#include <string>

#include "sim_terminal.h"

// True when the initialisation and both signatures succeeded and verified.
bool runSignature(const SimTerminal& terminal, const std::string& folder);
