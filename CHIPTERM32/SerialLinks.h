// The block and native links of the protocol layer, built in as the COM row of the port-driver
// table is.
#pragma once

#include "Protokol.h"

extern const ProtocolLink kBlockLink;
extern const ProtocolLink kNativeLink;
