// The I/O manager: device objects and stacks, names and symbolic links, requests with their
// stack locations, completion, pending, cancel, cancel-safe queues, remove locks, MDLs, the
// requests the host sends for user mode, and the event log.
#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "io_internal.h"
#include "kernel_internal.h"

namespace zv::kernel::detail {
namespace {

// Lock order: g_io alone; never held while a driver runs.
std::mutex g_io;
// Holds plain pointers and takes no reference. IoDeleteDevice erases the name before it drops its
// own reference, so a deleted device can no longer be found by name.
std::map<std::u16string, PDEVICE_OBJECT> g_devicesByName;  // upper-case names
// The target keeps the case it was given; deviceByName folds it to upper case when the link is
// followed.
std::map<std::u16string, std::u16string> g_links;          // upper-case link -> target
// Membership here is the test for a real request. checkedPrivate looks up the bare address first,
// so it never reads through a pointer it does not know.
std::unordered_set<PIRP> g_liveIrps;
// The memory stays allocated while an entry is here, so its address cannot be given to a new
// request and a stale pointer still matches the right entry.
std::deque<IrpPrivate*> g_graveyard;  // recently freed requests, kept to name a second completion
constexpr std::size_t kGraveyardSize = 256;
// Guarded by g_io and incremented before use, so the first generated name ends in 00000001.
ULONG g_autoName = 0;

std::u16string linkKey(std::u16string link) {
    // "\??\X" and "\DosDevices\X" are one name.
    static const std::u16string kShort = u"\\??\\";
    static const std::u16string kLong = u"\\DOSDEVICES\\";
    link = upper(std::move(link));
    if (link.rfind(kShort, 0) == 0) link = kLong + link.substr(kShort.size());
    return link;
}

// Rounded up to a multiple of 16 so that the IRP placed behind the private part starts on a
// 16-byte step of the block; a size of 200 would give 208.
constexpr std::size_t kPrivateSize = (sizeof(IrpPrivate) + 15) & ~std::size_t{15};

}  // namespace

// The extension pointer is set once, in IoCreateDeviceSecure. A null device gives null, which lets
// callers test for both cases in one check.
DeviceRecord* record(PDEVICE_OBJECT device) {
    return device ? static_cast<DeviceRecord*>(device->DeviceObjectExtension) : nullptr;
}

// The private part sits directly in front of the IRP in one block, so this is plain pointer
// arithmetic. It holds only for requests made by allocateIrp; a pointer that comes from a driver
// must go through checkedPrivate first.
IrpPrivate* privateOf(PIRP irp) {
    return reinterpret_cast<IrpPrivate*>(reinterpret_cast<char*>(irp) - kPrivateSize);
}

// Lays out one block as private part, IRP, then stackSize stack locations, and registers the
// request as live. The count is raised to at least 1, so the location arithmetic has something to
// point at.
PIRP allocateIrp(CCHAR stackSize, IrpKind kind) {
    if (stackSize < 1) stackSize = 1;
    const std::size_t size = kPrivateSize + sizeof(IRP) +
                             static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    char* raw = new char[size]();
    auto* p = new (raw) IrpPrivate;
    p->kind = kind;
    // Other kinds get no owner: the kernel frees them on completion, so ioLeftoversOf must not
    // count them against a driver.
    p->owner = kind == IrpKind::Allocated ? self().driver : nullptr;
    PIRP irp = reinterpret_cast<PIRP>(raw + kPrivateSize);
    // The size passed covers the IRP and its stack locations but not the private part in front,
    // which the clearing in IoInitializeIrp must leave alone.
    IoInitializeIrp(irp, static_cast<USHORT>(sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION)),
                    stackSize);
    p->irp = irp;
    // Inserted last, when the request is fully set up, because checkedPrivate accepts it from this
    // moment on.
    std::lock_guard guard(g_io);
    g_liveIrps.insert(irp);
    return irp;
}

// Takes the request off the live set and parks its block in the graveyard instead of releasing it.
// At most one old block is released for each call, which keeps the graveyard at its limit.
void freeIrp(PIRP irp) {
    IrpPrivate* p = privateOf(irp);
    IrpPrivate* gone = nullptr;
    {
        std::lock_guard guard(g_io);
        if (!g_liveIrps.erase(irp)) stop("a request freed that is not live (freed twice?)");
        p->state = IrpState::Freed;
        // Clearing alone would keep the capacity, and up to 256 parked requests could then hold on
        // to large data buffers.
        p->systemBuffer.clear();
        p->systemBuffer.shrink_to_fit();
        g_graveyard.push_back(p);
        if (g_graveyard.size() > kGraveyardSize) {
            gone = g_graveyard.front();
            g_graveyard.pop_front();
        }
    }
    // Done after the lock is dropped; the block has left the deque, so nobody else can reach it.
    if (gone) {
        // The object was built with placement new inside a char array, so it needs an explicit
        // destructor call and then a delete[] of the array. The private part is at the start of
        // the block, so its address is the one to delete.
        gone->~IrpPrivate();
        delete[] reinterpret_cast<char*>(gone);
    }
}

// A live request, or a stop that says what the pointer is.
IrpPrivate* checkedPrivate(PIRP irp, const char* what) {
    std::lock_guard guard(g_io);
    // privateOf is called only once the address is known to be live.
    if (g_liveIrps.count(irp)) return privateOf(irp);
    for (IrpPrivate* p : g_graveyard) {
        if (p->irp == irp) {
            stop(std::string(what) +
                 " of a request that was completed and freed already (completed twice?)");
        }
    }
    stop(std::string(what) + " of something that is no request");
}

