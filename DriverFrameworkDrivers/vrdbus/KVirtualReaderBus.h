// The virtual reader enumerator on its root device: the children made from the persisted reader
// keys and by create-reader, the registered virtual readers, the create, detach and remove
// requests, the bus relations, and the power and wake requests of the children.
#pragma once

#include <string>
#include <vector>

#include "vrdbus_records.h"
#include "zv/kclass/kclass.h"

namespace vrdbus {

class KVirtualReaderPdo;

// What the enumerator needs of a virtual reader on one of its children (the reader device
// itself implements it). Its address is the handle owners keep.
class KVirtualReader {
  public:
    virtual ~KVirtualReader() = default;
    virtual const std::string& VendorName() const = 0;
    virtual const std::string& IfdType() const = 0;
    virtual ULONG Unit() const = 0;
    // Attaches the owner (it gets IRP_MJ_CREATE); a failure leaves the reader without owner.
    virtual NTSTATUS AttachOwner(PDEVICE_OBJECT owner) = 0;
    virtual void DetachOwner() = 0;
};

// The driver-wide name ("\Device\" + name, "\DosDevices\" + name).
const std::u16string& DeviceName();

class KVirtualReaderBus : public KPnpDevice {
  public:
    KVirtualReaderBus(PDRIVER_OBJECT driver);
    ~KVirtualReaderBus() override;

    NTSTATUS Initialize() override;
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS InternalDeviceControl(PIRP irp) override;
    NTSTATUS Read(PIRP irp) override { return KCompleteRequest(irp, STATUS_NOT_SUPPORTED); }
    NTSTATUS Write(PIRP irp) override { return KCompleteRequest(irp, STATUS_NOT_SUPPORTED); }
    NTSTATUS Pnp(PIRP irp) override;

    // ---- the registered virtual readers (the reader devices call these) ----
    // Appends the reader; its index in the array.
    ULONG RegisterReader(KVirtualReader* reader);
    // Empties the reader's entry (the array never shrinks).
    void UnregisterReader(ULONG index, const KVirtualReader* reader);

    // ---- the children ----
    bool HasChild(const KVirtualReaderPdo* child);
    bool IsMarkedRemoved(const KVirtualReaderPdo* child);
    std::vector<KVirtualReaderPdo*> Children();
    NTSTATUS ChildRemoveDevice(KVirtualReaderPdo* child, PIRP irp);
    NTSTATUS ChildPowerRequest(KVirtualReaderPdo* child, PIRP irp);
    NTSTATUS ChildWaitWake(KVirtualReaderPdo* child, PIRP irp);
    LONG HeldWakeCount() const { return m_heldWakes; }

  protected:
    NTSTATUS OnStartDevice() override;
    NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
    void OnWaitWakeComplete(NTSTATUS status) override;

  private:
    NTSTATUS CreateReader(VRDBUS_CREATE_READER* record);
    void DetachReader(PVOID handle);
    NTSTATUS RemoveReader(const ReaderId& id);
    KVirtualReader* FindRegistered(const std::string& vendor, const std::string& ifd, ULONG unit);
    // A new child on the key; appended when its initialisation succeeded.
    NTSTATUS AddChild(const std::u16string& keyPath, PDEVICE_OBJECT owner);
    ULONG FreeIndex() const;  // under the children lock
    std::u16string ReadersPath() const;
    void Lock(KMUTEX* m);
    void Unlock(KMUTEX* m);
    static VOID WakeCancel(PDEVICE_OBJECT device, PIRP irp);
    // Takes the child's held wake request out of its holder (null when it holds none).
    PIRP TakeWake(KVirtualReaderPdo* child);
    // A child that goes ends its held wake request as cancelled.
    void EndWake(KVirtualReaderPdo* child);

    PDRIVER_OBJECT m_driver;
    KMUTEX m_registrationMutex, m_childrenLock, m_readersLock;
    std::vector<KVirtualReaderPdo*> m_children;
    std::vector<KVirtualReader*> m_readers;
    LONG m_heldWakes = 0;
    KSPIN_LOCK m_wakeLock;
    LIST_ENTRY m_wakeHolders;  // the children holding a wake request, under the wake lock
    bool m_linked = false;
};

}  // namespace vrdbus
