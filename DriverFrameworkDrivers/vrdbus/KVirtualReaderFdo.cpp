/*
 * Presents one virtual reader to smart card clients and forwards their device controls to the
 * driver that owns it. It reads its identity from the child's registry key and, on start, offers
 * itself to the owner waiting on the child, if there is one. While no owner is attached it answers
 * a few requests itself, as a reader without a card, and holds the is-present request for the next
 * owner. The owner pointer changes only under the owner lock and carries a reference, while opens
 * and closes are sent outside that lock.
 */
#include "KVirtualReaderFdo.h"

#include <algorithm>
#include <cstring>

#include "KVirtualReaderPdo.h"
#include "vrdbus_records.h"
#include "zv/smclib/smclib.h"

namespace vrdbus {
namespace {

constexpr GUID kReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
// Requests are forwarded in their existing stack locations, so this device must have at least as
// many as its owner needs. AttachOwner enforces that.
constexpr CCHAR kMinStackSize = 8;

// The event and status block live on the caller's stack, so a pending request must be waited for
// before returning. The status block is read only after that wait; otherwise the driver's return
// value is the result.
NTSTATUS sendAndWait(PIRP irp, PDEVICE_OBJECT to, KEVENT* event, IO_STATUS_BLOCK* io) {
    NTSTATUS s = IoCallDriver(to, irp);
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        s = io->Status;
    }
    return s;
}

// IRP_MJ_CREATE or IRP_MJ_CLOSE to the owner, without a file object, waited for.
NTSTATUS openOrClose(PDEVICE_OBJECT owner, UCHAR major) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    // The I/O manager frees this request when it completes, so there is nothing to free here.
    PIRP irp = IoBuildSynchronousFsdRequest(major, owner, nullptr, 0, nullptr, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    return sendAndWait(irp, owner, &event, &io);
}

// The value as bytes of its wide characters; empty when missing or of another type.
std::string readText(HANDLE key, const char16_t* name) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512 * sizeof(WCHAR)];
    ULONG got = 0;
    // Data too long for the buffer gives a warning status, which is not a success, so an overlong
    // value reads as empty and is not cut.
    if (!NT_SUCCESS(
            ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &got)))
        return {};
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (info->Type != REG_SZ) return {};
    std::string out;
    // Bounded by the space after the header; the division drops an odd last byte.
    const ULONG chars = std::min<ULONG>(info->DataLength, sizeof buffer - sizeof *info) / 2;
    for (ULONG i = 0; i < chars; ++i) {
        const char16_t c = static_cast<char16_t>(info->Data[2 * i] | info->Data[2 * i + 1] << 8);
        if (c == 0) break;
        // Keeps the low byte, which reverses the widening done when the bus wrote the value:
        // 0x00E9 becomes 0xE9 again.
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

// Gives 0 for a missing value, a wrong type or a wrong size, so callers cannot tell these from a
// stored 0.
ULONG readNumber(HANDLE key, const char16_t* name) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG got = 0;
    if (!NT_SUCCESS(
            ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &got)))
        return 0;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if ((info->Type != REG_DWORD && info->Type != REG_BINARY) || info->DataLength != 4) return 0;
    // Low byte first: 02 01 00 00 gives 258. The top byte is cast before its shift so that it does
    // not move into the sign bit of an int.
    return info->Data[0] | info->Data[1] << 8 | info->Data[2] << 16 |
           static_cast<ULONG>(info->Data[3]) << 24;
}

}  // namespace

KVirtualReaderFdo::KVirtualReaderFdo(KVirtualReaderPdo* child)
    : m_child(child), m_bus(child->Bus()), m_presence(this) {
    KeInitializeSpinLock(&m_ownerLock);
    m_presence.Hold();
    // Registered last: from here on the bus can find this reader and call AttachOwner, which uses
    // the lock and the presence queue prepared above.
    m_index = m_bus->RegisterReader(this);
}

KVirtualReaderFdo::~KVirtualReaderFdo() {
    // Out of the array first: no request finds it any more, and one that did has ended.
    m_bus->UnregisterReader(m_index, this);
    DetachOwner();
    m_presence.CancelAll(STATUS_CANCELLED);
    // A null buffer means that no interface was registered. The interface is disabled while its
    // name still exists, then the name is freed.
    if (m_interface.Buffer) {
        IoSetDeviceInterfaceState(&m_interface, FALSE);
        RtlFreeUnicodeString(&m_interface);
    }
}

