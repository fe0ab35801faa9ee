/*
 * Makes a child device for a virtual reader and connects that reader to the driver owning it. The
 * first start turns the subkeys of the Readers key into children; a create request writes such a
 * subkey and adds its child. The reader device on the child then registers here, and create,
 * detach and remove requests find it in that array. Removal deletes the key and marks the child,
 * which is freed as its remove requests arrive. Create and remove hold the registration mutex and
 * take the children and readers locks inside it; held wake requests have their own spin lock.
 */
#include "KVirtualReaderBus.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KVirtualReaderPdo.h"

namespace vrdbus {
namespace {

constexpr ULONG kTag = ZvPoolTag("VrBs");
constexpr ACCESS_MASK kDeleteAccess = 0x00010000;
// Longer names than this make no reader key.
constexpr std::size_t kMaxNameBytes = 255;

// Gives one UTF-16 unit per byte, without decoding any encoding. The loop variable is unsigned so
// that a byte such as 0xE9 becomes 0x00E9 and is not sign-extended to 0xFFE9.
std::u16string widen(const std::string& s) {
    std::u16string w;
    w.reserve(s.size());
    for (unsigned char c : s) w.push_back(static_cast<char16_t>(c));
    return w;
}

// The result points into the string and owns nothing, so the string must outlive it and stay
// unchanged. Lengths are in bytes: three characters give Length 6 and MaximumLength 8, the
// difference being the terminator. Both are USHORT, so the string must fit that range.
UNICODE_STRING counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWCHAR>(s.c_str());
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = static_cast<USHORT>(u.Length + sizeof(WCHAR));
    return u;
}

// With create set, an existing key is opened and a missing one is made, but only the last part of
// the path: its parent must exist already. Without it, a missing key is an error. The caller
// closes the handle.
NTSTATUS openKey(const std::u16string& path, ACCESS_MASK access, bool create, HANDLE* key) {
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES a;
    // A kernel handle does not depend on the process that happens to be current and cannot be used
    // from user mode.
    InitializeObjectAttributes(&a, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    return create ? ZwCreateKey(key, access, &a, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                  : ZwOpenKey(key, access, &a);
}

NTSTATUS setValue(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size);
}

NTSTATUS setText(HANDLE key, const char16_t* name, const std::string& text) {
    const std::u16string w = widen(text);
    // REG_SZ data includes its terminator, so two characters are stored as 6 bytes.
    return setValue(key, name, REG_SZ, w.c_str(),
                    static_cast<ULONG>((w.size() + 1) * sizeof(WCHAR)));
}

// A NUL-terminated byte string of an owner's record, bounded.
bool recordText(const char* p, std::string* out) {
    if (!p) return false;
    // Looks one byte beyond the limit to tell a name that just fits from a longer one: 255 bytes
    // pass, while 256 without a NUL return 256 and are refused. No byte after that is read.
    const std::size_t n = strnlen(p, kMaxNameBytes + 1);
    if (n > kMaxNameBytes) return false;
    out->assign(p, n);
    return true;
}

// A vendor name or IFD type with a backslash would put the reader's key under another key.
bool keyNamePart(const std::string& s) { return s.find('\\') == std::string::npos; }

// What a child's power request needs while the enumerator's own power change is under way. The
// state is the one the child asked for, which can differ from the one requested for the
// enumerator. With set false the request is a query, and nothing is recorded for the child.
struct ChildPower {
    KVirtualReaderBus* bus;
    KVirtualReaderPdo* child;
    PIRP irp;
    DEVICE_POWER_STATE state;
    bool set;
};

}  // namespace

KVirtualReaderBus::KVirtualReaderBus(PDRIVER_OBJECT driver) : m_driver(driver) {
    KeInitializeMutex(&m_registrationMutex, 0);
    KeInitializeMutex(&m_childrenLock, 0);
    KeInitializeMutex(&m_readersLock, 0);
    KeInitializeSpinLock(&m_wakeLock);
    InitializeListHead(&m_wakeHolders);
}

KVirtualReaderBus::~KVirtualReaderBus() {
    // The list is emptied under the lock and the children are destroyed after it is released, so
    // other callers see either the full list or an empty one.
    Lock(&m_childrenLock);
    std::vector<KVirtualReaderPdo*> children;
    children.swap(m_children);
    Unlock(&m_childrenLock);
    for (KVirtualReaderPdo* c : children) {
        // The wake request is ended first because its holder and list link live inside the child
        // that Destroy takes away.
        EndWake(c);
        c->Destroy();
    }
    if (m_linked) {
        const std::u16string link = u"\\DosDevices\\" + DeviceName();
        UNICODE_STRING l = counted(link);
        IoDeleteSymbolicLink(&l);
    }
}

// Waits without a timeout, so the caller must run below DISPATCH_LEVEL. The critical region keeps
// the thread from being suspended while it owns the mutex. It still lets special kernel APCs run,
// which the synchronous requests sent while a lock is held need for their completion.
void KVirtualReaderBus::Lock(KMUTEX* m) {
    KeEnterCriticalRegion();
    KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
}

void KVirtualReaderBus::Unlock(KMUTEX* m) {
    // The mutex is released before the critical region ends; in the other order the thread could
    // be suspended while still owning it.
    KeReleaseMutex(m, FALSE);
    KeLeaveCriticalRegion();
}

NTSTATUS KVirtualReaderBus::Initialize() {
    IoInvalidateDeviceState(Pdo());
    const std::u16string link = u"\\DosDevices\\" + DeviceName();
    const std::u16string target = u"\\Device\\" + DeviceName();
    UNICODE_STRING l = counted(link), t = counted(target);
    const NTSTATUS s = IoCreateSymbolicLink(&l, &t);
    if (!NT_SUCCESS(s)) return s;
    // Set only once the link exists, so that after a failure, for example because the name is
    // already in use, the destructor does not delete a link this object did not make.
    m_linked = true;
    return STATUS_SUCCESS;
}

std::u16string KVirtualReaderBus::ReadersPath() const {
    const UNICODE_STRING& service = KDriverRegistryPath();
    // Length is in bytes and a counted string need not be terminated, so the path is built from an
    // explicit character count.
    return std::u16string(service.Buffer, service.Length / sizeof(WCHAR)) + u"\\Readers";
}

NTSTATUS KVirtualReaderBus::Pnp(PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_PNP_DEVICE_STATE) {
        // The flags are added to those already present, and the request goes straight down so that
        // lower drivers can answer it too.
        irp->IoStatus.Information |= PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_NOT_DISABLEABLE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(irp);
    }
    return KPnpDevice::Pnp(irp);
}

