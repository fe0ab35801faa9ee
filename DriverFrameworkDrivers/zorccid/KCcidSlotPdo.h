// One card-slot device of a CCID reader, a child of its USB device: identifiers, plug-and-play
// answers (some forwarded to the USB device's stack) and power through the USB device.
#pragma once

#include <string>

#include "zv/kclass/kclass.h"

namespace zorccid {

class KCcidUsbDevice;

class KCcidSlotPdo : public KDevice {
  public:
    KCcidSlotPdo(KCcidUsbDevice* parent, UCHAR slot) : m_parent(parent), m_slot(slot) {}
    NTSTATUS Initialize() override;
    UCHAR Slot() const { return m_slot; }
    KCcidUsbDevice* Parent() const { return m_parent; }
    std::string DeviceId() const;
    std::string InstanceId() const;
    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS Power(PIRP irp) override;
    // The parent goes: the device object goes with it.
    void Destroy() { DeleteSelf(); }

  private:
    NTSTATUS Forward(PIRP irp);
    static NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP irp, PVOID context);

    KCcidUsbDevice* m_parent;
    UCHAR m_slot;
};

}  // namespace zorccid
