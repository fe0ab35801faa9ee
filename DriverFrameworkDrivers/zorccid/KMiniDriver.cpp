// The driver-wide list of registered mini drivers, newest first, under the mini-driver list
// lock: registration, binding with loading, release with unloading, and the driver's unload.
#include "KMiniDriver.h"

#include <new>

#include "zorccid_driver.h"

namespace zorccid {

namespace {

struct MiniDriverEntry {
    LIST_ENTRY link;
    USBCCID_MINI_INIT_STRUCT record;
    std::u16string name;
    UNICODE_STRING nameString;  // the record's ServiceName points here
    PDRIVER_OBJECT driver;
    LONG references;
};

LIST_ENTRY g_miniDrivers = {&g_miniDrivers, &g_miniDrivers};

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool sameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

MiniDriverEntry* find(const std::u16string& name) {
    for (PLIST_ENTRY e = g_miniDrivers.Flink; e != &g_miniDrivers; e = e->Flink) {
        auto* m = CONTAINING_RECORD(e, MiniDriverEntry, link);
        if (sameName(m->name, name)) return m;
    }
    return nullptr;
}

std::u16string servicePath(const std::u16string& name) {
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
}

NTSTATUS callOnService(NTSTATUS (*op)(PUNICODE_STRING), const std::u16string& name) {
    std::u16string path = servicePath(name);
    UNICODE_STRING u;
    u.Buffer = path.data();
    u.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return op(&u);
}

// Unlinked already; the mini driver goes with its entry.
void unloadEntry(MiniDriverEntry* m) {
    callOnService(ZwUnloadDriver, m->name);
    delete m;
}

}  // namespace

NTSTATUS InitializeUsbccidMiniDriver(PDRIVER_OBJECT driver, USBCCID_MINI_INIT_STRUCT* record) {
    if (!record || !record->Factory) return STATUS_INVALID_PARAMETER;
    if (record->Version > 2) return STATUS_UNSUCCESSFUL;
    // The name identifies the entry: a registration without one could never be found.
    const PUNICODE_STRING n = record->ServiceName;
    if (!n || !n->Buffer || n->Length < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    const std::u16string name(n->Buffer, n->Length / sizeof(WCHAR));
    // Taken again by the thread that loads the mini driver (the lock is a mutex, so that is
    // allowed); a registration from elsewhere is kept out of a binding that runs.
    AcquireMiniDriverLock();
    MiniDriverEntry* m = find(name);
    if (!m) {
        m = new (std::nothrow) MiniDriverEntry{};
        if (!m) {
            ReleaseMiniDriverLock();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m->name = name;
        m->driver = driver;
        InsertHeadList(&g_miniDrivers, &m->link);
    }
    m->record = *record;
    m->nameString.Buffer = m->name.data();
    m->nameString.Length = static_cast<USHORT>(m->name.size() * sizeof(WCHAR));
    m->nameString.MaximumLength = m->nameString.Length;
    m->record.ServiceName = &m->nameString;
    // Unloadable by its service name.
    if (driver) driver->Flags |= DRVO_LEGACY_DRIVER;
    ReleaseMiniDriverLock();
    return STATUS_SUCCESS;
}

NTSTATUS BindMiniDriver(const std::u16string& service, KMiniDriverBinding* b) {
    AcquireMiniDriverLock();
    MiniDriverEntry* m = find(service);
    if (!m) {
        const NTSTATUS s = callOnService(ZwLoadDriver, service);
        if (!NT_SUCCESS(s) && s != STATUS_IMAGE_ALREADY_LOADED) {
            ReleaseMiniDriverLock();
            return s;
        }
        m = find(service);
        if (!m) {
            ReleaseMiniDriverLock();
            return STATUS_UNSUCCESSFUL;
        }
    }
    const USBCCID_MINI_INIT_STRUCT& r = m->record;
    b->unit = 0;
    if (r.OwnUnitNumbers) {
        for (ULONG i = 0; i < kUnitsPerMask; ++i) {
            if (!(m->record.UnitMask & (1u << i))) {
                m->record.UnitMask |= 1u << i;
                b->unit = i + 1;
                break;
            }
        }
    }
    ++m->references;
    b->entry = m;
    b->factory = r.Factory;
    b->serviceName.clear();
    for (char16_t c : m->name) b->serviceName.push_back(c < 0x80 ? static_cast<char>(c) : '_');
    b->version = r.Version;
    b->readDelay = r.ReadDelay;
    b->abortSupported = !r.NoAbortSupport;
    b->timeExtensionsSupported = !r.NoTimeoutExtensionsSupported;
    // Version 1 records have no say: a second open stays allowed.
    b->sharedOpen = r.Version >= 2 ? r.AllowSharedOpen != 0 : true;
    ReleaseMiniDriverLock();
    return STATUS_SUCCESS;
}

void ReleaseMiniDriver(KMiniDriverBinding* b) {
    if (!b || !b->entry) return;
    AcquireMiniDriverLock();
    auto* m = static_cast<MiniDriverEntry*>(b->entry);
    b->entry = nullptr;
    if (b->unit && m->record.OwnUnitNumbers) m->record.UnitMask &= ~(1u << (b->unit - 1));
    if (--m->references <= 0) {
        RemoveEntryList(&m->link);
        unloadEntry(m);
    }
    ReleaseMiniDriverLock();
}

void UnloadAllMiniDrivers() {
    AcquireMiniDriverLock();
    while (!IsListEmpty(&g_miniDrivers)) {
        PLIST_ENTRY e = RemoveHeadList(&g_miniDrivers);
        unloadEntry(CONTAINING_RECORD(e, MiniDriverEntry, link));
    }
    ReleaseMiniDriverLock();
}

LONG MiniDriverReferences(const std::u16string& service) {
    AcquireMiniDriverLock();
    MiniDriverEntry* m = find(service);
    const LONG n = m ? m->references : -1;
    ReleaseMiniDriverLock();
    return n;
}

}  // namespace zorccid