void KVirtualReaderFdo::ReadIdentity() {
    const std::u16string& path = m_child->KeyPath();
    UNICODE_STRING name;
    name.Buffer = const_cast<PWCHAR>(path.c_str());
    name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    // If the key cannot be opened, the fields keep their earlier values and initialisation goes
    // on.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &a))) return;
    m_vendor = readText(key, u"VendorName");
    m_ifdType = readText(key, u"IfdType");
    m_characteristics = readNumber(key, u"Characteristics");
    m_unit = readNumber(key, u"Unit");
    ZwClose(key);
}

NTSTATUS KVirtualReaderFdo::Initialize() {
    IoInvalidateDeviceState(Pdo());
    // Raised before other devices attach on top, since they derive their own stack size from this
    // one.
    if (DeviceObject()->StackSize < kMinStackSize) DeviceObject()->StackSize = kMinStackSize;
    // Until the identity is read, the bus cannot match this reader by its real vendor, type and
    // unit.
    ReadIdentity();
    return IoRegisterDeviceInterface(Pdo(), &kReaderInterface, nullptr, &m_interface);
}

NTSTATUS KVirtualReaderFdo::Pnp(PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_PNP_DEVICE_STATE) {
        irp->IoStatus.Information |= PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_NOT_DISABLEABLE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(irp);
    }
    return KPnpDevice::Pnp(irp);
}

NTSTATUS KVirtualReaderFdo::OnStartDevice() {
    IoSetDeviceInterfaceState(&m_interface, TRUE);
    // Only a child made by a create request has an owner here; one made from a persisted key
    // starts without.
    PDEVICE_OBJECT owner = m_child->TakePendingOwner();
    if (!owner) return STATUS_SUCCESS;
    // The announcement: the owner accepts this reader or declines it.
    PVOID handle = static_cast<KVirtualReader*>(this);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_VRDBUS_CREATE_READER, owner, nullptr, 0, &handle,
                                             sizeof handle, TRUE, &event, &io);
    if (!irp) return STATUS_SUCCESS;
    // A reader that is declined still starts and stays available without an owner.
    if (!NT_SUCCESS(sendAndWait(irp, owner, &event, &io))) return STATUS_SUCCESS;
    return AttachOwner(owner);
}

void KVirtualReaderFdo::OnStopDevice() { IoSetDeviceInterfaceState(&m_interface, FALSE); }

NTSTATUS KVirtualReaderFdo::AttachOwner(PDEVICE_OBJECT owner) {
    // An owner that needs 9 stack locations is refused if this device has 8, because forwarded
    // requests would run out of them.
    if (!owner || owner->StackSize > DeviceObject()->StackSize) return STATUS_UNSUCCESSFUL;
    ObReferenceObject(owner);
    KIRQL irql;
    KeAcquireSpinLock(&m_ownerLock, &irql);
    const bool taken = m_owner != nullptr;
    // The slot is claimed before the open is sent, so of two owners attaching at once only one is
    // opened. The open waits and therefore cannot be sent under the spin lock.
    if (!taken) m_owner = owner;
    KeReleaseSpinLock(&m_ownerLock, irql);
    if (taken) {
        ObDereferenceObject(owner);
        return STATUS_UNSUCCESSFUL;
    }
    if (const NTSTATUS s = openOrClose(owner, IRP_MJ_CREATE); !NT_SUCCESS(s)) {
        // Undone without a close: the owner never took the open.
        KeAcquireSpinLock(&m_ownerLock, &irql);
        if (m_owner == owner) m_owner = nullptr;
        KeReleaseSpinLock(&m_ownerLock, irql);
        ObDereferenceObject(owner);
        return s;
    }
    // An is-present request that arrived without an owner is passed on now, after the open
    // succeeded; from here the owner completes it.
    if (PIRP held = m_presence.TakeFirst()) {
        IoSkipCurrentIrpStackLocation(held);
        IoCallDriver(owner, held);
    }
    return STATUS_SUCCESS;
}

void KVirtualReaderFdo::DetachOwner() {
    KIRQL irql;
    KeAcquireSpinLock(&m_ownerLock, &irql);
    PDEVICE_OBJECT owner = m_owner;
    // Taking the pointer out under the lock lets only one of several callers send the close and
    // drop the reference.
    m_owner = nullptr;
    KeReleaseSpinLock(&m_ownerLock, irql);
    if (!owner) return;
    openOrClose(owner, IRP_MJ_CLOSE);
    ObDereferenceObject(owner);
}

