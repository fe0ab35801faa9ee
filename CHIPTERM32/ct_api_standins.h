// Hooks into the stand-ins of ct_api_services.cpp, for tests. Each group goes away with its
// stand-in once the real module is part of the build.
#pragma once

#include <cstdint>
#include <string>

#include "Port.h"
#include "ct_api.h"
#include "ct_api_services.h"

namespace ctsvc::standin {

// Installs the row of a port class in the port-driver table, and keeps its Open for the port
// open of the stand-in; nullptr empties it.
void SetPortDriver(int portClass, const PortDriver* row);

}  // namespace ctsvc::standin
