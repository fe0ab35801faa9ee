// The block and native links of the protocol layer (built in, as the COM row of the port-driver
// table is), and the native link's services for the terminal files and the interface handlers,
// set once when the library first attaches.
#pragma once

#include "Protokol.h"

extern const ProtocolLink kBlockLink;
extern const ProtocolLink kNativeLink;

void SerialLinksAttach();
