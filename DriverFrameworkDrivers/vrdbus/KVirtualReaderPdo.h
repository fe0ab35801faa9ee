// One virtual reader's child device of the enumerator: its identifiers, the key of its reader,
// the owner waiting for it, its removal and its power and wake state.
#pragma once

#include <atomic>
#include <string>

#include "zv/kclass/kclass.h"

namespace vrdbus {

class KVirtualReaderBus;

class KVirtualReaderPdo : public KDevice {
  public:
    KVirtualReaderPdo(KVirtualReaderBus* bus, ULONG index, std::u16string keyPath,
                      PDEVICE_OBJECT pendingOwner)
        : m_bus(bus), m_index(index), m_keyPath(std::move(keyPath)), m_pendingOwner(pendingOwner) {}
    NTSTATUS Initialize() override;
    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS Power(PIRP irp) override;
    // Any other major function.
    NTSTATUS DispatchRequest(PIRP irp) override;

    KVirtualReaderBus* Bus() const { return m_bus; }
    ULONG Index() const { return m_index; }
    const std::u16string& KeyPath() const { return m_keyPath; }
    std::string InstanceId() const;
    // The owner given at creation, once (the reader device takes it at its start).
    PDEVICE_OBJECT TakePendingOwner() { return m_pendingOwner.exchange(nullptr); }

    // Under the enumerator's children lock (the power state at any time).
    bool Removed() const { return m_removed; }
    void MarkRemoved() { m_removed = true; }
    bool RemovalSeen() const { return m_removalSeen; }
    void SetRemovalSeen() { m_removalSeen = true; }
    DEVICE_POWER_STATE RecordedPower() const { return m_power; }
    void RecordPower(DEVICE_POWER_STATE s) { m_power = s; }
    // Under the enumerator's wake lock: the held wake request and the link of the enumerator's
    // list of holding children (no allocation at raised IRQL).
    struct WakeLink {
        LIST_ENTRY entry;  // first: the list's entries lead back here
        KVirtualReaderPdo* child;
    };
    PIRP& WakeHolder() { return m_wake; }
    WakeLink& Link() { return m_link; }

    void Destroy() { DeleteSelf(); }

  private:
    KVirtualReaderBus* m_bus;
    ULONG m_index;
    std::u16string m_keyPath;
    std::atomic<PDEVICE_OBJECT> m_pendingOwner;
    bool m_removed = false;
    bool m_removalSeen = false;
    std::atomic<DEVICE_POWER_STATE> m_power{PowerDeviceD0};
    PIRP m_wake = nullptr;
    WakeLink m_link{{nullptr, nullptr}, this};
};

}  // namespace vrdbus