bool KVirtualReaderFdo::HasOwner() {
    KIRQL irql;
    KeAcquireSpinLock(&m_ownerLock, &irql);
    // The answer can be outdated on return; code that will use the owner calls ReferenceOwner.
    const bool has = m_owner != nullptr;
    KeReleaseSpinLock(&m_ownerLock, irql);
    return has;
}

PDEVICE_OBJECT KVirtualReaderFdo::ReferenceOwner() {
    KIRQL irql;
    KeAcquireSpinLock(&m_ownerLock, &irql);
    PDEVICE_OBJECT owner = m_owner;
    // Referenced inside the lock, so DetachOwner cannot drop the last reference between the read
    // and this line. The caller must dereference a non-null result.
    if (owner) ObReferenceObject(owner);
    KeReleaseSpinLock(&m_ownerLock, irql);
    return owner;
}

NTSTATUS KVirtualReaderFdo::Create(PIRP irp) {
    // Exclusive: the swap from 0 to 1 succeeds for one open, and others are denied until Close
    // resets it. A denied open gets no close, so it cannot reset the flag.
    if (InterlockedCompareExchange(&m_opens, 1, 0) != 0)
        return KCompleteRequest(irp, STATUS_ACCESS_DENIED);
    return KCompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS KVirtualReaderFdo::Close(PIRP irp) {
    InterlockedExchange(&m_opens, 0);
    return KCompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS KVirtualReaderFdo::Cleanup(PIRP irp) {
    // Ends the requests still held for the handle being closed, which would otherwise keep its
    // file object in use.
    m_presence.CancelFileObject(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return KPnpDevice::Cleanup(irp);
}

NTSTATUS KVirtualReaderFdo::DeviceControl(PIRP irp) {
    if (PDEVICE_OBJECT owner = ReferenceOwner()) {
        IoSkipCurrentIrpStackLocation(irp);
        // After this call the request may already be gone and must not be touched; only the owner
        // reference is still ours.
        const NTSTATUS s = IoCallDriver(owner, irp);
        ObDereferenceObject(owner);
        return s;
    }
    return AnswerWithoutOwner(irp);
}

NTSTATUS KVirtualReaderFdo::AnswerWithoutOwner(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    auto putNumber = [&](ULONG v) {
        if (out < 4 || !buffer) return KCompleteRequest(irp, STATUS_INVALID_PARAMETER);
        for (int i = 0; i < 4; ++i) buffer[i] = static_cast<UCHAR>(v >> (8 * i));
        return KCompleteRequest(irp, STATUS_SUCCESS, 4);
    };
    auto putText = [&](const std::string& text) {
        // The text is cut to the caller's buffer: "ABCD" needs 5 bytes with its NUL, and a 3-byte
        // buffer gets "ABC" without one, still with success.
        const ULONG n = std::min<ULONG>(out, static_cast<ULONG>(text.size() + 1));
        if (n && buffer) std::memcpy(buffer, text.c_str(), n);
        return KCompleteRequest(irp, STATUS_SUCCESS, buffer ? n : 0);
    };
    switch (st->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_SMARTCARD_GET_ATTRIBUTE: {
            if (in < 4 || !buffer) return KCompleteRequest(irp, STATUS_INVALID_PARAMETER);
            // Input and output share the system buffer, so the attribute id is read before an
            // answer overwrites it.
            const ULONG id =
                buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<ULONG>(buffer[3]) << 24;
            switch (id) {
                case SCARD_ATTR_VENDOR_NAME:
                    return putText(m_vendor);
                case SCARD_ATTR_VENDOR_IFD_TYPE:
                    return putText(m_ifdType);
                case SCARD_ATTR_CHARACTERISTICS:
                    return putNumber(m_characteristics);
                case SCARD_ATTR_DEVICE_UNIT:
                    return putNumber(m_unit);
                default:
                    return KCompleteRequest(irp, STATUS_NOT_SUPPORTED);
            }
        }
        case IOCTL_SMARTCARD_IS_PRESENT:
            // Left pending and not failed, so that AttachOwner can hand it to the next owner.
            m_presence.QueueIfHeld(irp);
            return STATUS_PENDING;
        case IOCTL_SMARTCARD_IS_ABSENT:
            // Without an owner the reader reports no card, so waiting for absence is over at once.
            return KCompleteRequest(irp, STATUS_SUCCESS);
        case IOCTL_SMARTCARD_GET_STATE:
            return putNumber(SCARD_ABSENT);
        default:
            return KCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace vrdbus
