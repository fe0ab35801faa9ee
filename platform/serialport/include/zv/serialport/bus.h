// The host's side of the serial port stand-in: a built-in driver on its root device that reports
// one physical device object per serial device a host names (a reader on "COM<n>" with the
// plug-and-play id it announces, as a serial enumerator reports it), and serves the serial port
// requests on it (open, close, read, write and the serial control codes of
// zv/serialport/ntddser.h) on the port of platform/serial: a tty of the COM port map, or an
// in-memory line that a test plugged in under that number.
#pragma once

#include <string>

#include "zv/kernel/wdm.h"

#define ZVSERIALPORT_HOSTAPI __attribute__((visibility("default")))

namespace zv::serialport {

// Starts the bus in the running kernel: its built-in driver and its root device. Idempotent.
ZVSERIALPORT_HOSTAPI NTSTATUS startBus();

// Opens "COM<n>" and reports a device with the hardware ids "SERENUM\<pnpId>" on it; the kernel
// binds and starts what the driver store holds for it. The port stays open, for the device's
// requests, until detach. STATUS_OBJECT_NAME_COLLISION when the number is attached already,
// STATUS_NO_SUCH_DEVICE when the port is not there, STATUS_ACCESS_DENIED when another program
// has it open.
ZVSERIALPORT_HOSTAPI NTSTATUS attach(int comNumber, const std::string& pnpId);

// How the port answers the opens of the device's driver: as a port that another client holds
// open (STATUS_ACCESS_DENIED; the port still serves the device's requests), or as one on a
// shared interrupt already in use (STATUS_SHARED_IRQ_BUSY).
struct AttachOptions {
    bool heldByAnotherClient = false;
    bool sharedInterruptBusy = false;
};
ZVSERIALPORT_HOSTAPI NTSTATUS attach(int comNumber, const std::string& pnpId,
                                     const AttachOptions& options);

// The open and close requests the device's driver has sent to the port since its attach.
struct PortRequests {
    int opens = 0;
    int closes = 0;
};
ZVSERIALPORT_HOSTAPI PortRequests portRequests(int comNumber);
// Unplugs it: its requests fail from now on, the kernel removes its stack, the port is closed.
ZVSERIALPORT_HOSTAPI NTSTATUS detach(int comNumber);
// The device's instance path ("SERENUM\ZOR0100\COM3"), empty when none is attached there.
ZVSERIALPORT_HOSTAPI std::string instancePath(int comNumber);

}  // namespace zv::serialport