// ---- children ------------------------------------------------------------------------------

bool KVirtualReaderBus::HasChild(const KVirtualReaderPdo* child) {
    Lock(&m_childrenLock);
    // Compares addresses only, so the question may be asked about a child that is already gone.
    // IsMarkedRemoved reads the child itself and needs a live one.
    const bool found = std::find(m_children.begin(), m_children.end(), child) != m_children.end();
    Unlock(&m_childrenLock);
    return found;
}

bool KVirtualReaderBus::IsMarkedRemoved(const KVirtualReaderPdo* child) {
    Lock(&m_childrenLock);
    const bool removed = child->Removed();
    Unlock(&m_childrenLock);
    return removed;
}

std::vector<KVirtualReaderPdo*> KVirtualReaderBus::Children() {
    Lock(&m_childrenLock);
    // A snapshot that can be walked without the lock. It holds plain pointers and does not keep
    // the children alive.
    std::vector<KVirtualReaderPdo*> c = m_children;
    Unlock(&m_childrenLock);
    return c;
}

// The child count, unless a child still holds that index (a child was deleted before): then
// the lowest free one, so that instance ids stay unique.
ULONG KVirtualReaderBus::FreeIndex() const {
    auto taken = [this](ULONG i) {
        return std::any_of(m_children.begin(), m_children.end(),
                           [i](const KVirtualReaderPdo* c) { return c->Index() == i; });
    };
    // With children 0, 1 and 2 the next index is 3. After child 1 is deleted the count is 2, which
    // is still taken, so the search from 0 finds 1. It ends because n children cannot occupy n + 1
    // indexes.
    ULONG index = static_cast<ULONG>(m_children.size());
    if (!taken(index)) return index;
    for (index = 0; taken(index); ++index) {
    }
    return index;
}