// Drops one of the references on a user request. The last one out compares the dispatch status
// with the pending mark and frees the request, whichever order the dispatch return and the
// completion came in. After this call the caller must not touch p.
void releaseUserRef(IrpPrivate* p) {
    // The acquire-release order makes the marks written by the other thread visible to the one
    // that does the comparison.
    if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Both the dispatch routine's return and the completion are behind us: their marks agree.
    if (p->dispatchStatus == STATUS_PENDING && !p->topPendingSeen) {
        stop("a dispatch routine returned STATUS_PENDING without marking the request pending",
             p->dispatchDriver);
    }
    if (p->dispatchStatus != STATUS_PENDING && p->topPendingSeen) {
        stop("a request was marked pending but its dispatch routine did not return STATUS_PENDING",
             p->dispatchDriver);
    }
    freeIrp(p->irp);
}

// Walks the NextDevice chain that IoCreateDeviceSecure builds and IoDeleteDevice unlinks from. A
// record without a driver object counts as 0.
std::size_t devicesOf(const DriverRecord* d) {
    std::size_t n = 0;
    for (PDEVICE_OBJECT dev = d->object ? d->object->DeviceObject : nullptr; dev;
         dev = dev->NextDevice) {
        ++n;
    }
    return n;
}

// An empty result means nothing was left over. Requests of the Built and User kinds have a null
// owner and so do not count for a real driver.
std::string ioLeftoversOf(const DriverRecord* d) {
    std::lock_guard guard(g_io);
    std::size_t n = 0;
    for (PIRP irp : g_liveIrps) n += privateOf(irp)->owner == d;
    return n ? std::to_string(n) + " request(s) allocated and not freed" : std::string();
}

PDEVICE_OBJECT deviceByName(const std::u16string& name) {
    std::lock_guard guard(g_io);
    auto it = g_devicesByName.find(upper(name));
    return it == g_devicesByName.end() ? nullptr : it->second;
}

// Returns a copy, so the result stays valid after the lock is dropped and the link is deleted. One
// level is resolved; a target that is itself a link is not followed.
std::optional<std::u16string> linkTarget(const std::u16string& link) {
    std::lock_guard guard(g_io);
    auto it = g_links.find(linkKey(link));
    if (it == g_links.end()) return std::nullopt;
    return it->second;
}

// Returns the device itself when nothing is attached above it. The device must not be null, and
// the result carries no reference.
PDEVICE_OBJECT topOfStack(PDEVICE_OBJECT device) {
    std::lock_guard guard(g_io);
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// The downward link is kept in the private record, as the public device object has just the upward
// one.
PDEVICE_OBJECT bottomOfStack(PDEVICE_OBJECT device) {
    std::lock_guard guard(g_io);
    while (record(device)->lower) device = record(device)->lower;
    return device;
}

void ioStart() {}

void ioStop() {
    std::lock_guard guard(g_io);
    for (IrpPrivate* p : g_graveyard) {
        p->~IrpPrivate();
        delete[] reinterpret_cast<char*>(p);
    }
    g_graveyard.clear();
}

}  // namespace zv::kernel::detail

using namespace zv::kernel::detail;

// ---- devices ------------------------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device) {
    // Without a security string the adminOnly setting of the record is left as it was constructed.
    return IoCreateDeviceSecure(driver, extensionSize, deviceName, deviceType, characteristics,
                                exclusive, nullptr, nullptr, device);
}

// Builds the device object, its driver extension and the private record, then publishes the name
// and the driver's device list under one lock. The out pointer is nulled early and set on success,
// so later failures leave null there.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extensionSize,
                              PUNICODE_STRING deviceName, ULONG deviceType, ULONG characteristics,
                              BOOLEAN exclusive, PCUNICODE_STRING sddl, LPCGUID,
                              PDEVICE_OBJECT* device) {
    if (self().irql != PASSIVE_LEVEL) stop("IoCreateDevice above PASSIVE_LEVEL");
    if (!driver || !device) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    DriverRecord* owner = driverOfObject(driver);
    // Allocated as pool of the driver, so that an injected failure reaches device creation.
    PVOID probe = ExAllocatePoolWithTag(NonPagedPool, 1, ZvPoolTag("IoDv"));
    if (!probe) return STATUS_INSUFFICIENT_RESOURCES;
    // The probe is given back at once. It exists for its failure path; the device's own storage
    // comes from new below.
    ExFreePoolWithTag(probe, ZvPoolTag("IoDv"));

    std::u16string name = deviceName ? toU16(deviceName) : std::u16string();
    auto* rec = new DeviceRecord;
    // The extension starts at the rounded-up end of the device object, so the block has 16 spare
    // bytes. If the object took 328 bytes, a 20-byte extension would start at 336 and end at 356,
    // within 328 + 32 + 16 = 376.
    const std::size_t extSize = (extensionSize + 15) & ~std::size_t{15};
    char* raw = new char[sizeof(DEVICE_OBJECT) + extSize + 16]();
    auto* dev = reinterpret_cast<PDEVICE_OBJECT>(raw);
    dev->Type = 3;
    // Uses the size the driver asked for, not the rounded one.
    dev->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    dev->DriverObject = driver;
    dev->DeviceExtension =
        extensionSize ? raw + ((sizeof(DEVICE_OBJECT) + 15) & ~std::size_t{15}) : nullptr;
    dev->DeviceType = deviceType;
    dev->Characteristics = characteristics;
    // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises this when the
    // device joins a stack.
    dev->StackSize = 1;
    dev->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    dev->DeviceObjectExtension = rec;
    rec->device = dev;
    rec->driver = owner;
    if (sddl) {
        // Anything granted to the world or to authenticated users opens it to the usual callers.
        const std::u16string text = upper(toU16(sddl));
        // "D:P(A;;GA;;;WD)" contains ";;;WD)", so the device is open.
        // "D:P(A;;GA;;;SY)(A;;GA;;;BA)" contains neither string, so it becomes admin only. The
        // text is upper-cased first so that case does not matter.
        rec->adminOnly = text.find(u";;;WD)") == std::u16string::npos &&
                         text.find(u";;;AU)") == std::u16string::npos;
    }
    {
        // The collision check and the insertion share one hold of the lock, otherwise two creators
        // could both find the name free.
        std::lock_guard guard(g_io);
        // A name passed by the caller wins over the flag. With neither, the device stays nameless
        // and is not entered in the map.
        if (name.empty() && (characteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "\\Device\\%08X", ++g_autoName);
            name = u16FromUtf8(buf);
        }
        if (!name.empty()) {
            if (g_devicesByName.count(upper(name))) {
                // The object is not registered or linked anywhere yet, so both parts are freed by
                // hand here.
                delete[] raw;
                delete rec;
                return STATUS_OBJECT_NAME_COLLISION;
            }
            g_devicesByName[upper(name)] = dev;
            dev->Flags |= DO_DEVICE_HAS_NAME;
        }
        rec->name = name;
        // New devices go to the head, so the driver's list runs from newest to oldest.
        dev->NextDevice = driver->DeviceObject;
        driver->DeviceObject = dev;
    }
    // From here the object registry owns the storage. The callback deletes the device as the char
    // array it was allocated as, not as a DEVICE_OBJECT.
    registerObject(dev, [dev, rec] {
        delete rec;
        delete[] reinterpret_cast<char*>(dev);
    });
    *device = dev;
    return STATUS_SUCCESS;
}

