// One card-slot device of a CCID reader, a child of its USB device: identifiers, plug-and-play
// answers (some forwarded to the USB device's stack) and power through the USB device.
#pragma once

#include <string>

#include "zv/kclass/kclass.h"

namespace zorccid {

class KCcidUsbDevice;

class KCcidSlotPdo : public KDevice {
  public:
    KCcidSlotPdo(KCcidUsbDevice* parent, UCHAR slot) : m_parent(parent), m_slot(slot) {
        KeInitializeSpinLock(&m_lock);
    }
    NTSTATUS Initialize() override;
    UCHAR Slot() const { return m_slot; }
    KCcidUsbDevice* Parent() const { return m_parent; }  // while the reader device is made
    std::string DeviceId() const;
    std::string InstanceId() const;
    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS Power(PIRP irp) override;
    // The parent goes. A device whose REMOVE came goes with it; one whose reader device is
    // still open is left to its own REMOVE, which ends it then.
    void Destroy();

  private:
    NTSTATUS Forward(PIRP irp);
    // The parent, or null once it went.
    KCcidUsbDevice* LiveParent();

    KCcidUsbDevice* m_parent;
    UCHAR m_slot;
    KSPIN_LOCK m_lock{};
    bool m_removed = false;  // its REMOVE came
};

}  // namespace zorccid