NTSTATUS KVirtualReaderBus::AddChild(const std::u16string& keyPath, PDEVICE_OBJECT owner) {
    // Held from the choice of the index until the child is in the list; otherwise two callers
    // could pick the same index.
    Lock(&m_childrenLock);
    auto* child = new (std::nothrow) KVirtualReaderPdo(this, FreeIndex(), keyPath, owner);
    NTSTATUS s = STATUS_INSUFFICIENT_RESOURCES;
    if (child) {
        s = child->CreateDeviceObject(m_driver, kReaderPdoType, FILE_AUTOGENERATED_DEVICE_NAME);
        if (!NT_SUCCESS(s)) {
            // Without a device object a plain delete is enough. Once CreateDeviceObject has
            // succeeded, the later failure paths use Destroy instead.
            delete child;
        } else if (s = child->Initialize(); !NT_SUCCESS(s)) {
            child->Destroy();
        } else {
            try {
                // Appended last, so a child whose initialisation failed is never listed. The
                // vector may throw when it grows, and that must not leave this function with the
                // lock held.
                m_children.push_back(child);
            } catch (const std::bad_alloc&) {
                child->Destroy();
                s = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    Unlock(&m_childrenLock);
    return s;
}

// Children survive stops and restarts: only the first start reads the persisted readers.
NTSTATUS KVirtualReaderBus::OnStartDevice() {
    // Tests for an empty list and keeps no flag, so a start that produced no children reads the
    // keys again the next time.
    if (!Children().empty()) return STATUS_SUCCESS;
    const std::u16string readers = ReadersPath();
    HANDLE key = nullptr;
    // Creating the key here on a new installation also gives CreateReader the parent it needs for
    // its subkeys.
    NTSTATUS s = openKey(readers, KEY_READ, true, &key);
    if (!NT_SUCCESS(s)) return s;
    // Aligned for the structure read through it, with room for 512 characters; registry key names
    // are shorter than that.
    alignas(8) UCHAR buffer[sizeof(KEY_BASIC_INFORMATION) + 512 * sizeof(WCHAR)];
    for (ULONG i = 0;; ++i) {
        ULONG got = 0;
        s = ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof buffer, &got);
        // Running out of subkeys is the normal end. Another failure, from the enumeration or from
        // AddChild, ends the loop and becomes the result of the start, while the children added so
        // far stay.
        if (s == STATUS_NO_MORE_ENTRIES) {
            s = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(s)) break;
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        // NameLength is in bytes and the name has no terminator.
        const std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
        // A persisted reader has no owner waiting for it, hence the null.
        s = AddChild(readers + u"\\" + name, nullptr);
        if (!NT_SUCCESS(s)) break;
    }
    ZwClose(key);
    return s;
}

NTSTATUS KVirtualReaderBus::OnQueryDeviceRelations(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(irp);
    Lock(&m_childrenLock);
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    // Another driver may already have put a list here. Its entries are copied into the new one and
    // keep the references they came with, so only this bus's children are referenced below.
    const ULONG kept = old ? old->Count : 0;
    const ULONG count = kept + static_cast<ULONG>(m_children.size());
    // DEVICE_RELATIONS already contains one object slot: three devices need two more, and none
    // needs no extra. Room is counted for removed children as well, so the list may have unused
    // slots at its end.
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
        PagedPool, sizeof(DEVICE_RELATIONS) + (count ? count - 1 : 0) * sizeof(PDEVICE_OBJECT),
        kTag));
    if (!rel) {
        Unlock(&m_childrenLock);
        return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    rel->Count = 0;
    for (ULONG i = 0; i < kept; ++i) rel->Objects[rel->Count++] = old->Objects[i];
    for (KVirtualReaderPdo* c : m_children) {
        // Leaving a marked child out is how the PnP manager learns that the device is gone and
        // sends its remove requests.
        if (c->Removed()) continue;
        // The PnP manager drops one reference for each listed object when it has finished with the
        // list.
        ObReferenceObject(c->DeviceObject());
        rel->Objects[rel->Count++] = c->DeviceObject();
    }
    Unlock(&m_childrenLock);
    if (old) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(irp);
}

// A child not marked removed stays listed, and its remove request is just completed. A marked one
// takes two requests: the first sets RemovalSeen and asks for a new relations query, which no
// longer reports the child; the second unlinks and destroys it.
NTSTATUS KVirtualReaderBus::ChildRemoveDevice(KVirtualReaderPdo* child, PIRP irp) {
    Lock(&m_childrenLock);
    bool destroy = false, relations = false;
    const auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end()) {
        destroy = true;  // already unlinked: nothing keeps it
    } else if (child->Removed()) {
        if (!child->RemovalSeen()) {
            child->SetRemovalSeen();
            relations = true;
        } else {
            m_children.erase(it);
            destroy = true;
        }
    }
    Unlock(&m_childrenLock);
    // Completed before Destroy, because the request was sent to the child's device object.
    KCompleteRequest(irp, STATUS_SUCCESS);
    if (relations) IoInvalidateDeviceRelations(Pdo(), BusRelations);
    if (destroy) {
        EndWake(child);
        child->Destroy();
    }
    return STATUS_SUCCESS;
}

