// The port layer: the port-driver table with the wrappers through which the link protocols
// reach a terminal's port. The row type, the table's install, the frame-check accumulator and
// the port names, which the port drivers use too, are in PortTypes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTContext.h"
#include "PortTypes.h"
#include "Seam.h"

// Lets the user choose a port name for port number pn among the ports present (option
// GetPortType 1); installed by the port enumeration. 1 with the port name in portName, 0 when
// nothing was chosen.
using PortChooser = int (*)(int pn, char* portName, size_t size);
extern Seam<PortChooser> g_PortChooser;

// Finds the port name of port number pn by the options GetPortType, DefaultPortType,
// DefaultProtocollType and UseOnlyDefaultProtocoll, takes class, protocol type and popup from
// it into the entry, opens the port with its class's Open entry (only a device of the class's
// form) and stores the port name by option SetPortType. Returns the Open result; 0 when no port
// was opened.
int PortOpen(CTContext* entry, int pn);

// Wrappers on the row of the entry's port class. A missing entry gives 0 (GetCapability -1).
int PortClose(CTContext* entry);
int PortReset(CTContext* entry);  // with the entry's protocol type
int PortSetParameter(CTContext* entry, uint32_t charWaitingTime, uint32_t speedIndex,
                     uint32_t dataBits, uint32_t parity, uint32_t stopBits, uint32_t interfaceFlag);
int PortWrite(CTContext* entry, uint32_t length, const uint8_t* bytes, uint32_t timeoutMs);
int PortRead(CTContext* entry, uint8_t* buffer, uint32_t size);  // with the protocol type
int PortWaitDSR(CTContext* entry, int seconds);
int PortGetCapability(CTContext* entry, int kind, int value);

// The highest speed index 0-7 the port reports as supported (capability kind 2), else 0.
int PortMaxSpeedIndex(CTContext* entry);
int PortClearOpen(CTContext* entry);  // port open := 0; returns 1
