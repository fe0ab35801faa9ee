// The plug-and-play answers that the built-in bus drivers (serial ports, USB) give alike on their
// bus device: start, the children they report, and the removal that takes the children along.
#pragma once

#include <functional>
#include <vector>

#include "zv/kernel/wdm.h"

#define ZVKERNEL_BUSAPI __attribute__((visibility("default")))

namespace zv::kernel {

// Sends the request down and waits until the lower driver is through with it.
ZVKERNEL_BUSAPI NTSTATUS forwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// Sets the request's bus-relations answer to the children, each referenced for the PnP manager.
// False when the list cannot be allocated; the request is then left untouched.
ZVKERNEL_BUSAPI bool answerBusRelations(PIRP irp, const std::vector<PDEVICE_OBJECT>& children,
                                        ULONG tag);

struct BusFdo {
    PDEVICE_OBJECT lower = nullptr;
    ULONG tag = 0;
    std::function<std::vector<PDEVICE_OBJECT>()> presentChildren;
    std::function<void()> removeChildren;  // before the removal goes down the stack
    std::function<void()> release;         // after the bus device is detached: free it
};

// The IRP_MJ_PNP dispatch of a bus device; the caller has checked that the bus is there.
ZVKERNEL_BUSAPI NTSTATUS dispatchBusPnp(PIRP irp, const BusFdo& bus);

}  // namespace zv::kernel