// ---- registered virtual readers ----------------------------------------------------------

ULONG KVirtualReaderBus::RegisterReader(KVirtualReader* reader) {
    Lock(&m_readersLock);
    // Grows in steps of four. The index returned stays valid for the reader's lifetime, because
    // entries are emptied and not erased.
    if (m_readers.size() == m_readers.capacity()) m_readers.reserve(m_readers.size() + 4);
    m_readers.push_back(reader);
    const ULONG index = static_cast<ULONG>(m_readers.size() - 1);
    Unlock(&m_readersLock);
    return index;
}

// Under the registration mutex too: a create or remove request that found the reader uses it
// until its end, so the reader's destruction waits for that.
void KVirtualReaderBus::UnregisterReader(ULONG index, const KVirtualReader* reader) {
    Lock(&m_registrationMutex);
    Lock(&m_readersLock);
    // The pointer is compared as well as the index, so a mismatched pair changes nothing.
    if (index < m_readers.size() && m_readers[index] == reader) m_readers[index] = nullptr;
    Unlock(&m_readersLock);
    Unlock(&m_registrationMutex);
}

// The readers lock is dropped between entries and is not held on return. The result stays usable
// only because the callers hold the registration mutex, which UnregisterReader needs too. Emptied
// entries are skipped.
KVirtualReader* KVirtualReaderBus::FindRegistered(const std::string& vendor, const std::string& ifd,
                                                  ULONG unit) {
    for (ULONG i = 0;; ++i) {
        Lock(&m_readersLock);
        if (i >= m_readers.size()) {
            Unlock(&m_readersLock);
            return nullptr;
        }
        KVirtualReader* r = m_readers[i];
        const bool match =
            r && r->VendorName() == vendor && r->IfdType() == ifd && r->Unit() == unit;
        Unlock(&m_readersLock);
        if (match) return r;
    }
}

// ---- the requests ------------------------------------------------------------------------

