// The demo's Java step: a Java program in a real JVM signs a document's hash on the signature
// card through bnkseal.JBnkSeal (the green key and the signature PIN typed on the reader's
// keypad), checks the signature in Java with the card's public key, and reads the GeldKarte
// purse through pursecard.PursecardNative; its lines are shown as it printed them.
#pragma once

#include <string>

#include "sim_terminal.h"

// True when the program ran through and its signature checked out; also true, with a note, in a
// build whose libraries a JVM cannot load (ThreadSanitizer).
bool runJava(const SimTerminal& terminal, const std::string& folder);
