// The loader: driver modules from the driver store, DriverEntry and the unload with its checks,
// and the kernel's start and shutdown.
#include <dlfcn.h>

#include <algorithm>

#include "io_internal.h"
#include "kernel_internal.h"
#include "zv/driverstore/inf.h"
#include "zv/driverstore/store.h"

namespace zv::kernel::detail {
namespace {

// Lock order: g_loader alone, never held while a driver runs.
std::mutex g_loader;
// Owns the records in load order. The unique_ptr keeps each record at a fixed address while the
// vector grows, so the raw pointers handed out stay valid until forget() removes the record.
std::vector<std::unique_ptr<DriverRecord>> g_drivers;
KernelOptions g_options;
// Atomic because running() and registerBuiltinDriver() read it without g_startMutex.
std::atomic<bool> g_running{false};
std::mutex g_startMutex;

}  // namespace

const KernelOptions& options() { return g_options; }

// Asks the dynamic linker which module holds the address and compares load bases, so an address
// anywhere in a driver's module leads to its record. Null, an address in no module and a module
// that is no driver give null.
DriverRecord* driverOfAddress(const void* address) {
    if (!address) return nullptr;
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    std::lock_guard guard(g_loader);
    for (const auto& d : g_drivers) {
        if (d->base == info.dli_fbase) return d.get();
    }
    return nullptr;
}

DriverRecord* driverOfObject(PDRIVER_OBJECT object) {
    std::lock_guard guard(g_loader);
    for (const auto& d : g_drivers) {
        if (d->object == object) return d.get();
    }
    return nullptr;
}

// The copy lets callers run driver code while they walk it, since g_loader is free again on
// return. Its pointers last only until the record they name is forgotten.
std::vector<DriverRecord*> allDrivers() {
    std::lock_guard guard(g_loader);
    std::vector<DriverRecord*> out;
    for (const auto& d : g_drivers) out.push_back(d.get());
    return out;
}

namespace {

// Uses the same name comparison as ZwUnloadDriver, so load and unload agree on which service a
// name means.
DriverRecord* findLoaded(const std::string& service) {
    std::lock_guard guard(g_loader);
    for (const auto& d : g_drivers) {
        if (zv::driverstore::sameText(d->service, service)) return d.get();
    }
    return nullptr;
}

// Undoes the allocations of startDriver. Both buffers came from new[] in ownString, and the
// extension goes after its string because the string is reached through it.
void freeDriverObject(PDRIVER_OBJECT o) {
    delete[] o->DriverName.Buffer;
    delete[] o->DriverExtension->ServiceKeyName.Buffer;
    delete o->DriverExtension;
    delete o;
}

// The lengths count bytes, not characters: "ab" allocates 3 WCHARs and gives Length 4 and
// MaximumLength 6, the terminator counted only in the latter. The caller must delete[] the buffer.
UNICODE_STRING ownString(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = new WCHAR[s.size() + 1];
    std::copy(s.begin(), s.end(), u.Buffer);
    u.Buffer[s.size()] = 0;
    u.Length = static_cast<USHORT>(s.size() * 2);
    u.MaximumLength = static_cast<USHORT>(u.Length + 2);
    return u;
}

// Takes the record out of the list under the lock but frees it after the lock is released: dlclose
// can run the module's destructors, and a lookup from there would block on g_loader. A record no
// longer in the list is left alone. Afterwards d dangles.
void forget(DriverRecord* d) {
    std::unique_ptr<DriverRecord> gone;
    {
        std::lock_guard guard(g_loader);
        auto it = std::find_if(g_drivers.begin(), g_drivers.end(),
                               [&](const auto& p) { return p.get() == d; });
        if (it == g_drivers.end()) return;
        gone = std::move(*it);
        g_drivers.erase(it);
    }
    if (gone->object) freeDriverObject(gone->object);
    if (gone->module) dlclose(gone->module);
}

// What a driver leaves behind when it goes: each is a stop, as Windows' verifier would make it.
void checkLeftovers(DriverRecord* d, const char* when) {
    // Work already queued may still finish and finished threads are joined first, so only what
    // really stays behind is counted.
    waitForIdleQueues();
    joinFinishedThreads();
    std::string left = leftoversOf(d);
    const std::string io = ioLeftoversOf(d);
    if (!io.empty()) left += (left.empty() ? "" : "; ") + io;
    if (devicesOf(d) > 0)
        left +=
            (left.empty() ? "" : "; ") + std::to_string(devicesOf(d)) + " device(s) not deleted";
    if (!left.empty()) stop(std::string(when) + " left " + left, d);
}

}  // namespace

namespace {

// Makes the driver object and runs DriverEntry; module is null for a built-in driver.
NTSTATUS startDriver(const std::string& service, const std::string& imagePath, void* module,
                     PDRIVER_INITIALIZE entry, void* base, DriverRecord** out) {
    const std::string key = std::string(kServicesKey) + "\\" + service;
    auto rec = std::make_unique<DriverRecord>();
    rec->service = service;
    rec->imagePath = imagePath;
    rec->module = module;
    rec->base = base;
    // For the service "foo" this gives "\Driver\foo", and the registry path is
    // "\Registry\Machine\SYSTEM\CurrentControlSet\Services\foo".
    rec->driverName = u"\\Driver\\" + u16FromUtf8(service);
    rec->registryPath = u"\\Registry\\Machine\\" + u16FromUtf8(key);
    auto* o = new DRIVER_OBJECT{};
    o->Type = 4;
    o->Size = sizeof(DRIVER_OBJECT);
    o->DriverExtension = new DRIVER_EXTENSION{};
    o->DriverExtension->DriverObject = o;
    o->DriverExtension->ServiceKeyName = ownString(u16FromUtf8(service));
    o->DriverName = ownString(rec->driverName);
    o->DriverInit = entry;
    o->DriverStart = base;
    // Filled before the entry runs, so a major function the driver doesn't set still has a routine
    // to call.
    for (auto& f : o->MajorFunction) f = defaultDispatch();
    rec->object = o;
    DriverRecord* d = rec.get();
    {
        // The record is listed before DriverEntry runs, so lookups by address or object already
        // find the driver during it. The lock ends with this block because the entry may call back
        // into the loader.
        std::lock_guard guard(g_loader);
        g_drivers.push_back(std::move(rec));
    }
    // A temporary copy that is freed right after the entry returns: a driver that needs the path
    // later must copy it.
    UNICODE_STRING registryPath = ownString(d->registryPath);
    NTSTATUS status;
    {
        DriverScope scope(d);
        status = entry(o, &registryPath);
    }
    delete[] registryPath.Buffer;
    if (!NT_SUCCESS(status)) {
        // A driver whose entry failed is gone without its unload routine: it must leave nothing.
        checkLeftovers(d, "a failed DriverEntry");
        forget(d);
        return status;
    }
    // Devices made in DriverEntry are ready once it returns.
    for (PDEVICE_OBJECT dev = o->DeviceObject; dev; dev = dev->NextDevice)
        dev->Flags &= ~DO_DEVICE_INITIALIZING;
    if (out) *out = d;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS loadDriver(const std::string& service, DriverRecord** out) {
    if (self().irql != PASSIVE_LEVEL) stop("a driver load above PASSIVE_LEVEL");
    // A loaded driver is still handed out through out, although the status says that nothing was
    // loaded.
    if (DriverRecord* d = findLoaded(service)) {
        if (out) *out = d;
        return STATUS_IMAGE_ALREADY_LOADED;
    }
    // The name becomes one component of a registry key, so a separator in it would reach some
    // other key.
    if (service.empty() || service.find_first_of("\\/") != std::string::npos)
        return STATUS_OBJECT_NAME_INVALID;
    const std::string key = std::string(kServicesKey) + "\\" + service;
    auto image = readString(key, "ImagePath");
    if (!image) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string why;
    const auto path = zv::driverstore::storeModule(g_options.driverStore, *image, &why);
    if (!path) return STATUS_DRIVER_UNABLE_TO_LOAD;  // outside the store, or not ours to trust
    // RTLD_NOW makes an unresolved symbol fail here instead of at a call inside the driver.
    // RTLD_LOCAL keeps the module's symbols, DriverEntry among them, out of the lookup of modules
    // loaded later.
    void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return STATUS_DRIVER_UNABLE_TO_LOAD;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    Dl_info info{};
    if (!entry || dladdr(reinterpret_cast<void*>(entry), &info) == 0) {
        // No record holds the handle yet, so it is closed here. Once startDriver has it, forget()
        // closes it.
        dlclose(module);
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    return startDriver(service, *path, module, entry, info.dli_fbase, out);
}

NTSTATUS loadBuiltinDriver(const std::string& service, PDRIVER_INITIALIZE entry) {
    if (self().irql != PASSIVE_LEVEL) stop("a driver load above PASSIVE_LEVEL");
    if (findLoaded(service)) return STATUS_IMAGE_ALREADY_LOADED;
    if (!entry || service.empty() || service.find_first_of("\\/") != std::string::npos)
        return STATUS_OBJECT_NAME_INVALID;
    // The base is that of the module the entry is linked into. The module handle passed on stays
    // null, so forget() has nothing to dlclose.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(entry), &info) == 0) return STATUS_DRIVER_UNABLE_TO_LOAD;
    DriverRecord* d = nullptr;
    const NTSTATUS status = startDriver(service, "", nullptr, entry, info.dli_fbase, &d);
    // Part of the process: it stays when its last device goes.
    if (NT_SUCCESS(status)) d->object->Flags |= DRVO_LEGACY_DRIVER;
    return status;
}

// Without an unload routine nothing happens and the record stays, whichever status is returned.
// Otherwise the routine runs in the driver's scope, and d is gone when this returns.
NTSTATUS unloadDriver(DriverRecord* d, bool fromZwUnload) {
    if (!d->object->DriverUnload)
        return fromZwUnload ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    d->unloading = true;
    {
        DriverScope scope(d);
        d->object->DriverUnload(d->object);
    }
    // Must come before forget(): pending work may still run code of the module, and a stop report
    // names the driver through d.
    checkLeftovers(d, "the unload");
    forget(d);
    return STATUS_SUCCESS;
}

void unloadAllDrivers() {
    // One at a time from the current list: a driver's unload may unload others (its mini
    // drivers), so a list taken before would name drivers that are gone.
    for (;;) {
        const auto all = allDrivers();
        if (all.empty()) return;
        DriverRecord* d = all.front();
        // Tested here because unloadDriver would leave such a driver in the list and this loop
        // would never end.
        if (d->object->DriverUnload) {
            unloadDriver(d, false);
        } else {
            forget(d);  // a driver without an unload routine stays until the kernel goes
        }
    }
}

}  // namespace zv::kernel::detail

using namespace zv::kernel::detail;

NTSTATUS ZwLoadDriver(PUNICODE_STRING serviceKey) {
    const auto sub = machineSubkey(toU16(serviceKey));
    const std::string prefix = std::string(kServicesKey) + "\\";
    // Something must follow the prefix. "SYSTEM\CurrentControlSet\Services\foo" has 37 characters,
    // the prefix 34, so "foo" is passed on. A deeper path such as "foo\bar" is turned down by
    // loadDriver.
    if (!sub || sub->size() <= prefix.size() ||
        !zv::driverstore::sameText(sub->substr(0, prefix.size()), prefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    DriverRecord* d = nullptr;
    const NTSTATUS status = loadDriver(sub->substr(prefix.size()), &d);
    // Set only when this call loaded the driver, as an already loaded one comes back with a
    // failure status.
    if (NT_SUCCESS(status) && d) d->object->Flags |= DRVO_LEGACY_DRIVER;
    return status;
}

NTSTATUS ZwUnloadDriver(PUNICODE_STRING serviceKey) {
    const auto sub = machineSubkey(toU16(serviceKey));
    const std::string prefix = std::string(kServicesKey) + "\\";
    if (!sub || sub->size() <= prefix.size()) return STATUS_OBJECT_NAME_INVALID;
    const std::string service = sub->substr(prefix.size());
    for (DriverRecord* d : allDrivers()) {
        if (!zv::driverstore::sameText(d->service, service)) continue;
        // Refused before the unload routine runs, so a driver with devices is left untouched. The
        // shutdown path makes no such check.
        if (d->object->DeviceObject) return STATUS_DEVICE_BUSY;
        // Returns at once, since d may have been freed by the call.
        return unloadDriver(d, true);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace zv::kernel {

NTSTATUS start(const KernelOptions& opts) {
    // Start and shutdown exclude each other for their whole length. The mutex is not recursive, so
    // driver code run from either must call neither.
    std::lock_guard guard(g_startMutex);
    if (g_running) return STATUS_IMAGE_ALREADY_LOADED;
    // Options are complete before any part starts, because loadDriver takes the store path from
    // them. A second start leaves them as they were.
    g_options = opts;
    if (g_options.driverStore.empty()) g_options.driverStore = zv::driverstore::defaultStore();
    startExecutive(g_options);
    ioStart();
    pnpStart();
    // Set last, so registerBuiltinDriver refuses until all three parts are up.
    g_running = true;
    return STATUS_SUCCESS;
}

void shutdown() {
    std::lock_guard guard(g_startMutex);
    if (!g_running) return;
    // Stacks go first, then the drivers, while the executive still runs: unloading waits for its
    // queues and threads. I/O stops last.
    pnpStop();  // removes every stack
    unloadAllDrivers();
    waitForIdleQueues();
    joinAllThreads();
    stopExecutive();
    ioStop();
    g_running = false;
}

bool running() { return g_running.load(); }

NTSTATUS registerBuiltinDriver(const std::string& service, PDRIVER_INITIALIZE entry) {
    if (!g_running) return STATUS_UNSUCCESSFUL;
    return loadBuiltinDriver(service, entry);
}

// Names come in load order, and a driver whose DriverEntry is still running is already among them.
std::vector<std::string> loadedDrivers() {
    std::vector<std::string> out;
    for (DriverRecord* d : allDrivers()) out.push_back(d->service);
    return out;
}

void waitForIdle() { waitForIdleQueues(); }

std::string statusName(NTSTATUS status) {
    struct Name {
        NTSTATUS s;
        const char* n;
    };
    static const Name kNames[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
        {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID"},
        {STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
        {STATUS_DEVICE_REMOVED, "STATUS_DEVICE_REMOVED"},
        {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
        {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
        {STATUS_DRIVER_UNABLE_TO_LOAD, "STATUS_DRIVER_UNABLE_TO_LOAD"},
    };
    for (const auto& n : kNames) {
        if (n.s == status) return n.n;
    }
    // A status not in the table is shown as eight hex digits, so 0x1234 becomes "0x00001234". That
    // takes 11 bytes with the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

}  // namespace zv::kernel
