// The I/O manager's records of devices and requests, shared with plug and play and the user-mode
// requests of the host.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace zv::kernel::detail {

struct DeviceRecord {
    PDEVICE_OBJECT device = nullptr;
    DriverRecord* driver = nullptr;
    std::u16string name;
    bool adminOnly = false;
    bool deleted = false;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    DeviceNode* node = nullptr;      // for a physical device object: its node
    std::atomic<int> opens{0};       // file objects open on this device
};
DeviceRecord* record(PDEVICE_OBJECT device);

enum class IrpKind { Allocated, Built, User };
enum class IrpState { Owned, Completing, Completed, Freed };

struct IrpPrivate {
    PIRP irp = nullptr;
    IrpKind kind = IrpKind::Allocated;
    IrpState state = IrpState::Owned;
    DriverRecord* owner = nullptr;  // for requests a driver allocated
    std::vector<std::uint8_t> systemBuffer;
    std::uint8_t* copyBack = nullptr;  // the caller's output of a buffered request
    ULONG copyBackLength = 0;
    MDL mdl{};
    bool ownMdl = false;
    bool topPending = false;  // the first driver's location was marked pending
    unsigned completions = 0;  // IoCompleteRequest calls so far, to tell a second one
    std::atomic<int> refs{0};
    std::function<void(IrpPrivate*)> onComplete;
    std::vector<std::uint8_t> userInput, userOutput;  // user mode's buffers of the request
    NTSTATUS dispatchStatus = STATUS_SUCCESS;         // what the first dispatch routine returned
    bool topPendingSeen = false;
    DriverRecord* dispatchDriver = nullptr;
};

IrpPrivate* privateOf(PIRP irp);
// Describes the caller's buffer with the request's own MDL (direct I/O).
void setDirectBuffer(IrpPrivate* p, PVOID buffer, ULONG length);
IrpPrivate* checkedPrivate(PIRP irp, const char* what);
PIRP allocateIrp(CCHAR stackSize, IrpKind kind);
void freeIrp(PIRP irp);
void releaseUserRef(IrpPrivate* p);
PDRIVER_DISPATCH defaultDispatch();

PDEVICE_OBJECT deviceByName(const std::u16string& name);
std::optional<std::u16string> linkTarget(const std::u16string& link);
PDEVICE_OBJECT topOfStack(PDEVICE_OBJECT device);
PDEVICE_OBJECT bottomOfStack(PDEVICE_OBJECT device);

// A file object opened from kernel mode (IoGetDeviceObjectPointer): CREATE sent, no access check.
NTSTATUS createKernelFile(PDEVICE_OBJECT device, PFILE_OBJECT* file);
// Sends a request that carries no data and waits for it (CREATE, CLEANUP, CLOSE, PnP, power).
NTSTATUS sendAndWait(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, PFILE_OBJECT file,
                     const std::function<void(PIO_STACK_LOCATION)>& setup,
                     ULONG_PTR* information = nullptr);

}  // namespace zv::kernel::detail