// Makes the device unreachable by name and through the driver's list, then gives up the creation
// reference. The deleted mark still matters afterwards: while other references keep the object
// alive, IofCallDriver stops on it and attaching to it fails.
VOID IoDeleteDevice(PDEVICE_OBJECT device) {
    DeviceRecord* rec = record(device);
    if (!rec || rec->deleted) stop("IoDeleteDevice of a device that is not there (deleted twice?)");
    {
        std::lock_guard guard(g_io);
        rec->deleted = true;
        if (!rec->name.empty()) g_devicesByName.erase(upper(rec->name));
        PDRIVER_OBJECT driver = device->DriverObject;
        // Walking the address of each link instead of the device lets the head and a middle entry
        // be unlinked by the same assignment.
        for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == device) {
                *p = device->NextDevice;
                break;
            }
        }
        // Both directions of the link are cut together; otherwise topOfStack on the lower device
        // would still arrive at this one.
        if (rec->lower) {  // deleted while attached: detach, as the stack cannot keep it
            rec->lower->AttachedDevice = nullptr;
            rec->lower = nullptr;
        }
    }
    // Called outside g_io, and last, since the storage may be gone when it returns.
    dereferenceObject(device);
}

// Puts source on top of the stack that target belongs to. The return value is the device directly
// below source, which differs from target when something was attached already; the driver must
// send requests there.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    std::lock_guard guard(g_io);
    if (!target || record(target)->deleted) return nullptr;
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = source;
    // One more location than the device below, so a request sized for the top has one for each
    // layer: stacking three single devices gives 1, 2 and 3.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    record(source)->lower = top;
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the one that is being
// removed from above it.
VOID IoDetachDevice(PDEVICE_OBJECT target) {
    std::lock_guard guard(g_io);
    PDEVICE_OBJECT above = target->AttachedDevice;
    if (!above) stop("IoDetachDevice of a device with nothing attached");
    record(above)->lower = nullptr;
    target->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) { return topOfStack(device); }

// The caller owes a dereference for the device returned.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT top = topOfStack(device);
    referenceObject(top);
    return top;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target) {
    if (!link || !target) return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(g_io);
    const std::u16string key = linkKey(toU16(link));
    if (g_links.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    g_links[key] = toU16(target);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
    if (!link) return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(g_io);
    // erase returns the number of entries removed, 0 or 1, which decides the status.
    return g_links.erase(linkKey(toU16(link))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Opens a file object on the named device but hands back the top of its stack, so requests pass
// through attached filters too. Both outputs are written on success alone.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device) {
    if (!name || !file || !device) return STATUS_INVALID_PARAMETER;
    std::u16string n = toU16(name);
    // A name that is no link is used unchanged as a device name.
    if (auto target = linkTarget(n)) n = *target;
    PDEVICE_OBJECT dev = deviceByName(n);
    if (!dev) return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT f = nullptr;
    const NTSTATUS status = createKernelFile(dev, &f);
    if (!NT_SUCCESS(status)) return status;
    *file = f;
    *device = topOfStack(dev);
    return STATUS_SUCCESS;
}

// For example 1.32 and 6.0 give TRUE, while 6.1 gives FALSE.
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
    // As Windows 10 answers: WDM 6.0 and every version before it.
    return (major < 6 || (major == 6 && minor == 0)) ? TRUE : FALSE;
}

// ---- requests -----------------------------------------------------------------------------------

VOID IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    // Wipes the stack locations along with the header, provided packetSize counts them.
    std::memset(irp, 0, packetSize);
    irp->Type = 6;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // Starts one past the top, as no driver owns the request yet. With 3 locations this is 4, and
    // the first IofCallDriver brings it to 3.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    // The locations follow the IRP directly. The pointer is also one past the last of them and
    // must move in step with CurrentLocation.
    irp->Tail.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    if (self().irql > DISPATCH_LEVEL) stop("IoAllocateIrp above DISPATCH_LEVEL");
    // A trial allocation, as in device creation, so that a simulated pool failure can make this
    // function return null.
    PVOID probe = ExAllocatePoolWithTag(NonPagedPool, 1, ZvPoolTag("Irp "));
    if (!probe) return nullptr;
    ExFreePoolWithTag(probe, ZvPoolTag("Irp "));
    return allocateIrp(stackSize, IrpKind::Allocated);
}

