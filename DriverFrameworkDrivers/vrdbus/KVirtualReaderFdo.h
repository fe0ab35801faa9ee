// The virtual reader on a child of the enumerator, the device the smart-card service opens: its
// identity from the child's key, the reader interface, the owner it announces itself to and
// passes every device-control request to, and its own answers while it has no owner.
#pragma once

#include <string>

#include "KVirtualReaderBus.h"
#include "zv/kclass/kclass.h"

namespace vrdbus {

class KVirtualReaderPdo;

class KVirtualReaderFdo : public KPnpDevice, public KVirtualReader {
  public:
    // Registers with the child's enumerator.
    explicit KVirtualReaderFdo(KVirtualReaderPdo* child);
    ~KVirtualReaderFdo() override;

    NTSTATUS Initialize() override;
    NTSTATUS Create(PIRP irp) override;
    NTSTATUS Close(PIRP irp) override;
    NTSTATUS Cleanup(PIRP irp) override;
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS InternalDeviceControl(PIRP irp) override {
        return KCompleteRequest(irp, STATUS_NOT_SUPPORTED);
    }
    NTSTATUS Read(PIRP irp) override { return KCompleteRequest(irp, STATUS_NOT_SUPPORTED); }
    NTSTATUS Write(PIRP irp) override { return KCompleteRequest(irp, STATUS_NOT_SUPPORTED); }
    NTSTATUS Pnp(PIRP irp) override;

    // ---- KVirtualReader ----
    const std::string& VendorName() const override { return m_vendor; }
    const std::string& IfdType() const override { return m_ifdType; }
    ULONG Unit() const override { return m_unit; }
    ULONG Characteristics() const { return m_characteristics; }
    NTSTATUS AttachOwner(PDEVICE_OBJECT owner) override;
    void DetachOwner() override;
    bool HasOwner();

  protected:
    NTSTATUS OnStartDevice() override;
    void OnStopDevice() override;

  private:
    NTSTATUS AnswerWithoutOwner(PIRP irp);
    void ReadIdentity();
    // The owner referenced for one call; null without owner.
    PDEVICE_OBJECT ReferenceOwner();

    KVirtualReaderPdo* m_child;
    KVirtualReaderBus* m_bus;
    ULONG m_index = 0;
    std::string m_vendor, m_ifdType;
    ULONG m_unit = 0, m_characteristics = 0;
    LONG m_opens = 0;
    KSPIN_LOCK m_ownerLock;
    PDEVICE_OBJECT m_owner = nullptr;
    KIrpQueue m_presence;  // held IOCTL_SMARTCARD_IS_PRESENT requests
    UNICODE_STRING m_interface{};
};

}  // namespace vrdbus
