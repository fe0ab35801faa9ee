// Small vocabulary shared by every module of the CT-API core: inner result codes, port classes
// and protocol types.
#pragma once

#include <cstdint>

// Results of the core's inner functions; non-negative results of a transmission are lengths.
enum InternalStatus : int {
    IS_OK = 0,
    IS_INVALID = -1,
    IS_PROTOCOL = -2,
    IS_CHECKSUM = -3,
    IS_TIMEOUT = -4,
    IS_OVERFLOW = -5,
    IS_FATAL = -6,
    IS_ABORT = -8,
    IS_INTERNAL = -128,
};
// Text of an InternalStatus for the trace; other values are printed into one static buffer.
// (The entry points' mapping of results, ct_api.cpp.)
const char* InternalStatusText(int status);

// Field 0 of a port name; also the row of the port-driver table.
enum PortClass : int {
    PORT_COM = 0,
    PORT_USB = 1,
    PORT_PCSC = 2,
    PORT_NONE = 3,
    PORT_CLASS_COUNT = 4,
};

// Field 2 of a port name: how the reader behind the port is spoken to.
enum ProtocolType : int {
    PROTOCOL_UNKNOWN = 0,
    PROTOCOL_BLOCK = 1,
    PROTOCOL_NATIVE = 2,
    PROTOCOL_PCSC = 3,
    PROTOCOL_NO_READER = 4,
};