VOID IoFreeIrp(PIRP irp) {
    IrpPrivate* p = checkedPrivate(irp, "IoFreeIrp");
    // Built and User requests are freed by the completion path; freeing them here too would be a
    // second free.
    if (p->kind != IrpKind::Allocated) stop("IoFreeIrp of a request the driver did not allocate");
    // ownMdl tells an MDL attached by IoAllocateMdl from the one setDirectBuffer embeds in the
    // private part, which goes away with the request.
    if (irp->MdlAddress && p->ownMdl) stop("IoFreeIrp of a request that still has its MDL");
    freeIrp(irp);
}

// Resets a request for another trip without giving up its memory. The driver must still own it,
// and stack locations and completion routines have to be set again.
VOID IoReuseIrp(PIRP irp, NTSTATUS status) {
    IrpPrivate* p = checkedPrivate(irp, "IoReuseIrp");
    // Read before the reset, which clears the field.
    const CCHAR stackSize = irp->StackCount;
    IoInitializeIrp(irp, irp->Size, stackSize);
    irp->IoStatus.Status = status;
    // Without this a request that had been completed would be stopped as completed twice on its
    // next completion.
    p->state = IrpState::Owned;
}

namespace {
// Common start for the requests built on a driver's behalf. The stack is sized for the device
// given, so the request must be sent to that device or one below it. Null means the pool probe
// failed.
PIRP buildRequest(ULONG major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK status,
                  IrpKind kind) {
    PVOID probe = ExAllocatePoolWithTag(NonPagedPool, 1, ZvPoolTag("Irp "));
    if (!probe) return nullptr;
    ExFreePoolWithTag(probe, ZvPoolTag("Irp "));
    PIRP irp = allocateIrp(device->StackSize, kind);
    irp->UserIosb = status;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Thread = KeGetCurrentThread();
    // Stays the result if no driver on the way sets a status of its own.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The request has not been sent, so parameters go into the next location, the one the target
    // finds as its current location after IofCallDriver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(major);
    return irp;
}

}  // namespace

// Describes the buffer with the MDL inside the private part, so nothing needs freeing. The system
// address is the buffer address itself: data moves without a copy. A zero length leaves MdlAddress
// unset.
void zv::kernel::detail::setDirectBuffer(IrpPrivate* p, PVOID buffer, ULONG length) {
    if (!length) return;
    p->mdl = MDL{};
    p->mdl.StartVa = buffer;
    p->mdl.MappedSystemVa = buffer;
    p->mdl.ByteCount = length;
    p->mdl.Size = sizeof(MDL);
    p->mdl.MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED;
    p->irp->MdlAddress = &p->mdl;
    p->ownMdl = false;  // the kernel's, not the driver's
}

// The transfer method in the code decides how the buffers reach the driver: one copied buffer, a
// copied input plus an MDL for the output, or the raw pointers. A request built here is freed when
// it completes.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK status) {
    if (self().irql != PASSIVE_LEVEL) stop("IoBuildDeviceIoControlRequest above PASSIVE_LEVEL");
    if (!device) stop("IoBuildDeviceIoControlRequest without a device");
    PIRP irp = buildRequest(internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                            device, event, status, IrpKind::Built);
    if (!irp) return nullptr;
    IrpPrivate* p = privateOf(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            // Input and output share one buffer, sized for the larger. With 8 bytes in and 32 out
            // it has 32: the input in the first 8 and zeros in the rest.
            p->systemBuffer.assign(std::max(inputLength, outputLength), 0);
            if (inputLength && input) std::memcpy(p->systemBuffer.data(), input, inputLength);
            irp->AssociatedIrp.SystemBuffer =
                p->systemBuffer.empty() ? nullptr : p->systemBuffer.data();
            // Remembered for finishBuilt, which copies the result out on completion.
            p->copyBack = static_cast<std::uint8_t*>(output);
            p->copyBackLength = outputLength;
            irp->UserBuffer = output;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Only the input is copied for the direct methods; the output buffer is reached
            // through the MDL and needs no copy back.
            if (inputLength && input) {
                p->systemBuffer.assign(static_cast<std::uint8_t*>(input),
                                       static_cast<std::uint8_t*>(input) + inputLength);
                irp->AssociatedIrp.SystemBuffer = p->systemBuffer.data();
            }
            setDirectBuffer(p, output, outputLength);
            irp->UserBuffer = output;
            break;
        default:
            // The driver gets the caller's own pointers, with no copy and no MDL.
            next->Parameters.DeviceIoControl.Type3InputBuffer = input;
            irp->UserBuffer = output;
            break;
    }
    return irp;
}

namespace {
// Shared by the synchronous and asynchronous builders. Functions other than read and write carry
// just their major code; for those two the flags of the given device choose buffered, direct or
// raw access.
PIRP buildFsd(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
              PKEVENT event, PIO_STATUS_BLOCK status, IrpKind kind) {
    if (!device) stop("an FSD request without a device");
    PIRP irp = buildRequest(major, device, event, status, kind);
    if (!irp) return nullptr;
    IrpPrivate* p = privateOf(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        // Writes fill the Read member too, which relies on the Write parameters having the same
        // layout.
        next->Parameters.Read.Length = length;
        next->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
        if (device->Flags & DO_BUFFERED_IO) {
            // Zero-filled, so a read that reports more bytes than the driver wrote hands back
            // zeros and not old memory.
            p->systemBuffer.assign(length, 0);
            if (major == IRP_MJ_WRITE && length)
                std::memcpy(p->systemBuffer.data(), buffer, length);
            irp->AssociatedIrp.SystemBuffer = length ? p->systemBuffer.data() : nullptr;
            // A write has nothing to return, so copyBack stays unset and finishBuilt skips the
            // copy.
            if (major == IRP_MJ_READ) {
                p->copyBack = static_cast<std::uint8_t*>(buffer);
                p->copyBackLength = length;
            }
        } else if (device->Flags & DO_DIRECT_IO) {
            setDirectBuffer(p, buffer, length);
        } else {
            irp->UserBuffer = buffer;
        }
    }
    return irp;
}
}  // namespace

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK status) {
    if (self().irql != PASSIVE_LEVEL) stop("IoBuildSynchronousFsdRequest above PASSIVE_LEVEL");
    return buildFsd(major, device, buffer, length, offset, event, status, IrpKind::Built);
}

PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER offset, PIO_STATUS_BLOCK status) {
    if (self().irql > DISPATCH_LEVEL) stop("IoBuildAsynchronousFsdRequest above DISPATCH_LEVEL");
    // No event is passed, so finishBuilt signals nothing; the caller learns the outcome from the
    // status block or a completion routine.
    return buildFsd(major, device, buffer, length, offset, nullptr, status, IrpKind::Built);
}

// Moves the request down one stack location and runs the target's dispatch routine for it. The
// routine may complete and free the request, so irp is not read again after the call.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (self().irql > DISPATCH_LEVEL) stop("IoCallDriver above DISPATCH_LEVEL");
    if (!device) stop("IoCallDriver without a device");
    IrpPrivate* p = checkedPrivate(irp, "IoCallDriver");
    // With one location the count starts at 2; the first call takes it to 1 and a second call
    // stops here instead of running off the array.
    if (irp->CurrentLocation <= 1) stop("IoCallDriver with no stack location left for the device");
    DeviceRecord* rec = record(device);
    if (!rec || rec->deleted) stop("IoCallDriver to a deleted device");
    p->state = IrpState::Owned;
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Completion and cancel read the device back from this field to pass it to the driver's
    // routines.
    stack->DeviceObject = device;
    // Must come after the advance, as the major function belongs to the location just entered.
    PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[stack->MajorFunction];
    const KIRQL irql = self().irql;
    NTSTATUS status;
    {
        // Puts the called driver in charge for the length of the call; the scope ends before the
        // caller continues.
        DriverScope scope(rec->driver);
        status = routine(device, irp);
        if (self().irql != irql) stop("a dispatch routine returned at another IRQL");
    }
    return status;
}

