// The host's side of the kernel: starting and stopping it, the plug-and-play and power entry
// points the host drives, the I/O that user mode asks for, and the checks and injections of the
// tests. One kernel per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zv/kernel/wdm.h"

namespace zv::platform {
class Clock;
}

#define ZVKERNEL_HOSTAPI __attribute__((visibility("default")))

namespace zv::kernel {

struct KernelOptions {
    ULONG timeIncrement = 156250;  // 100-ns units per tick, as KeQueryTimeIncrement answers
    std::string driverStore;       // the folder with the INF files and the driver modules
    unsigned workerThreads = 3;    // the pool that runs work items
};

// A stop: the report names the driver at fault. The handler may record or print it; the host
// ends after it returns.
using StopHandler = std::function<void(const std::string& report)>;
ZVKERNEL_HOSTAPI void setStopHandler(StopHandler handler);

// The clock the kernel's time and time-outs run on (nullptr: the system clock); set before
// start(). The kernel keeps its own copy of the clock seam. On a clock whose time moves only when
// it is advanced (the virtual clock), wakeAt schedules a call for when time has moved on by the
// given span (VirtualClock::at), so that timers expire as the clock passes them.
using WakeAt = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
ZVKERNEL_HOSTAPI void useClock(zv::platform::Clock* clock, WakeAt wakeAt = nullptr);

ZVKERNEL_HOSTAPI NTSTATUS start(const KernelOptions& options);
// Removes every device stack, unloads every driver (with the leak checks) and ends the
// kernel's threads.
ZVKERNEL_HOSTAPI void shutdown();
ZVKERNEL_HOSTAPI bool running();

// ---- plug and play --------------------------------------------------------------------------

// Creates the node ROOT\<name>\<nnnn> for a root-enumerated device with the hardware id, binds
// and starts it. instancePath receives "ROOT\<name>\<nnnn>".
ZVKERNEL_HOSTAPI NTSTATUS createRootDevice(const std::string& hardwareId,
                                           std::string* instancePath);
// The same for a node bound to a service of its own (a built-in driver), without the store.
ZVKERNEL_HOSTAPI NTSTATUS createRootDeviceForService(const std::string& hardwareId,
                                                     const std::string& service,
                                                     std::string* instancePath);
// Starts the root devices the registry holds (nodes under Enum\ROOT), as at boot.
ZVKERNEL_HOSTAPI void startRegisteredRootDevices();
// Query-remove and remove; a veto (a refusing driver, an open handle) sends cancel-remove and
// is returned. uninstall also deletes the node (root devices only).
ZVKERNEL_HOSTAPI NTSTATUS removeDevice(const std::string& instancePath, bool uninstall);
// Query-stop, stop and start again.
ZVKERNEL_HOSTAPI NTSTATUS restartDevice(const std::string& instancePath);
// Instance paths of the device nodes with a started stack.
ZVKERNEL_HOSTAPI std::vector<std::string> startedDevices();
// Waits until the plug-and-play work queued so far is done.
ZVKERNEL_HOSTAPI void waitForPnpIdle();

// ---- built-in drivers --------------------------------------------------------------------------

// A driver whose code is part of the host process (the USB bus of platform/usbd, or a driver
// linked into a test) rather than a module of the store: its DriverEntry runs now, nodes whose
// service names it bind to it, and it stays loaded until shutdown (its unload routine runs
// then, with the leak checks). STATUS_IMAGE_ALREADY_LOADED when the service is loaded.
ZVKERNEL_HOSTAPI NTSTATUS registerBuiltinDriver(const std::string& service,
                                                PDRIVER_INITIALIZE entry);

// ---- power ------------------------------------------------------------------------------------

// How often drivers told the power manager that the user is present (PoSetSystemState with
// ES_USER_PRESENT) since the kernel started.
ZVKERNEL_HOSTAPI unsigned userPresentCount();

// The system query-power to every stack; false when one refused (the others then get the set to
// working again).
ZVKERNEL_HOSTAPI bool querySystemSleep();
ZVKERNEL_HOSTAPI void setSystemSleep();
ZVKERNEL_HOSTAPI void setSystemWorking();

// ---- user-mode I/O ----------------------------------------------------------------------------

enum class OpenAccess : std::uint32_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

// What the host knows of the caller of an open.
struct Caller {
    bool administrator = false;  // root or the host's own user
    std::uint32_t granted = 0;   // FILE_READ_DATA | FILE_WRITE_DATA the caller may have at most
};

// One open file object. Requests complete through the callback, on any thread, exactly once.
struct Completion {
    NTSTATUS status = STATUS_SUCCESS;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> data;
};
using CompletionCallback = std::function<void(Completion)>;

class ZVKERNEL_HOSTAPI UserFile {
  public:
    virtual ~UserFile() = default;
    // Each returns at once; the callback runs when the request completes (maybe before the
    // call returns). The id is the caller's and names the request for cancel().
    virtual void deviceIoControl(std::uint32_t id, ULONG code, std::vector<std::uint8_t> input,
                                 ULONG outputLength, CompletionCallback done) = 0;
    virtual void read(std::uint32_t id, ULONG length, std::uint64_t offset,
                      CompletionCallback done) = 0;
    virtual void write(std::uint32_t id, std::vector<std::uint8_t> data, std::uint64_t offset,
                       CompletionCallback done) = 0;
    // Cancels the request of that id when it is still pending.
    virtual void cancel(std::uint32_t id) = 0;
    // Cancels what is pending, sends CLEANUP, waits for the requests to end and sends CLOSE.
    virtual void close() = 0;
};

// Opens a name: "\\.\NAME" or "NAME" (a \DosDevices\ link) or "\\?\..." (an enabled device
// interface). access is what the caller asks for; it must lie within what caller.granted allows.
ZVKERNEL_HOSTAPI NTSTATUS openUserFile(const std::string& name, OpenAccess access,
                                       const Caller& caller, std::unique_ptr<UserFile>* file);

// Symbolic link names ("\\?\...") of the enabled interfaces of a class.
ZVKERNEL_HOSTAPI std::vector<std::string> interfaceLinks(const GUID& classGuid);

// ---- event log ------------------------------------------------------------------------------

struct EventLogEntry {
    std::string source;  // the driver's service name
    NTSTATUS errorCode = 0;
    ULONG uniqueErrorValue = 0;
    NTSTATUS finalStatus = 0;
    std::vector<ULONG> dumpData;
};
ZVKERNEL_HOSTAPI std::vector<EventLogEntry> eventLog();

// ---- checks and injections for the tests ------------------------------------------------------

// Pool allocations fail after the next `after` ones succeeded (tag 0: any tag; count: how many
// fail, then allocations succeed again).
ZVKERNEL_HOSTAPI void failPoolAllocations(std::uint32_t after, std::uint32_t count, ULONG tag = 0);
// Bytes and blocks of pool the loaded drivers hold.
ZVKERNEL_HOSTAPI std::size_t poolBlocksInUse();
// Drivers loaded now, by service name.
ZVKERNEL_HOSTAPI std::vector<std::string> loadedDrivers();
// Waits until the DPC queue and the work-item queue are empty and their routines have returned.
ZVKERNEL_HOSTAPI void waitForIdle();

// Text of an NTSTATUS for traces ("STATUS_CANCELLED" or "0xC0000120").
ZVKERNEL_HOSTAPI std::string statusName(NTSTATUS status);

}  // namespace zv::kernel
