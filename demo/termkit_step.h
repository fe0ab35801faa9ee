// The demo's utilities step: libtermkit.so, loaded as the diagnosis program loads it, lists the
// ports of every class and scans them for readers, then examines each reader it found.
#pragma once

#include <string>

// A native-protocol reader behind a simulated USB converter is served on the driver host's
// socket in folder/drvhost for the run. True when every class gave its reader.
bool runTermKit(const std::string& folder);