namespace {

NTSTATUS invalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the constant because the request may be freed by the completion above.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Last step for a request built by the kernel: copy the data out, publish the status, free, then
// signal. The order matters, because the woken thread may at once read its buffer and reuse the
// event.
void finishBuilt(IrpPrivate* p) {
    PIRP irp = p->irp;
    // Only error statuses block the copy. A warning such as STATUS_BUFFER_OVERFLOW still delivers
    // its partial data.
    if (!NT_ERROR(irp->IoStatus.Status) && p->copyBack && !p->systemBuffer.empty()) {
        // Bounded by what the driver reported, what the caller can take and what the buffer holds:
        // 100 reported, 32 wanted and 64 held gives 32.
        const std::size_t n = std::min<std::size_t>(
            std::min<std::size_t>(irp->IoStatus.Information, p->copyBackLength),
            p->systemBuffer.size());
        std::memcpy(p->copyBack, p->systemBuffer.data(), n);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // Saved first, as the request is gone after freeIrp.
    PKEVENT event = irp->UserEvent;
    freeIrp(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

PDRIVER_DISPATCH zv::kernel::detail::defaultDispatch() { return invalidRequest; }

// Walks the stack locations upward from the current one, giving each completion routine its turn,
// and then finishes according to the kind of request. A routine can stop the walk by taking the
// request back; completing it again later resumes from where it stopped.
VOID IofCompleteRequest(PIRP irp, CCHAR) {
    if (self().irql > DISPATCH_LEVEL) stop("IoCompleteRequest above DISPATCH_LEVEL");
    IrpPrivate* p = checkedPrivate(irp, "IoCompleteRequest");
    if (p->state == IrpState::Completing || p->state == IrpState::Completed)
        stop("a request completed twice");
    if (irp->IoStatus.Status == STATUS_PENDING) stop("a request completed with STATUS_PENDING");
    // A routine still set could be run by IoCancelIrp on a request that is already finished.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        stop("a request completed with its cancel routine still set");
    if (irp->CurrentLocation > irp->StackCount)
        stop("IoCompleteRequest of a request no driver was given");
    p->state = IrpState::Completing;
    // Numbers this completion. If the count has changed when a routine returns, the request was
    // completed again in the meantime.
    const unsigned completion = ++p->completions;
    // With 3 locations and the lowest driver completing, the walk visits 1, 2 and 3 and ends with
    // CurrentLocation at 4.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        // The mark on the top location is what the sender sees; for user requests it is later
        // compared with the dispatch status.
        if (irp->CurrentLocation == irp->StackCount) p->topPending = irp->PendingReturned;
        // Copied out before the fields are cleared and the location is left. The routine stored
        // here was set by the driver above, for its own use.
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        const UCHAR control = stack->Control;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        // Stepping up before the call lets the routine find its own driver's location as the
        // current one.
        IoSkipCurrentIrpStackLocation(irp);
        // Read anew on each turn, as a completion routine may have changed the status.
        const NTSTATUS s = irp->IoStatus.Status;
        const bool invoke =
            routine &&
            ((NT_SUCCESS(s) && (control & SL_INVOKE_ON_SUCCESS)) ||
             (!NT_SUCCESS(s) && (control & SL_INVOKE_ON_ERROR)) ||
             (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // Past the top, the routine belongs to a sender that has no stack location, so it is
            // passed a null device.
            PDEVICE_OBJECT dev = irp->CurrentLocation > irp->StackCount
                                     ? nullptr
                                     : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // Handed back before the call: a routine that keeps the request may wake its
            // driver, which can free it before the routine has even returned.
            p->state = IrpState::Owned;
            NTSTATUS r;
            {
                // The location does not record whose routine this is, so the driver is found from
                // the code address.
                DriverScope scope(driverOfAddress(reinterpret_cast<const void*>(routine)));
                r = routine(dev, irp, context);
            }
            if (r == STATUS_MORE_PROCESSING_REQUIRED) return;  // the driver's again: touch nothing
            if (p->completions != completion) stop("a request completed twice");
            p->state = IrpState::Completing;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine to pass the mark on, it is copied to the next location up. A routine
            // that is called has to do this itself.
            IoMarkIrpPending(irp);
        }
    }
    p->state = IrpState::Completed;
    switch (p->kind) {
        case IrpKind::Built:
            finishBuilt(p);
            break;
        case IrpKind::User: {
            // Published before the reference is dropped, since the last holder compares it.
            p->topPendingSeen = p->topPending;
            // Moved out of the request so that the callback object outlives it, and run before the
            // release so that it still sees a valid request.
            auto done = std::move(p->onComplete);
            if (done) done(p);
            releaseUserRef(p);
            break;
        }
        case IrpKind::Allocated:
            stop(
                "a request the driver allocated was completed to the top (no completion routine "
                "took it back with STATUS_MORE_PROCESSING_REQUIRED)");
    }
}

// ---- cancel -------------------------------------------------------------------------------------

namespace {
// One lock for the cancel path of all requests.
KSPIN_LOCK g_cancelLock = 0;
}

VOID IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
VOID IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

// Marks the request cancelled and runs its cancel routine if one is set. FALSE means there was
// none to run; the mark stays, for the driver to notice later.
BOOLEAN IoCancelIrp(PIRP irp) {
    checkedPrivate(irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);  // read by a completion that may race
    // An atomic exchange: whoever gets the non-null pointer has the right to finish the request,
    // so a dequeue and a cancel cannot both take it.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine must release the lock itself and needs this level to do so.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT dev = irp->CurrentLocation <= irp->StackCount
                             ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                             : nullptr;
    {
        DriverScope scope(driverOfAddress(reinterpret_cast<const void*>(routine)));
        routine(dev, irp);
    }
    // The lock word holds the address of its owner's thread state, so this finds a lock left held
    // by this thread and ignores one taken by another.
    if (__atomic_load_n(&g_cancelLock, __ATOMIC_RELAXED) == reinterpret_cast<ULONG_PTR>(&self())) {
        stop("a cancel routine returned holding the cancel spin lock");
    }
    return TRUE;
}

// ---- cancel-safe queues -----------------------------------------------------------------------

namespace {
// Both structures begin with a ULONG type, which is how the single pointer in DriverContext[3] can
// stand for either a queue or a context.
constexpr ULONG kCsqType = 2, kCsqTypeEx = 3, kCsqContextType = 1;

PIO_CSQ csqOf(PIRP irp) {
    auto* any = static_cast<ULONG*>(irp->Tail.DriverContext[3]);
    if (!any) return nullptr;
    if (*any == kCsqContextType) return reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(any)->Csq;
    return reinterpret_cast<PIO_CSQ>(any);
}

// Clearing the context's Irp makes a later IoCsqRemoveIrp with that context return null instead of
// a request that has left the queue.
void forgetQueued(PIRP irp) {
    auto* any = static_cast<ULONG*>(irp->Tail.DriverContext[3]);
    if (any && *any == kCsqContextType) reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(any)->Irp = nullptr;
    irp->Tail.DriverContext[3] = nullptr;
}

// Cancel routine of every queued request. IoCancelIrp has taken the routine pointer already, so
// the removal functions skip this request and it is still in the queue when the lock is obtained.
VOID csqCancel(PDEVICE_OBJECT, PIRP irp) {
    // Released before the queue lock is taken, so the two are not nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PIO_CSQ csq = csqOf(irp);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    forgetQueued(irp);
    csq->CsqReleaseLock(csq, irql);
    // Called without the queue lock, so the driver's completion work can use the queue again.
    csq->CsqCompleteCanceledIrp(csq, irp);
}
}  // namespace

NTSTATUS IoCsqInitialize(PIO_CSQ csq, IO_CSQ_INSERT_IRP* insert, IO_CSQ_REMOVE_IRP* remove,
                         IO_CSQ_PEEK_NEXT_IRP* peek, IO_CSQ_ACQUIRE_LOCK* acquire,
                         IO_CSQ_RELEASE_LOCK* release, IO_CSQ_COMPLETE_CANCELED_IRP* complete) {
    csq->Type = kCsqType;
    csq->CsqInsertIrp = insert;
    csq->CsqRemoveIrp = remove;
    csq->CsqPeekNextIrp = peek;
    csq->CsqAcquireLock = acquire;
    csq->CsqReleaseLock = release;
    csq->CsqCompleteCanceledIrp = complete;
    csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, IO_CSQ_INSERT_IRP_EX* insert, IO_CSQ_REMOVE_IRP* remove,
                           IO_CSQ_PEEK_NEXT_IRP* peek, IO_CSQ_ACQUIRE_LOCK* acquire,
                           IO_CSQ_RELEASE_LOCK* release, IO_CSQ_COMPLETE_CANCELED_IRP* complete) {
    // The extended insert has another signature, so it is kept in ReservePointer and the plain
    // slot is null. The type must be changed with it, since IoCsqInsertIrpEx chooses by type.
    IoCsqInitialize(csq, nullptr, remove, peek, acquire, release, complete);
    csq->Type = kCsqTypeEx;
    csq->ReservePointer = reinterpret_cast<PVOID>(insert);
    return STATUS_SUCCESS;
}

// Queues a request so that a cancel at any moment finishes it once. The return value is the
// driver's insert status; a failure leaves the request with the caller, unqueued and not marked
// pending by this function.
NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context, PVOID insertContext) {
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    // Set while the queue lock is held: a cancel arriving now runs csqCancel, which waits for the
    // lock until the insertion is done.
    if (IoSetCancelRoutine(irp, csqCancel))
        stop("a request queued that has a cancel routine already");
    if (context) {
        context->Type = kCsqContextType;
        context->Irp = irp;
        context->Csq = csq;
        irp->Tail.DriverContext[3] = context;
    } else {
        irp->Tail.DriverContext[3] = csq;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (csq->Type == kCsqTypeEx) {
        status =
            reinterpret_cast<IO_CSQ_INSERT_IRP_EX*>(csq->ReservePointer)(csq, irp, insertContext);
    } else {
        csq->CsqInsertIrp(csq, irp);
    }
    if (!NT_SUCCESS(status)) {
        // Undoes the steps above, so the caller can complete the request without tripping the
        // check for a leftover cancel routine.
        IoSetCancelRoutine(irp, nullptr);
        forgetQueued(irp);
        csq->CsqReleaseLock(csq, irql);
        return status;
    }
    // Marked before the lock is released; afterwards another thread may dequeue and complete the
    // request.
    IoMarkIrpPending(irp);
    // If the flag is set but the exchange yields null, IoCancelIrp got the routine first and
    // csqCancel will remove the request, so nothing is done here.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before it was queued: nobody else will see it.
        csq->CsqRemoveIrp(csq, irp);
        forgetQueued(irp);
        csq->CsqReleaseLock(csq, irql);
        csq->CsqCompleteCanceledIrp(csq, irp);
        return status;
    }
    csq->CsqReleaseLock(csq, irql);
    return status;
}

VOID IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context) {
    IoCsqInsertIrpEx(csq, irp, context, nullptr);
}

// Returns the first matching request whose cancel routine could be taken, now owned by the caller,
// or null if there is none.
PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext) {
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    PIRP irp = csq->CsqPeekNextIrp(csq, nullptr, peekContext);
    while (irp) {
        if (IoSetCancelRoutine(irp, nullptr)) {
            csq->CsqRemoveIrp(csq, irp);
            forgetQueued(irp);
            break;
        }
        irp = csq->CsqPeekNextIrp(csq, irp, peekContext);  // being cancelled: its routine takes it
    }
    csq->CsqReleaseLock(csq, irql);
    return irp;
}

// Removes one particular request. Null means it was dequeued or cancelled already, or a cancel is
// under way, and the caller must not touch it.
PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context) {
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    PIRP irp = context->Irp;
    if (irp && IoSetCancelRoutine(irp, nullptr)) {
        csq->CsqRemoveIrp(csq, irp);
        forgetQueued(irp);
    } else {
        irp = nullptr;
    }
    csq->CsqReleaseLock(csq, irql);
    return irp;
}

