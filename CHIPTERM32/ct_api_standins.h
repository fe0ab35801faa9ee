// Hooks into the stand-ins of ct_api_services.cpp, for tests. Each group goes away with its
// stand-in once the real module is part of the build.
#pragma once

#include <cstdint>
#include <string>

#include "Port.h"
#include "ct_api.h"
#include "ct_api_services.h"

namespace ctsvc::standin {

// Settings: an in-process store of the options and port names.
void ClearSettings();
void SetOption(int index, uint32_t value);
bool HasOption(int index);

// Trace log: entries go to an in-process text at the given level.
void SetLogLevel(unsigned level);
std::string LogText();
void ClearLog();

// Installs the row of a port class in the port-driver table, and keeps its Open for the port
// open of the stand-in; nullptr empties it.
void SetPortDriver(int portClass, const PortDriver* row);

// Power events as the system would report them; true when a subscriber refused the suspend.
bool InjectPower(PowerEvent event);

}  // namespace ctsvc::standin
