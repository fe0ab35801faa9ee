// The converter's serial-port emulation under the reader layer: SerialIoCallback moves the link's
// frames through the converter's WRITE and READ paths and turns the serial requests into the
// converter's vendor requests; the link ops reach the read-enable event and the receive buffer.
#pragma once

#include "ConverterPort.h"
#include "ReaderLink.h"

namespace zvdrv {

// The reader record's Transport is the USB_CONVERTER.
NTSTATUS ConverterSerialIo(PSMARTCARD_EXTENSION extension);
extern const READER_LINK_OPS kConverterLinkOps;

}  // namespace zvdrv
