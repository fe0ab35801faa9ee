// The library's own state and start: what libpursecard.so runs at load and unload, and the one
// lock every export holds.
#pragma once

#include <mutex>

#include "gk_log.h"

namespace gk {

// Load: clears the outputs and sets up the transaction log. When the log cannot be set up the
// library stays loaded but every function answers 1 and leaves the terminal alone.
void Attach(const LogPlace& place);
// Unload: frees the reply buffer (the terminal stays as it is).
void Detach();
bool Usable();

// Held around every export, and by the Java methods from the C call until they have copied
// its outputs, since the next call frees the reply they point into.
std::unique_lock<std::recursive_mutex> CallLock();

}  // namespace gk