// ---- remove locks ---------------------------------------------------------------------------

namespace {
// Keeps a count for each tag in a small table, so a release under a tag that was not acquired can
// be reported. A slot with a count of 0 is free, whatever tag it still shows.
void trackTag(PIO_REMOVE_LOCK lock, ULONG tag, int delta) {
    KIRQL irql;
    KeAcquireSpinLock(&lock->Dbg.Spin, &irql);
    ULONG i = 0;
    for (; i < kRemoveLockTagSlots; ++i) {
        if (lock->Dbg.Counts[i] > 0 && lock->Dbg.Tags[i] == tag) break;
    }
    if (delta > 0) {
        if (i == kRemoveLockTagSlots) {
            for (i = 0; i < kRemoveLockTagSlots && lock->Dbg.Counts[i] > 0; ++i) {
            }
        }
        if (i < kRemoveLockTagSlots) {  // more tags than slots are counted without their name
            lock->Dbg.Tags[i] = tag;
            ++lock->Dbg.Counts[i];
        }
    } else if (i < kRemoveLockTagSlots) {
        --lock->Dbg.Counts[i];
    } else {
        // When every slot is taken, the tag may be one that found no room on acquire, so an
        // unknown tag is let through.
        bool full = true;
        for (ULONG j = 0; j < kRemoveLockTagSlots; ++j) full &= lock->Dbg.Counts[j] > 0;
        if (!full) {
            // The spin lock is released first so that it is not left held by the stop.
            KeReleaseSpinLock(&lock->Dbg.Spin, irql);
            stop("a remove lock released with a tag it was not acquired with");
        }
    }
    KeReleaseSpinLock(&lock->Dbg.Spin, irql);
}
ULONG tagValue(PVOID tag) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(tag)); }
}  // namespace

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG, ULONG, ULONG size) {
    if (size != sizeof(IO_REMOVE_LOCK)) stop("a remove lock of another size");
    std::memset(lock, 0, sizeof *lock);
    // The count starts with a bias of 1, so it cannot reach 0 through matched acquires and
    // releases until the removal takes the bias away.
    lock->Common.IoCount = 1;
    lock->Dbg.Signature = tag;
    KeInitializeEvent(&lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, PCSTR, ULONG, ULONG) {
    // Counted before Removed is read. In the other order a removal could slip in between, see no
    // users and finish while this caller goes on.
    __atomic_add_fetch(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST)) {
        // Backing out may be the last decrement the remover waits for, so it has to signal as
        // well.
        if (__atomic_sub_fetch(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST) == 0) {
            KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    trackTag(lock, tagValue(tag), +1);
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG) {
    trackTag(lock, tagValue(tag), -1);
    const LONG left = __atomic_sub_fetch(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST);
    if (left < 0) stop("a remove lock released more often than acquired");
    if (left == 0) {
        if (!lock->Common.Removed) stop("a remove lock's count reached 0 before the removal");
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Called by a holder of the lock: refuses new users, drops the caller's hold and the bias, and
// waits for the rest. With two other holders the count goes from 4 to 2, and their releases bring
// it to 0 and set the event.
VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG) {
    if (self().irql != PASSIVE_LEVEL) stop("IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
    trackTag(lock, tagValue(tag), -1);
    // Must precede the decrements, because a release that reaches 0 stops if it finds Removed
    // unset.
    __atomic_store_n(&lock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST);            // the caller's
    if (__atomic_sub_fetch(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST) > 0) {  // the bias
        KeWaitForSingleObject(&lock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

// ---- MDLs ---------------------------------------------------------------------------------------

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
    auto* mdl =
        static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), ZvPoolTag("Mdl ")));
    if (!mdl) return nullptr;
    std::memset(mdl, 0, sizeof *mdl);
    mdl->Size = sizeof(MDL);
    // Holds the full address, not the start of its page, and ByteOffset stays 0. The sum of both,
    // used below, is therefore the buffer address.
    mdl->StartVa = virtualAddress;
    mdl->ByteCount = length;
    if (irp) {
        IrpPrivate* p = checkedPrivate(irp, "IoAllocateMdl");
        // A primary MDL replaces what the request points to; a secondary one goes to the end of
        // the chain.
        if (!secondary) {
            irp->MdlAddress = mdl;
            p->ownMdl = true;
        } else {
            // Following the address of each link makes an empty chain work the same way: the new
            // MDL then becomes the first.
            PMDL* tail = &irp->MdlAddress;
            while (*tail) tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL mdl) { ExFreePoolWithTag(mdl, ZvPoolTag("Mdl ")); }

// System and original addresses are the same here, so mapping means storing the address and
// setting the flags.
VOID MmBuildMdlForNonPagedPool(PMDL mdl) {
    mdl->MappedSystemVa = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
    mdl->MappedSystemVa = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
}

// The mapping flag and address stay, so the system address can still be read.
VOID MmUnlockPages(PMDL mdl) { mdl->MdlFlags &= ~MDL_PAGES_LOCKED; }

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    if (!mdl) return nullptr;
    // Maps on first use; later calls return the stored address.
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        mdl->MappedSystemVa = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

// ---- event log --------------------------------------------------------------------------------

namespace {
std::mutex g_logMutex;
std::vector<zv::kernel::EventLogEntry> g_log;
struct LogPacket {
    std::string source;
    std::vector<std::uint8_t> bytes;
};
// Packets handed out but not yet written or freed, keyed by the address the driver holds.
std::map<PVOID, LogPacket> g_packets;
constexpr std::size_t kLogLimit = 1000;
}  // namespace

// The driver gets a zeroed packet to fill in and must pass it to IoWriteErrorLogEntry or
// IoFreeErrorLogEntry. The smallest size accepted is the packet without its one built-in dump
// word.
PVOID IoAllocateErrorLogEntry(PVOID object, UCHAR entrySize) {
    if (!object || entrySize < sizeof(IO_ERROR_LOG_PACKET) - sizeof(ULONG) ||
        entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    std::string source = driverName(self().driver);
    // Type 3 is the value IoCreateDeviceSecure gives a device. Another object, such as a driver
    // object, leaves the current driver as the source.
    if (auto* dev = static_cast<PDEVICE_OBJECT>(object); dev->Type == 3 && record(dev)) {
        source = driverName(record(dev)->driver);
    }
    std::lock_guard guard(g_logMutex);
    LogPacket packet{source, std::vector<std::uint8_t>(
                                 std::max<std::size_t>(entrySize, sizeof(IO_ERROR_LOG_PACKET)), 0)};
    // Moving the packet into the map moves the vector's heap block along, so this address stays
    // valid and serves as the key.
    PVOID p = packet.bytes.data();
    g_packets[p] = std::move(packet);
    return p;
}

VOID IoWriteErrorLogEntry(PVOID entry) {
    std::lock_guard guard(g_logMutex);
    auto it = g_packets.find(entry);
    if (it == g_packets.end()) stop("IoWriteErrorLogEntry of no log entry");
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(entry);
    zv::kernel::EventLogEntry e;
    e.source = it->second.source;
    e.errorCode = packet->ErrorCode;
    e.uniqueErrorValue = packet->UniqueErrorValue;
    e.finalStatus = packet->FinalStatus;
    const std::size_t room =
        (it->second.bytes.size() - offsetof(IO_ERROR_LOG_PACKET, DumpData)) / sizeof(ULONG);
    // DumpDataSize comes from the driver in bytes and is cut to whole words and to the packet's
    // real room: 10 bytes give 2 words.
    const std::size_t words = std::min<std::size_t>(packet->DumpDataSize / sizeof(ULONG), room);
    e.dumpData.assign(packet->DumpData, packet->DumpData + words);
    // The oldest entry makes way, so the log keeps the latest 1000.
    if (g_log.size() >= kLogLimit) g_log.erase(g_log.begin());
    g_log.push_back(std::move(e));
    // Ends the life of the packet; writing the same entry again finds nothing and stops.
    g_packets.erase(it);
}

VOID IoFreeErrorLogEntry(PVOID entry) {
    std::lock_guard guard(g_logMutex);
    // An unknown or null entry is ignored, unlike in IoWriteErrorLogEntry.
    g_packets.erase(entry);
}

namespace zv::kernel {
std::vector<EventLogEntry> eventLog() {
    std::lock_guard guard(g_logMutex);
    // Returns a copy made under the lock, so the caller can read it while drivers go on logging.
    return g_log;
}
}  // namespace zv::kernel

// Nothing is registered; the answer depends on the device pointer alone.
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG) {
    return device ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
