// The demo's GeldKarte step: libpursecard.so reads the purse card in the keypad terminal,
// debits it and finishes, and the transaction log it wrote is shown.
#pragma once

#include <string>

#include "sim_terminal.h"

// True when every call gave 0 and the card's balance fell by the amount.
bool runGeldKarte(SimTerminal& terminal, const std::string& folder);