NTSTATUS KVirtualReaderBus::CreateReader(VRDBUS_CREATE_READER* record) {
    // Success has two forms. If the reader is registered, the owner is attached and the record
    // gets its handle. Otherwise the record gets null, and a newly made child keeps the owner, to
    // which the reader announces itself when it starts.
    std::string vendor, ifd;
    if (!recordText(record->vendorName, &vendor) || !recordText(record->ifdType, &ifd) ||
        !keyNamePart(vendor) || !keyNamePart(ifd))
        return STATUS_UNSUCCESSFUL;
    Lock(&m_registrationMutex);
    NTSTATUS s = STATUS_SUCCESS;
    PVOID result = nullptr;
    if (KVirtualReader* existing = FindRegistered(vendor, ifd, record->unit)) {
        if (NT_SUCCESS(existing->AttachOwner(record->owner)))
            result = existing;
        else
            s = STATUS_UNSUCCESSFUL;
    } else {
        const std::u16string keyPath =
            ReadersPath() + u"\\" + widen(ReaderKeyName(vendor, ifd, record->unit));
        Lock(&m_childrenLock);
        // A child on this key may exist before its reader has registered. Then no second child is
        // made for the same key. A child marked removed does not count, so the reader can be
        // created again while the old one is going away.
        const bool known = std::any_of(m_children.begin(), m_children.end(), [&](auto* c) {
            return !c->Removed() && c->KeyPath() == keyPath;
        });
        Unlock(&m_childrenLock);
        if (!known) {
            HANDLE key = nullptr;
            s = openKey(keyPath, KEY_ALL_ACCESS, true, &key);
            if (NT_SUCCESS(s)) {
                const ULONG unit = record->unit, characteristics = record->characteristics;
                // After the first failed write the remaining ones are skipped, and that status
                // decides whether a child is made.
                NTSTATUS w = setText(key, u"VendorName", vendor);
                if (NT_SUCCESS(w)) w = setText(key, u"IfdType", ifd);
                if (NT_SUCCESS(w)) w = setValue(key, u"Unit", REG_DWORD, &unit, 4);
                if (NT_SUCCESS(w))
                    w = setValue(key, u"Characteristics", REG_DWORD, &characteristics, 4);
                ZwClose(key);
                s = w;
            }
            // The values are written first because the reader device takes its identity from this
            // key when it initialises.
            if (NT_SUCCESS(s)) s = AddChild(keyPath, record->owner);
            if (NT_SUCCESS(s)) IoInvalidateDeviceRelations(Pdo(), BusRelations);
            if (!NT_SUCCESS(s)) s = STATUS_UNSUCCESSFUL;
        }
    }
    Unlock(&m_registrationMutex);
    // On failure the owner's record is left untouched.
    if (NT_SUCCESS(s)) record->virtualReader = result;
    return s;
}

// Only a handle found in the array by its value is used: an owner's stale or wrong handle is
// never followed.
void KVirtualReaderBus::DetachReader(PVOID handle) {
    if (!handle) return;
    Lock(&m_readersLock);
    KVirtualReader* found = nullptr;
    for (KVirtualReader* r : m_readers) {
        if (r && r == handle) found = r;
    }
    // The lock stays held during the detach: UnregisterReader needs it, so the reader cannot be
    // destroyed in the meantime.
    if (found) found->DetachOwner();
    Unlock(&m_readersLock);
}

// Only a registered reader can be removed; a persisted key or a child without one gives
// STATUS_UNSUCCESSFUL.
NTSTATUS KVirtualReaderBus::RemoveReader(const ReaderId& id) {
    Lock(&m_registrationMutex);
    KVirtualReader* reader = FindRegistered(id.vendorName, id.ifdType, id.unit);
    if (!reader) {
        Unlock(&m_registrationMutex);
        return STATUS_UNSUCCESSFUL;
    }
    const std::u16string keyPath =
        ReadersPath() + u"\\" + widen(ReaderKeyName(id.vendorName, id.ifdType, id.unit));
    HANDLE key = nullptr;
    // Opened without create, so that a missing key is not made just to be deleted. Failing to
    // delete it does not stop the removal of the child.
    if (keyNamePart(id.vendorName) && keyNamePart(id.ifdType) &&
        NT_SUCCESS(openKey(keyPath, kDeleteAccess, false, &key))) {
        ZwDeleteKey(key);
        ZwClose(key);
    }
    Lock(&m_childrenLock);
    for (KVirtualReaderPdo* c : m_children) {
        // Only marked here. The child is unlinked and freed later, in ChildRemoveDevice, after the
        // relations query has left it out.
        if (c->KeyPath() == keyPath) c->MarkRemoved();
    }
    Unlock(&m_childrenLock);
    Unlock(&m_registrationMutex);
    IoInvalidateDeviceRelations(Pdo(), BusRelations);
    return STATUS_SUCCESS;
}

