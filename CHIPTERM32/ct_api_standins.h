// Hooks into the stand-ins of ct_api_services.cpp, for tests. Each group goes away with its
// stand-in once the real module is part of the build.
#pragma once

#include <cstdint>
#include <string>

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

// One row of the port-driver table; every entry receives the terminal's port-driver record.
struct PortDriver {
    int (*open)(PortDriverState* state, const char* device);
    int (*close)(PortDriverState* state);
    int (*reset)(PortDriverState* state, int protocolType);
    int (*setParameter)(PortDriverState* state, int cwt, int speed, int dataBits, int parity,
                        int stop, int flag);
    int (*write)(PortDriverState* state, int length, const uint8_t* bytes, int timeout);
    int (*read)(PortDriverState* state, int protocolType, uint8_t* buffer, int size);
    int (*waitDSR)(PortDriverState* state, int seconds);
    int (*restoreState)(PortDriverState* state);
    int (*getCapability)(PortDriverState* state, int kind, int value);
};
// Installs the row of a port class; nullptr empties it.
void SetPortDriver(int portClass, const PortDriver* row);

// Power events as the system would report them; true when a subscriber refused the suspend.
bool InjectPower(PowerEvent event);

}  // namespace ctsvc::standin
