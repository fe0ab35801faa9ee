// The plug-and-play answers that the built-in bus drivers (serial ports, USB) give alike on their
// bus device: start, the children they report, and the removal that takes the children along.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

// The PnP dispatch of a built-in bus whose driver keeps one bus at a time in `current`, guarded
// by `lock` with its ports (`Bus::ports`: shared pointers to ports with `present` and `pdo`).
// The removal deletes each port with `deletePort` and then the bus; `destroyExtension` ends the
// bus device's extension before the device goes.
template <class Bus, class DeletePort, class DestroyExtension>
NTSTATUS dispatchBuiltinBusPnp(PDEVICE_OBJECT device, PIRP irp, std::mutex& lock, Bus*& current,
                               ULONG tag, DeletePort deletePort,
                               DestroyExtension destroyExtension) {
    Bus* bus = nullptr;
    {
        std::lock_guard guard(lock);
        bus = current;
    }
    if (!bus || !bus->lower) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    BusFdo frame;
    frame.lower = bus->lower;
    frame.tag = tag;
    frame.presentChildren = [bus, &lock] {
        std::vector<PDEVICE_OBJECT> present;
        std::lock_guard guard(lock);
        for (const auto& p : bus->ports) {
            if (p->present && p->pdo) present.push_back(p->pdo);
        }
        return present;
    };
    frame.removeChildren = [bus, &lock, deletePort] {
        decltype(bus->ports) ports;
        {
            std::lock_guard guard(lock);
            ports = bus->ports;
        }
        for (auto& p : ports) {
            p->present = false;
            deletePort(p);
        }
    };
    frame.release = [bus, device, &lock, &current, destroyExtension] {
        {
            std::lock_guard guard(lock);
            current = nullptr;
        }
        delete bus;
        destroyExtension();
        IoDeleteDevice(device);
    };
    return dispatchBusPnp(irp, frame);
}

}  // namespace zv::kernel