// Removal is the only request taken on this path; create and detach come through
// InternalDeviceControl, which kernel drivers use.
NTSTATUS KVirtualReaderBus::DeviceControl(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->Parameters.DeviceIoControl.IoControlCode != IOCTL_VRDBUS_REMOVE_READER)
        return KCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    ReaderId id;
    NTSTATUS s = ParseReaderIdRecord(static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer),
                                     st->Parameters.DeviceIoControl.InputBufferLength, &id);
    if (NT_SUCCESS(s)) s = RemoveReader(id);
    return KCompleteRequest(irp, s);
}

NTSTATUS KVirtualReaderBus::InternalDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const auto& p = st->Parameters.DeviceIoControl;
    // The owner's record, in the request's user buffer (or as its input).
    auto record = [&](std::size_t size) -> void* {
        // The size is checked before the pointer is used. The output buffer is preferred when both
        // would do, and CreateReader writes the handle back into whichever is chosen.
        if (irp->UserBuffer && p.OutputBufferLength >= size) return irp->UserBuffer;
        if (p.Type3InputBuffer && p.InputBufferLength >= size) return p.Type3InputBuffer;
        return nullptr;
    };
    switch (p.IoControlCode) {
        case IOCTL_VRDBUS_CREATE_READER: {
            auto* r = static_cast<VRDBUS_CREATE_READER*>(record(sizeof(VRDBUS_CREATE_READER)));
            return KCompleteRequest(irp, r ? CreateReader(r) : STATUS_UNSUCCESSFUL);
        }
        case IOCTL_VRDBUS_DETACH_READER:
            if (auto* r = static_cast<VRDBUS_DETACH_READER*>(record(sizeof(VRDBUS_DETACH_READER))))
                DetachReader(r->virtualReader);
            // Detaching succeeds even when there is no record or the handle is unknown, so an
            // owner can always finish its own teardown.
            return KCompleteRequest(irp, STATUS_SUCCESS);
        default:
            return KCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- power between the children and the enumerator ----------------------------------------

NTSTATUS KVirtualReaderBus::ChildPowerRequest(KVirtualReaderPdo* child, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const bool set = st->MinorFunction == IRP_MN_SET_POWER;
    const DEVICE_POWER_STATE asked = st->Parameters.Power.State.DeviceState;
    // Only D0 to D3 pass.
    if (asked <= PowerDeviceUnspecified || asked >= PowerDeviceMaximum) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    // The most powered state among the asked one and the other children's recorded states.
    DEVICE_POWER_STATE most = asked;
    Lock(&m_childrenLock);
    for (KVirtualReaderPdo* c : m_children) {
        // A smaller value means more power, so the minimum is the state that satisfies all
        // children. If one asks for D3 while another is in D0, the result is D0 and the enumerator
        // stays up. When the second asks for D3 too, the result is D3.
        if (c != child) most = std::min(most, c->RecordedPower());
    }
    Unlock(&m_childrenLock);
    const DEVICE_POWER_STATE current = DevicePower();
    if (most == current || (!set && most < current)) {
        // A set is recorded here too: else a child that sleeps first would count as awake for
        // good and the enumerator could never follow its children into a lower state.
        if (set) child->RecordPower(asked);
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_SUCCESS);
    }
    // Nonpaged, because a power completion can run at DISPATCH_LEVEL.
    auto* c =
        static_cast<ChildPower*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ChildPower), kTag));
    if (!c) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    *c = ChildPower{this, child, irp, asked, set};
    // Marked before the call, since the callback may complete the request before
    // RequestDevicePower returns. From here on the function must return STATUS_PENDING.
    IoMarkIrpPending(irp);
    const NTSTATUS s = RequestDevicePower(
        most,
        [](KPnpDevice*, NTSTATUS status, PVOID context) {
            auto* c = static_cast<ChildPower*>(context);
            if (c->set && NT_SUCCESS(status)) c->child->RecordPower(c->state);
            PoStartNextPowerIrp(c->irp);
            // Copied out because the context is freed before the request is completed.
            PIRP irp = c->irp;
            ExFreePoolWithTag(c, kTag);
            KCompleteRequest(irp, status);
        },
        c);
    if (!NT_SUCCESS(s) && s != STATUS_PENDING) {
        ExFreePoolWithTag(c, kTag);
        PoStartNextPowerIrp(irp);
        // The request is already marked pending, so the failure is reported by completing it and
        // not by the return value.
        KCompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    return STATUS_PENDING;
}

// The holder and the list link change together under the wake lock: a child is linked exactly
// while its holder is set. An unlinked entry must not be removed again, hence the test.
PIRP KVirtualReaderBus::TakeWake(KVirtualReaderPdo* child) {
    KIRQL irql;
    KeAcquireSpinLock(&m_wakeLock, &irql);
    PIRP irp = child->WakeHolder();
    child->WakeHolder() = nullptr;
    if (irp) RemoveEntryList(&child->Link().entry);
    KeReleaseSpinLock(&m_wakeLock, irql);
    return irp;
}

void KVirtualReaderBus::EndWake(KVirtualReaderPdo* child) {
    PIRP irp = TakeWake(child);
    if (irp && IoSetCancelRoutine(irp, nullptr)) {
        InterlockedDecrement(&m_heldWakes);
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, STATUS_CANCELLED);
    }
}

VOID KVirtualReaderBus::WakeCancel(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the system cancel lock held and must release it at the
    // saved IRQL. Doing so first avoids nesting the wake lock inside it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* child = static_cast<KVirtualReaderPdo*>(KDevice::From(device));
    KVirtualReaderBus* self = child ? child->Bus() : nullptr;
    if (!self) return;
    KIRQL irql;
    KeAcquireSpinLock(&self->m_wakeLock, &irql);
    const bool mine = child->WakeHolder() == irp;
    if (mine) {
        child->WakeHolder() = nullptr;
        RemoveEntryList(&child->Link().entry);
    }
    KeReleaseSpinLock(&self->m_wakeLock, irql);
    if (mine) {
        InterlockedDecrement(&self->m_heldWakes);
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, STATUS_CANCELLED);
    }
}

NTSTATUS KVirtualReaderBus::ChildWaitWake(KVirtualReaderPdo* child, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS s = STATUS_SUCCESS;
    if (!CanWakeSystem())
        s = STATUS_NOT_SUPPORTED;
    else if (st->Parameters.WaitWake.PowerState > Capabilities().SystemWake)
        s = STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(s)) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, s);
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_wakeLock, &irql);
    // A child holds one wake request at a time; a second one ends as busy and leaves the first in
    // place.
    const bool busy = child->WakeHolder() != nullptr;
    if (!busy) {
        child->WakeHolder() = irp;
        InsertTailList(&m_wakeHolders, &child->Link().entry);
    }
    KeReleaseSpinLock(&m_wakeLock, irql);
    if (busy) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_DEVICE_BUSY);
    }
    InterlockedIncrement(&m_heldWakes);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, WakeCancel);
    // A cancel that came before the routine was set found nothing to call, so the flag is checked
    // afterwards. If the routine can still be taken back, the request is ended here; a null result
    // means that WakeCancel has already been called for it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        TakeWake(child);
        InterlockedDecrement(&m_heldWakes);
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, STATUS_CANCELLED);
    }
    return STATUS_PENDING;
}

// Any IRQL: only the wake lock is taken.
void KVirtualReaderBus::OnWaitWakeComplete(NTSTATUS status) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&m_wakeLock, &irql);
        PIRP irp = nullptr;
        if (!IsListEmpty(&m_wakeHolders)) {
            // The cast works only while the list entry is the first member of WakeLink.
            KVirtualReaderPdo* c =
                reinterpret_cast<KVirtualReaderPdo::WakeLink*>(RemoveHeadList(&m_wakeHolders))
                    ->child;
            irp = c->WakeHolder();
            c->WakeHolder() = nullptr;
        }
        // Released before completing, because a completion can lead back into ChildWaitWake, and a
        // spin lock cannot be taken twice by its holder.
        KeReleaseSpinLock(&m_wakeLock, irql);
        if (!irp) return;
        if (!IoSetCancelRoutine(irp, nullptr)) continue;  // its cancel routine ends it
        InterlockedDecrement(&m_heldWakes);
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, status);
    }
}

}  // namespace vrdbus
