// The USB bus driver: a built-in driver on its root device that reports one physical device
// object per attached device and serves the internal USB requests on it (descriptors,
// configuration and interface selection, bulk and interrupt transfers, class and vendor
// requests, pipe reset and abort, port status and reset, wait-wake). Transfers go to the device's
// back end asynchronously and complete in a DPC, as a host controller's completions do; one the
// back end answers while it is handed over completes on the submitting thread at DISPATCH_LEVEL,
// as a DPC queued below that level runs at once on its own processor.
#include "zv/usbd/bus.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "zv/kernel/bus_frame.h"
#include "zv/kernel/host.h"
#include "zv/usbd/usb.h"

namespace zv::usbd {
namespace {

// Pool tag on the buffers handed back to the PnP manager, the ID strings and the relation lists.
constexpr ULONG kTag = ZvPoolTag("ZvUb");
constexpr const char* kService = "zvusb";
constexpr const char* kRootHardwareId = "ZVUSB\\ROOT_HUB";
// Nobody's configuration descriptor is larger; a bigger claim is cut here.
constexpr ULONG kMaxConfiguration = 4096;

// Reads a little-endian 16-bit field, as USB descriptors store them: bytes 0x29 0x00 give 41. A
// field that does not lie wholly inside the buffer reads as 0, so callers need no bounds check of
// their own.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// One endpoint of the selected configuration. The address of this object is the pipe handle that
// client drivers hold, which is why pipes live in unique_ptrs: the vector may grow or be moved
// without changing a handle.
struct Pipe {
    UCHAR address = 0;
    UCHAR type = 0;
    USHORT maxPacket = 0;
    UCHAR interval = 0;
    // Upper limit for a single transfer, taken from the client's MaximumTransferSize or the
    // default when that is zero.
    ULONG maxTransfer = 0;
};

struct Port;

// One bulk or interrupt transfer on its way through the back end. The port's map owns it from just
// before submission until transferDpc takes it out, so the raw pointers in the DPC and in the back
// end's callback stay valid until then.
struct Transfer {
    // Keeps the port for the completion, which still takes the port's lock after the transfer
    // left the port's list (and a removal waiting for that list may already have let go of it).
    std::shared_ptr<Port> port;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    // The client's memory. OUT data is copied from it before submission and IN data is copied to
    // it in the DPC, so the back end does not see this pointer. It may be null when length is 0.
    UCHAR* buffer = nullptr;
    ULONG length = 0;
    bool in = false;
    UCHAR endpoint = 0;
    // The back end's name for the transfer, needed to cancel it. It means nothing until submitted
    // is set; both are written together under the port's lock.
    std::uint64_t id = 0;
    bool submitted = false;
    // Set when a cancel or abort finds the transfer before its id is known. bulkOrInterrupt reads
    // it right after submission and then does the cancel itself.
    bool cancelAsked = false;
    bool answered = false;  // by the back end while it took the transfer, on the same thread
    UsbResult result = UsbResult::Error;
    std::vector<std::uint8_t> data;
    KDPC dpc{};
};

struct Port : std::enable_shared_from_this<Port> {
    std::uint32_t number = 0;
    std::shared_ptr<UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    // Cleared once, by detach, and not set again: a device that is plugged back in gets a new
    // port. It is atomic because many paths test it without the lock.
    std::atomic<bool> present{true};
    // Filled in attach before the port is published and unchanged afterwards, so they are read
    // without the lock.
    std::vector<std::uint8_t> deviceDescriptor, configuration;
    std::mutex lock;  // what follows; never held while the back end or a driver runs
    std::condition_variable idle;
    std::vector<std::unique_ptr<Pipe>> pipes;  // of the selected configuration
    UCHAR configurationValue = 0;
    // Transfers in flight, keyed by their request so that a cancel routine can find them. Each
    // entry holds a reference back to this port, a cycle that is broken when the entry is erased.
    std::map<PIRP, std::shared_ptr<Transfer>> transfers;
    // The one pending wait-wake request. Whoever sets this back to null under the lock has taken
    // the request and must complete it.
    PIRP waitWake = nullptr;
    DEVICE_POWER_STATE power = PowerDeviceD0;

    // Byte 7 of a configuration descriptor holds its attributes. The size test covers the 9-byte
    // fixed part, so a short buffer counts as not capable.
    bool remoteWakeCapable() const {
        return configuration.size() >= 9 && (configuration[7] & USB_CONFIG_REMOTE_WAKEUP);
    }
    std::uint16_t idVendor() const { return le16(deviceDescriptor, 8); }
    std::uint16_t idProduct() const { return le16(deviceDescriptor, 10); }
    std::uint16_t bcdDevice() const { return le16(deviceDescriptor, 12); }
};

// Lives in the raw memory of a device object's extension. It holds a shared_ptr, so it is built
// with placement new and must be destroyed by hand before IoDeleteDevice, or the port's reference
// would leak.
struct Extension {
    bool isBus = false;
    std::shared_ptr<Port> port;  // child: its port
};

struct Bus {
    PDEVICE_OBJECT fdo = nullptr, lower = nullptr, pdo = nullptr;
    std::vector<std::shared_ptr<Port>> ports;
    // Number for the next port. It goes up only, so numbers, and the instance ids made from them,
    // are not reused while this bus exists.
    std::uint32_t next = 1;
};

// Lock order: g_lock, then a port's lock. Neither is held while a driver or a back end runs.
std::mutex g_lock;
Bus* g_bus = nullptr;
PDRIVER_OBJECT g_driver = nullptr;

Extension* ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

// Returns the status from its own parameter, because the request may already be freed when
// IoCompleteRequest returns.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Finishes a request that this driver does not handle with the status it came with, as plug and
// play and power requests require. The status is read first because the request may be gone after
// completion.
NTSTATUS keep(PIRP irp) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Builds the double-null-terminated list that ID queries return. The list "AB", "C" needs 1 + 3 +
// 2 = 6 characters: A B 0 C 0 0. An empty list gives a single null. Zero means the allocation
// failed; otherwise the buffer belongs to whoever receives the query's result.
ULONG_PTR multiString(const std::vector<std::string>& list) {
    std::size_t n = 1;
    for (const auto& s : list) n += s.size() + 1;
    auto* p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), kTag));
    if (!p) return 0;
    std::size_t at = 0;
    for (const auto& s : list) {
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a
        // different wide character.
        for (char c : s) p[at++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
        p[at++] = 0;
    }
    p[at] = 0;
    return reinterpret_cast<ULONG_PTR>(p);
}

std::string hex4(std::uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// Port 1 gives "0001". The buffer has room for the ten digits of the largest 32-bit number.
std::string instanceIdOf(const Port& p) {
    char b[16];
    std::snprintf(b, sizeof b, "%04u", p.number);
    return b;
}

// The first interface descriptor of the configuration, for the compatible ids.
const std::uint8_t* firstInterface(const Port& p) {
    const auto& c = p.configuration;
    // Starts after the configuration descriptor, whose first byte is its own length. With less
    // than a full header, the walk starts at the end and finds nothing.
    std::size_t at = c.size() >= 9 ? c[0] : c.size();
    while (at + 2 <= c.size()) {
        const std::uint8_t len = c[at];
        // Lengths come from the device. One below 2 could not cover its own length and type bytes,
        // and a zero would loop forever; one that runs past the buffer would be read out of
        // bounds. Either ends the walk.
        if (len < 2 || at + len > c.size()) break;
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 9) return &c[at];
        at += len;
    }
    return nullptr;
}

// Gives the two results a USB client looks at: the USBD status for the URB and the matching
// NTSTATUS for the request. Stall, overrun and a silent device share STATUS_UNSUCCESSFUL, so only
// the USBD status tells them apart.
NTSTATUS statusOf(UsbResult r, USBD_STATUS* usbd) {
    switch (r) {
        case UsbResult::Ok:
            *usbd = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        case UsbResult::Stall:
            *usbd = USBD_STATUS_STALL_PID;
            return STATUS_UNSUCCESSFUL;
        case UsbResult::Gone:
            *usbd = USBD_STATUS_DEVICE_GONE;
            return STATUS_DEVICE_NOT_CONNECTED;
        case UsbResult::Cancelled:
            *usbd = USBD_STATUS_CANCELED;
            return STATUS_CANCELLED;
        case UsbResult::Overrun:
            *usbd = USBD_STATUS_BUFFER_OVERRUN;
            return STATUS_UNSUCCESSFUL;
        case UsbResult::Error:
            break;
    }
    *usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS urbDone(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
    // The URB must be written before completion, since the submitter may free it as soon as its
    // completion routine runs.
    urb->UrbHeader.Status = usbd;
    return complete(irp, status);
}

// The buffer of a transfer URB: the MDL's system address, else the plain pointer.
UCHAR* bufferOf(PVOID buffer, PMDL mdl) {
    if (mdl) return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return static_cast<UCHAR*>(buffer);
}

// ---- transfers --------------------------------------------------------------------------------

void transferDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* raw = static_cast<Transfer*>(context);
    const std::shared_ptr<Port> port = raw->port;  // the transfer is still listed here
    Port* p = port.get();
    std::shared_ptr<Transfer> t;
    {
        // Removing the entry under the lock makes this call the owner of the transfer. The
        // reference moved into t keeps it alive for the rest of the function, and a later cancel
        // or abort no longer finds it.
        std::lock_guard guard(p->lock);
        auto it = p->transfers.find(raw->irp);
        if (it == p->transfers.end()) return;
        t = it->second;
        p->transfers.erase(it);
    }
    PIRP irp = t->irp;
    if (!IoSetCancelRoutine(irp, nullptr)) {
        // A cancel has taken the routine and holds the cancel lock while it still reads the
        // request: once the lock is free it is done with it and may find the transfer gone.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
    UsbResult r = t->result;
    if (!p->present) r = UsbResult::Gone;  // an unplug ends them all alike
    ULONG moved = 0;
    if (r == UsbResult::Ok && t->in) {
        // A reply larger than the client asked for is dropped whole instead of being cut: nothing
        // is copied and the reported length is 0. With a length of 64, 64 bytes or fewer succeed
        // and 65 become an overrun.
        if (t->data.size() > t->length) {
            r = UsbResult::Overrun;  // the device sent more than the transfer had room for
        } else {
            moved = static_cast<ULONG>(t->data.size());
            if (moved) std::memcpy(t->buffer, t->data.data(), moved);
        }
    } else if (r == UsbResult::Ok) {
        // For OUT the back end reports no byte count, so success means that the whole buffer was
        // sent.
        moved = t->length;
    }
    USBD_STATUS usbd;
    const NTSTATUS status = statusOf(r, &usbd);
    // The length field is both input and output: it held the size asked for and now tells how much
    // moved, which is 0 on a failure. It is written before completion because the URB belongs to
    // the client again after that.
    t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = moved;
    t->urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Wakes abortTransfers. The local reference to the port keeps the mutex and the condition
    // variable alive here even if the completion let go of the port's other owners.
    std::lock_guard guard(p->lock);
    p->idle.notify_all();
}

// Inline completions on this thread: one completion routine that submits again gets a DPC, so
// a chain of transfers answered at once does not nest without bound.
thread_local int t_inlineDepth = 0;
// The transfer this thread is handing to the back end, while it does.
thread_local Transfer* t_submitting = nullptr;

// Runs the completion on the submitting thread, at the level a real DPC would have, so the
// client's completion routine sees the same conditions either way. The depth counter is raised
// around it so that a transfer submitted from that routine takes the queued path.
void completeInline(Transfer* t) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ++t_inlineDepth;
    transferDpc(&t->dpc, t, nullptr, nullptr);
    --t_inlineDepth;
    KeLowerIrql(old);
}

void transferCancel(PDEVICE_OBJECT device, PIRP irp) {
    // IoCancelIrp calls a cancel routine with this spin lock held and leaves it to the routine to
    // release it. It is let go before the port's lock is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* p = ext(device)->port.get();
    std::uint64_t id = 0;
    {
        std::lock_guard guard(p->lock);
        auto it = p->transfers.find(irp);
        // The completion got there first and owns the request, so there is nothing left to cancel.
        if (it == p->transfers.end()) return;
        if (!it->second->submitted) {
            it->second->cancelAsked = true;  // submit() cancels once it has the id
            return;
        }
        id = it->second->id;
    }
    // Called without the lock, because the back end may answer from inside cancel(). The transfer
    // can also complete between the unlock and this call, so cancel() may see the id of one that
    // is already finished. The request itself is completed by transferDpc, not here.
    p->device->cancel(id);
}

// The handle comes from the client and is compared, not dereferenced, so a value that is not in
// the list gives null. The result is valid only while the caller holds the port's lock, since
// selecting a configuration or interface frees pipes.
const Pipe* pipeOf(Port* p, USBD_PIPE_HANDLE handle) {
    for (const auto& pipe : p->pipes) {
        if (pipe.get() == handle) return pipe.get();
    }
    return nullptr;
}

// Hands a transfer to the back end. The order is: check, list it, mark it pending, install the
// cancel routine, submit, then record the id. From the listing on it returns STATUS_PENDING
// whatever happens, and the outcome reaches the client through completion.
NTSTATUS bulkOrInterrupt(Port* p, PIRP irp, PURB urb) {
    auto& u = urb->UrbBulkOrInterruptTransfer;
    auto t = std::make_shared<Transfer>();
    {
        std::lock_guard guard(p->lock);
        const Pipe* pipe = pipeOf(p, u.PipeHandle);
        if (!pipe ||
            (pipe->type != USB_ENDPOINT_TYPE_BULK && pipe->type != USB_ENDPOINT_TYPE_INTERRUPT)) {
            return urbDone(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        t->endpoint = pipe->address;
        if (u.TransferBufferLength > pipe->maxTransfer)
            return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    t->port = p->shared_from_this();
    t->irp = irp;
    t->urb = urb;
    t->in = USB_ENDPOINT_DIRECTION_IN(t->endpoint);
    t->length = u.TransferBufferLength;
    t->buffer = bufferOf(u.TransferBuffer, u.TransferBufferMDL);
    if (t->length && !t->buffer)
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (!p->present) return urbDone(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    KeInitializeDpc(&t->dpc, transferDpc, t.get());
    std::vector<std::uint8_t> out;
    // OUT data is copied so that the back end owns what it sends and does not depend on the
    // client's buffer.
    if (!t->in && t->length) out.assign(t->buffer, t->buffer + t->length);
    {
        std::lock_guard guard(p->lock);
        // Listed before the cancel routine is installed, because both that routine and the DPC
        // look the transfer up by its request.
        p->transfers[irp] = t;
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, transferCancel);
    // A cancel that came before the routine was installed called nobody, so the flag is tested
    // again here. If IoSetCancelRoutine returns the routine, this thread has won and completes the
    // request itself. If it returns null, transferCancel has been taken; it sets cancelAsked, and
    // the transfer is submitted and then cancelled below.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
        std::lock_guard guard(p->lock);
        p->transfers.erase(irp);
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        u.TransferBufferLength = 0;  // nothing moved; the field still held what was asked for
        complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    Transfer* raw = t.get();
    // Saved and restored because submissions can nest on one thread: the back end may run code
    // during submit() that submits another transfer.
    Transfer* const outer = t_submitting;
    // An answer given during submit() is completed inline only when this thread is not already
    // inside an inline completion. Otherwise t_submitting is null, the callback's comparison
    // fails, and the answer goes through a queued DPC.
    t_submitting = t_inlineDepth == 0 ? raw : nullptr;
    const std::uint64_t id = p->device->submit(t->endpoint, std::move(out), t->in ? t->length : 0,
                                               [raw](UsbResult r, std::vector<std::uint8_t> data) {
                                                   raw->result = r;
                                                   raw->data = std::move(data);
                                                   if (t_submitting == raw) {
                                                       // Just notes the answer. Completing here would run
                                                       // the client's routine inside the back end's
                                                       // submit() and before the id is recorded.
                                                       raw->answered = true;
                                                       return;
                                                   }
                                                   KeInsertQueueDpc(&raw->dpc, nullptr, nullptr);
                                               });
    t_submitting = outer;
    bool cancelNow = false;
    {
        std::lock_guard guard(p->lock);
        auto it = p->transfers.find(irp);
        // The DPC may have run on another thread before submit() returned, and the client may even
        // have sent the same request again. Comparing the transfer as well as the key avoids
        // touching the newer one. The local t keeps raw valid in either case.
        if (it != p->transfers.end() && it->second.get() == raw) {
            raw->id = id;
            raw->submitted = true;
            // Also covers an unplug that slipped in after the presence check above: detach may
            // have gone through the list before this transfer was on it, so nobody else would
            // cancel it.
            cancelNow = raw->cancelAsked || !p->present;
        }
    }
    if (cancelNow) p->device->cancel(id);
    if (raw->answered) completeInline(raw);
    return STATUS_PENDING;
}

// Cancels the port's transfers (of one endpoint, or all) and waits until they completed.
void abortTransfers(Port* p, int endpoint, bool wait) {
    // The ids are collected under the lock and cancelled after it, since cancel() may complete a
    // transfer at once and the completion takes the same lock.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard guard(p->lock);
        for (auto& [irp, t] : p->transfers) {
            // The endpoint address includes the direction bit, so aborting 0x81 leaves 0x01
            // running. A negative value selects every endpoint.
            if (endpoint >= 0 && t->endpoint != endpoint) continue;
            if (t->submitted) {
                ids.push_back(t->id);
            } else {
                t->cancelAsked = true;
            }
        }
    }
    for (auto id : ids) p->device->cancel(id);
    // The wait blocks the thread, which is allowed at PASSIVE_LEVEL only. Above it, the function
    // returns with the cancels merely asked for.
    if (!wait || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    std::unique_lock lock(p->lock);
    // Waits for the list and not for the ids gathered above, so a transfer that is submitted to
    // the same endpoint meanwhile is waited for too.
    p->idle.wait(lock, [&] {
        return std::none_of(p->transfers.begin(), p->transfers.end(), [&](const auto& e) {
            return endpoint < 0 || e.second->endpoint == endpoint;
        });
    });
}

// ---- control requests --------------------------------------------------------------------------

NTSTATUS controlUrb(Port* p, PIRP irp, PURB urb, const SetupPacket& setup, PVOID buffer, PMDL mdl,
                    ULONG* length) {
    UCHAR* b = bufferOf(buffer, mdl);
    if (*length && !b)
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (!p->present) return urbDone(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    std::vector<std::uint8_t> data;
    // The top bit of bmRequestType gives the direction: set means the device sends. 0x80 and 0xA1
    // are reads, 0x21 is a write.
    const bool in = setup.bmRequestType & 0x80;
    if (!in && *length) data.assign(b, b + *length);
    // Control requests are synchronous: the back end answers before control() returns, so there is
    // no Transfer, no DPC and no cancel routine. An unplug during the call turns the answer into
    // Gone.
    const UsbResult r = p->device->control(setup, data);
    USBD_STATUS usbd;
    NTSTATUS status = statusOf(p->present ? r : UsbResult::Gone, &usbd);
    if (NT_SUCCESS(status) && in) {
        // The same rule as for bulk transfers: a reply that is too long is an error and copies
        // nothing. A shorter one is fine, and *length, which points into the URB, then tells the
        // client the real size.
        if (data.size() > *length) {
            status = statusOf(UsbResult::Overrun, &usbd);
            *length = 0;
        } else {
            if (!data.empty()) std::memcpy(b, data.data(), data.size());
            *length = static_cast<ULONG>(data.size());
        }
    } else if (!NT_SUCCESS(status)) {
        *length = 0;
    }
    return urbDone(irp, urb, usbd, status);
}

NTSTATUS vendorOrClass(Port* p, PIRP irp, PURB urb) {
    auto& u = urb->UrbControlVendorClassRequest;
    const USHORT f = urb->UrbHeader.Function;
    // Builds bmRequestType from the function code: type in bits 5 and 6, recipient in the low
    // bits, direction in bit 7. A class request to an interface that reads gives 0x20 | 0x01 |
    // 0x80 = 0xA1. submitUrb sends only class and vendor functions here, so whatever is not vendor
    // is class.
    UCHAR type = (f == URB_FUNCTION_VENDOR_DEVICE || f == URB_FUNCTION_VENDOR_INTERFACE ||
                  f == URB_FUNCTION_VENDOR_ENDPOINT)
                     ? 0x40
                     : 0x20;
    if (f == URB_FUNCTION_VENDOR_INTERFACE || f == URB_FUNCTION_CLASS_INTERFACE) type |= 0x01;
    if (f == URB_FUNCTION_VENDOR_ENDPOINT || f == URB_FUNCTION_CLASS_ENDPOINT) type |= 0x02;
    if (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) type |= 0x80;
    // Only bits 2 to 4 are taken from the client, so these cannot alter the direction, the type or
    // the recipient set above.
    type |= u.RequestTypeReservedBits & 0x1C;
    // The setup packet's length field has 16 bits; a larger value would be silently cut by the
    // cast below.
    if (u.TransferBufferLength > 0xFFFF)
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    SetupPacket s{type, u.Request, u.Value, u.Index,
                  static_cast<std::uint16_t>(u.TransferBufferLength)};
    return controlUrb(p, irp, urb, s, u.TransferBuffer, u.TransferBufferMDL,
                      &u.TransferBufferLength);
}

NTSTATUS getDescriptor(Port* p, PIRP irp, PURB urb) {
    auto& u = urb->UrbControlDescriptorRequest;
    if (u.TransferBufferLength > 0xFFFF)
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // The standard GET_DESCRIPTOR request: the value holds the type in the high byte and the index
    // in the low byte, so type 3 with index 2 gives 0x0302.
    SetupPacket s{0x80, 6, static_cast<std::uint16_t>(u.DescriptorType << 8 | u.Index),
                  u.LanguageId, static_cast<std::uint16_t>(u.TransferBufferLength)};
    return controlUrb(p, irp, urb, s, u.TransferBuffer, u.TransferBufferMDL,
                      &u.TransferBufferLength);
}

// ---- configuration ---------------------------------------------------------------------------

// The interface descriptor (number, alternate) of the device's configuration and its endpoints.
bool findInterface(const Port& p, UCHAR number, UCHAR alternate, const std::uint8_t** iface,
                   std::vector<const std::uint8_t*>* endpoints) {
    const auto& c = p.configuration;
    std::size_t at = c.size() >= 9 ? c[0] : c.size();
    *iface = nullptr;
    // Collects the endpoints that stand between the matching interface descriptor and the next
    // one. With a 9-byte header, an interface at 9, an endpoint at 18 and another interface at 25,
    // a match at 9 takes the endpoint at 18 and stops at 25.
    while (at + 2 <= c.size()) {
        const std::uint8_t len = c[at];
        if (len < 2 || at + len > c.size()) break;
        const std::uint8_t type = c[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (*iface) break;
            if (len >= 9 && c[at + 2] == number && c[at + 3] == alternate) *iface = &c[at];
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && *iface && len >= 7) {
            endpoints->push_back(&c[at]);
        }
        at += len;
    }
    return *iface != nullptr;
}

// Checks one interface entry of the client's URB against the device's descriptors, fills in its
// results and appends one new pipe per endpoint. The new pipes become valid handles only once the
// caller moves them into the port.
USBD_STATUS fillInterface(Port* p, PUSBD_INTERFACE_INFORMATION info, ULONG room,
                          std::vector<std::unique_ptr<Pipe>>* pipes) {
    // The room left in the URB is tested first, since info->Length itself may only be read if the
    // entry fits.
    if (room < GET_USBD_INTERFACE_SIZE(0) || info->Length > room ||
        info->Length < GET_USBD_INTERFACE_SIZE(0))
        return USBD_STATUS_INVALID_PARAMETER;
    const std::uint8_t* d = nullptr;
    std::vector<const std::uint8_t*> eps;
    if (!findInterface(*p, info->InterfaceNumber, info->AlternateSetting, &d, &eps))
        return USBD_STATUS_INVALID_PARAMETER;
    // The entry must have space for as many pipes as the descriptor lists. This runs before the
    // first write to info->Pipes, so the loop below stays inside the entry.
    if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(eps.size())))
        return USBD_STATUS_INVALID_PARAMETER;
    info->Class = d[5];
    info->SubClass = d[6];
    info->Protocol = d[7];
    info->InterfaceHandle = p;
    info->NumberOfPipes = static_cast<ULONG>(eps.size());
    for (std::size_t i = 0; i < eps.size(); ++i) {
        auto pipe = std::make_unique<Pipe>();
        pipe->address = eps[i][2];
        pipe->type = eps[i][3] & USB_ENDPOINT_TYPE_MASK;
        pipe->maxPacket = static_cast<USHORT>(eps[i][4] | (eps[i][5] << 8));
        pipe->interval = eps[i][6];
        PUSBD_PIPE_INFORMATION pi = &info->Pipes[i];
        // MaximumTransferSize is an input here, the client's own limit for the pipe; zero asks for
        // the default.
        pipe->maxTransfer =
            pi->MaximumTransferSize ? pi->MaximumTransferSize : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        pi->EndpointAddress = pipe->address;
        pi->PipeType = static_cast<USBD_PIPE_TYPE>(pipe->type);
        pi->MaximumPacketSize = pipe->maxPacket;
        pi->Interval = pipe->interval;
        pi->PipeHandle = pipe.get();
        pi->PipeFlags = 0;
        pipes->push_back(std::move(pipe));
    }
    return USBD_STATUS_SUCCESS;
}

NTSTATUS selectConfiguration(Port* p, PIRP irp, PURB urb) {
    auto& u = urb->UrbSelectConfiguration;
    if (!p->present) return urbDone(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    // Selecting replaces the pipes, so transfers on the old ones are ended first.
    abortTransfers(p, -1, true);
    // A null descriptor asks to unconfigure the device. The pipes go first, so their handles are
    // refused from then on.
    if (!u.ConfigurationDescriptor) {
        {
            std::lock_guard guard(p->lock);
            p->pipes.clear();
            p->configurationValue = 0;
        }
        p->device->setConfiguration(0);
        u.ConfigurationHandle = nullptr;
        return urbDone(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    const UCHAR value = reinterpret_cast<const UCHAR*>(u.ConfigurationDescriptor)[5];
    // The client passes its own copy of the descriptor. Only the configuration read at attach can
    // be selected, so its value must match that one.
    if (p->configuration.size() < 9 || p->configuration[5] != value) {
        return urbDone(irp, urb, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR,
                       STATUS_INVALID_PARAMETER);
    }
    // The structure already contains one interface entry, so the entries start at its size minus
    // that entry.
    const ULONG header = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    if (urb->UrbHeader.Length < header + GET_USBD_INTERFACE_SIZE(0))
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // Pipes are collected aside and replace the port's pipes only after the device has accepted
    // everything. On any earlier return the port keeps the pipes it had.
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<std::pair<UCHAR, UCHAR>> alternates;
    ULONG offset = header;
    // Entries follow each other, each as long as its own Length says. fillInterface has checked
    // that Length is at least the minimum size and no more than the room left, so the offset
    // always advances and does not pass the end. A rest too small for an entry is ignored.
    while (offset + GET_USBD_INTERFACE_SIZE(0) <= urb->UrbHeader.Length) {
        auto* info =
            reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(urb) + offset);
        const USBD_STATUS s = fillInterface(p, info, urb->UrbHeader.Length - offset, &pipes);
        if (!USBD_SUCCESS(s)) return urbDone(irp, urb, s, STATUS_INVALID_PARAMETER);
        // Alternate 0 is what an interface has right after its configuration is set, so only other
        // alternates need a request to the device.
        if (info->AlternateSetting)
            alternates.emplace_back(info->InterfaceNumber, info->AlternateSetting);
        offset += info->Length;
    }
    UsbResult r = p->device->setConfiguration(value);
    // Alternates can be set only after the configuration. The first failure stops further requests
    // and becomes the result.
    for (const auto& [number, alt] : alternates) {
        if (r == UsbResult::Ok) r = p->device->setInterface(number, alt);
    }
    USBD_STATUS usbd;
    const NTSTATUS status = statusOf(r, &usbd);
    if (NT_SUCCESS(status)) {
        std::lock_guard guard(p->lock);
        p->pipes = std::move(pipes);
        p->configurationValue = value;
        u.ConfigurationHandle = p;
    }
    return urbDone(irp, urb, usbd, status);
}

NTSTATUS selectInterface(Port* p, PIRP irp, PURB urb) {
    auto& u = urb->UrbSelectInterface;
    if (!p->present) return urbDone(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    // The handle given out by selectConfiguration is the port's address. It counts only while a
    // configuration is selected, so an unconfigured or removed device is refused.
    if (u.ConfigurationHandle != p || !p->configurationValue)
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    const ULONG header = sizeof(_URB_SELECT_INTERFACE) - sizeof(USBD_INTERFACE_INFORMATION);
    if (urb->UrbHeader.Length < header)
        return urbDone(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    std::vector<std::unique_ptr<Pipe>> pipes;
    const USBD_STATUS s = fillInterface(p, &u.Interface, urb->UrbHeader.Length - header, &pipes);
    if (!USBD_SUCCESS(s)) return urbDone(irp, urb, s, STATUS_INVALID_PARAMETER);
    const UsbResult r =
        p->device->setInterface(u.Interface.InterfaceNumber, u.Interface.AlternateSetting);
    USBD_STATUS usbd;
    const NTSTATUS status = statusOf(r, &usbd);
    if (NT_SUCCESS(status)) {
        std::lock_guard guard(p->lock);
        // The interface's old pipes go; those of other interfaces stay.
        std::vector<std::unique_ptr<Pipe>> kept;
        const std::uint8_t* d = nullptr;
        std::vector<const std::uint8_t*> eps;
        // A pipe does not record its interface, so its address is looked up in alternates 0 to 7
        // of the interface being changed. If alternate 0 has 0x81 and alternate 1 has 0x81 and
        // 0x02, old pipes with either address are dropped, and a pipe at 0x83 of another interface
        // stays with its handle.
        for (auto& pipe : p->pipes) {
            bool mine = false;
            for (UCHAR alt = 0; alt < 8 && !mine; ++alt) {
                eps.clear();
                if (findInterface(*p, u.Interface.InterfaceNumber, alt, &d, &eps)) {
                    for (auto* e : eps) mine |= e[2] == pipe->address;
                }
            }
            if (!mine) kept.push_back(std::move(pipe));
        }
        for (auto& pipe : pipes) kept.push_back(std::move(pipe));
        p->pipes = std::move(kept);
    }
    return urbDone(irp, urb, usbd, status);
}

NTSTATUS pipeRequest(Port* p, PIRP irp, PURB urb) {
    UCHAR address;
    {
        std::lock_guard guard(p->lock);
        const Pipe* pipe = pipeOf(p, urb->UrbPipeRequest.PipeHandle);
        if (!pipe)
            return urbDone(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        // Only the address is carried out of the lock, because the pipe may be freed once it is
        // released.
        address = pipe->address;
    }
    // An abort needs no answer from the device, so it is served before the presence test and
    // succeeds after an unplug too.
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        abortTransfers(p, address, true);
        return urbDone(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    if (!p->present) return urbDone(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    USBD_STATUS usbd;
    const NTSTATUS status = statusOf(p->device->clearHalt(address), &usbd);
    return urbDone(irp, urb, usbd, status);
}

// Every URB ends up completed by the handler it is sent to; nothing here touches the request after
// the handler returns. An unknown function gets an error in the URB as well as in the request.
NTSTATUS submitUrb(Port* p, PIRP irp, PURB urb) {
    if (!urb) return complete(irp, STATUS_INVALID_PARAMETER);
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return selectConfiguration(p, irp, urb);
        case URB_FUNCTION_SELECT_INTERFACE:
            return selectInterface(p, irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            return pipeRequest(p, irp, urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return bulkOrInterrupt(p, irp, urb);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return getDescriptor(p, irp, urb);
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
            return vendorOrClass(p, irp, urb);
        default:
            return urbDone(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS childInternal(Port* p, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return submitUrb(p, irp, static_cast<PURB>(st->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            auto* bits = static_cast<PULONG>(st->Parameters.Others.Argument1);
            if (!bits) return complete(irp, STATUS_INVALID_PARAMETER);
            *bits = p->present ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
            return complete(irp, STATUS_SUCCESS);
        }
        case IOCTL_INTERNAL_USB_RESET_PORT: {
            if (!p->present) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
            // Transfers are ended before the reset. The configuration and its pipes stay selected
            // on this side, so the client's handles still work afterwards.
            abortTransfers(p, -1, true);
            USBD_STATUS usbd;
            return complete(irp, statusOf(p->device->resetPort(), &usbd));
        }
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- the children's plug and play and power ----------------------------------------------------

void deletePort(const std::shared_ptr<Port>& p) {
    abortTransfers(p.get(), -1, true);
    PDEVICE_OBJECT pdo = p->pdo;
    // Cleared before the deletion, so a second call finds no device object to delete.
    p->pdo = nullptr;
    {
        std::lock_guard guard(g_lock);
        if (g_bus) {
            auto& v = g_bus->ports;
            v.erase(std::remove(v.begin(), v.end(), p), v.end());
        }
    }
    p->device->detached();
    if (pdo) {
        ext(pdo)->~Extension();
        IoDeleteDevice(pdo);
    }
}

NTSTATUS childQueryId(Port* p, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const std::string base = "USB\\VID_" + hex4(p->idVendor()) + "&PID_" + hex4(p->idProduct());
    std::vector<std::string> ids;
    switch (st->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            ids = {base};
            break;
        case BusQueryHardwareIDs:
            ids = hardwareIds(p->idVendor(), p->idProduct(), p->bcdDevice());
            break;
        case BusQueryCompatibleIDs: {
            const std::uint8_t* i = firstInterface(*p);
            // Without a usable interface descriptor there is no class to report, so the query
            // keeps its status and the device is matched by its hardware ids alone.
            if (!i) return keep(irp);
            char b[64];
            // From the most to the least specific, the order in which the PnP manager prefers a
            // match. Bytes 5 to 7 of the interface descriptor are class, subclass and protocol.
            std::snprintf(b, sizeof b, "USB\\Class_%02X&SubClass_%02X&Prot_%02X", i[5], i[6], i[7]);
            ids.push_back(b);
            std::snprintf(b, sizeof b, "USB\\Class_%02X&SubClass_%02X", i[5], i[6]);
            ids.push_back(b);
            std::snprintf(b, sizeof b, "USB\\Class_%02X", i[5]);
            ids.push_back(b);
            break;
        }
        case BusQueryInstanceID:
            ids = {instanceIdOf(*p)};
            break;
        default:
            return keep(irp);
    }
    const ULONG_PTR text = multiString(ids);
    return text ? complete(irp, STATUS_SUCCESS, text)
                : complete(irp, STATUS_INSUFFICIENT_RESOURCES);
}

NTSTATUS childPnp(PDEVICE_OBJECT device, PIRP irp) {
    // A copy, not a reference into the extension: on removal deletePort destroys the extension,
    // and the port must outlive that.
    std::shared_ptr<Port> p = ext(device)->port;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_QUERY_ID:
            return childQueryId(p.get(), irp);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = st->Parameters.DeviceCapabilities.Capabilities;
            const bool wake = p->remoteWakeCapable();
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
            caps->Address = p->number;
            caps->UINumber = p->number;
            caps->DeviceD2 = 1;
            caps->WakeFromD2 = wake;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Gives the device power state for each system sleep state. With remote wake, S1 to S3
            // map to D2, from which the device can still signal, and S4 and S5 to D3. Without it
            // they are all D3.
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] =
                    wake && s <= PowerSystemSleeping3 ? PowerDeviceD2 : PowerDeviceD3;
            caps->SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
            caps->DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
            return complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Only the target relation is a question for the device object itself; other types go
            // back unchanged.
            if (st->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return keep(irp);
            auto* rel = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
            if (!rel) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = 1;
            rel->Objects[0] = device;
            // The receiver of a relation list drops one reference per object, so one is taken for
            // it here. The structure has room for one object, which is all this list needs.
            ObReferenceObject(device);
            return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
        }
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            if (!p->present) {
                // The flag is added to the bits already gathered, so what drivers above have
                // reported is kept.
                return complete(irp, STATUS_SUCCESS,
                                irp->IoStatus.Information | PNP_DEVICE_REMOVED);
            }
            return keep(irp);
        case IRP_MN_SURPRISE_REMOVAL:
            abortTransfers(p.get(), -1, true);
            return complete(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE:
            abortTransfers(p.get(), -1, true);
            {
                std::lock_guard guard(p->lock);
                p->pipes.clear();
                p->configurationValue = 0;
            }
            // The request is completed before the device object it was sent to can be deleted.
            complete(irp, STATUS_SUCCESS);
            // A device that is still plugged in keeps its device object and port, so that it can
            // be started again. Only an unplugged one is deleted here.
            if (!p->present) deletePort(p);
            return STATUS_SUCCESS;
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return complete(irp, STATUS_SUCCESS);
        default:
            return keep(irp);
    }
}

void waitWakeCancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* p = ext(device)->port.get();
    {
        std::lock_guard guard(p->lock);
        // detach or remoteWakeup may already have taken the request; it is then theirs to
        // complete.
        if (p->waitWake != irp) return;
        p->waitWake = nullptr;
    }
    complete(irp, STATUS_CANCELLED);
}

NTSTATUS childPower(PDEVICE_OBJECT device, PIRP irp) {
    Port* p = ext(device)->port.get();
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    // Must come before the power request is completed, or the next one would not be sent to this
    // device.
    PoStartNextPowerIrp(irp);
    switch (st->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (st->Parameters.Power.Type == DevicePowerState) {
                PoSetPowerState(device, DevicePowerState, st->Parameters.Power.State);
                std::lock_guard guard(p->lock);
                p->power = st->Parameters.Power.State.DeviceState;
            }
            return complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_POWER:
            return complete(irp, STATUS_SUCCESS);
        case IRP_MN_WAIT_WAKE: {
            if (!p->remoteWakeCapable()) return complete(irp, STATUS_NOT_SUPPORTED);
            // Matches the capabilities reported above: waking is offered down to S3 and no deeper.
            if (st->Parameters.WaitWake.PowerState > PowerSystemSleeping3)
                return complete(irp, STATUS_INVALID_DEVICE_STATE);
            {
                std::lock_guard guard(p->lock);
                // A single request can wait per port; a second one is turned away and the first
                // stays.
                if (p->waitWake) return complete(irp, STATUS_DEVICE_BUSY);
                p->waitWake = irp;
            }
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, waitWakeCancel);
            if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) &&
                IoSetCancelRoutine(irp, nullptr)) {
                {
                    std::lock_guard guard(p->lock);
                    p->waitWake = nullptr;
                }
                complete(irp, STATUS_CANCELLED);
            }
            return STATUS_PENDING;
        }
        default:
            return keep(irp);
    }
}

// ---- the bus -----------------------------------------------------------------------------------

NTSTATUS busPnp(PDEVICE_OBJECT device, PIRP irp) {
    // The shared bus code gets the lock and the bus pointer to work on, and two callbacks for what
    // only this driver knows: how to delete a port and how to destroy its extension, which has a
    // C++ destructor.
    return zv::kernel::dispatchBuiltinBusPnp(device, irp, g_lock, g_bus, kTag, deletePort,
                                             [device] { ext(device)->~Extension(); });
}

// The bus and its children belong to one driver object and so share this entry point; isBus tells
// them apart. Children answer requests themselves, as they are the bottom of their stack, while
// the bus passes power requests down.
NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (!e->isBus) {
        switch (st->MajorFunction) {
            case IRP_MJ_PNP:
                return childPnp(device, irp);
            case IRP_MJ_POWER:
                return childPower(device, irp);
            case IRP_MJ_INTERNAL_DEVICE_CONTROL:
                return childInternal(e->port.get(), irp);
            case IRP_MJ_SYSTEM_CONTROL:
                return keep(irp);
            default:
                return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    switch (st->MajorFunction) {
        case IRP_MJ_PNP:
            return busPnp(device, irp);
        case IRP_MJ_POWER: {
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            std::lock_guard guard(g_lock);
            return g_bus ? PoCallDriver(g_bus->lower, irp) : complete(irp, STATUS_NO_SUCH_DEVICE);
        }
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    {
        std::lock_guard guard(g_lock);
        if (g_bus) return STATUS_DEVICE_BUSY;  // one bus per kernel
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // The I/O manager hands out raw memory, so the object is constructed in place before anything
    // can use the extension.
    new (device->DeviceExtension) Extension{true, nullptr};
    auto* bus = new Bus;
    bus->fdo = device;
    bus->pdo = pdo;
    bus->lower = IoAttachDeviceToDeviceStack(device, pdo);
    {
        std::lock_guard guard(g_lock);
        g_bus = bus;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices made in DriverEntry. Left set on one made
    // later, it would keep others from attaching or opening it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// With g_driver null, attach refuses new devices, as it could not create device objects for them.
VOID unload(PDRIVER_OBJECT) { g_driver = nullptr; }

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    g_driver = driver;
    for (auto& f : driver->MajorFunction) f = dispatch;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

// Returns a reference and not a raw pointer, so the port stays valid after g_lock is released even
// if it is removed meanwhile.
std::shared_ptr<Port> findPort(std::uint32_t number) {
    std::lock_guard guard(g_lock);
    if (!g_bus) return nullptr;
    for (const auto& p : g_bus->ports) {
        if (p->number == number) return p;
    }
    return nullptr;
}

// Reads a descriptor through the back end as enumeration does.
bool readDescriptor(UsbDevice& d, std::uint8_t type, std::uint16_t length,
                    std::vector<std::uint8_t>* out) {
    SetupPacket s{0x80, 6, static_cast<std::uint16_t>(type << 8), 0, length};
    out->clear();
    // A reply longer than asked for is a failure, but a shorter one passes, so callers must check
    // the size they need.
    return d.control(s, *out) == UsbResult::Ok && out->size() <= length;
}

}  // namespace

// Most specific first. Vendor 0x1234, product 0x0001 and revision 0x0100 give
// "USB\VID_1234&PID_0001&REV_0100", then the same without the revision.
std::vector<std::string> hardwareIds(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev) {
    const std::string base = "USB\\VID_" + hex4(vid) + "&PID_" + hex4(pid);
    return {base + "&REV_" + hex4(rev), base};
}

// Can be called again: a running bus is a success at once, and a driver registered by an earlier
// try is accepted.
NTSTATUS startBus() {
    {
        std::lock_guard guard(g_lock);
        if (g_bus) return STATUS_SUCCESS;
    }
    NTSTATUS s = zv::kernel::registerBuiltinDriver(kService, driverEntry);
    if (!NT_SUCCESS(s) && s != STATUS_IMAGE_ALREADY_LOADED) return s;
    std::string path;
    s = zv::kernel::createRootDeviceForService(kRootHardwareId, kService, &path);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard guard(g_lock);
    // Creating the root device is not enough; the start counts only if addDevice has set g_bus by
    // now.
    return g_bus ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reads the descriptors first, so a device that does not answer properly leaves no trace, then
// creates the device object, lists the port and asks for enumeration. The out parameter may be
// null.
NTSTATUS attach(std::shared_ptr<UsbDevice> device, std::uint32_t* number) {
    if (!device) return STATUS_INVALID_PARAMETER;
    auto p = std::make_shared<Port>();
    p->device = std::move(device);
    // Enumeration: the device descriptor, then the whole first configuration.
    std::vector<std::uint8_t> config;
    if (!readDescriptor(*p->device, USB_DEVICE_DESCRIPTOR_TYPE, 18, &p->deviceDescriptor) ||
        p->deviceDescriptor.size() < 18 ||
        !readDescriptor(*p->device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, &config) ||
        config.size() < 9) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The 9-byte header tells the full length in bytes 2 and 3. With 0x29 0x00 the second read
    // asks for 41 bytes; with 9 or less the header alone is kept. The second reply may be shorter
    // than asked, which is why the descriptor walks check every length.
    const ULONG total = std::min<ULONG>(le16(config, 2), kMaxConfiguration);
    if (total > 9 && !readDescriptor(*p->device, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                     static_cast<std::uint16_t>(total), &config)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    p->configuration = std::move(config);
    PDEVICE_OBJECT bus;
    {
        // The back end was called without the lock, so only now is the bus looked at. The number
        // is used up even if a later step fails.
        std::lock_guard guard(g_lock);
        if (!g_bus || !g_driver) return STATUS_DEVICE_NOT_CONNECTED;
        p->number = g_bus->next++;
        bus = g_bus->pdo;
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS s = IoCreateDevice(g_driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(s)) return s;
    new (pdo->DeviceExtension) Extension{false, p};
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    p->pdo = pdo;
    {
        std::lock_guard guard(g_lock);
        // The lock was released while the device object was created, and the bus may have gone in
        // that time. The object is in no list yet, so it is undone here.
        if (!g_bus) {
            ext(pdo)->~Extension();
            IoDeleteDevice(pdo);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        g_bus->ports.push_back(p);
    }
    if (number) *number = p->number;
    // The port must be in the list by now, since this makes the PnP manager ask the bus for its
    // children.
    IoInvalidateDeviceRelations(bus, BusRelations);
    return STATUS_SUCCESS;
}

NTSTATUS detach(std::uint32_t number) {
    auto p = findPort(number);
    if (!p || !p->present) return STATUS_NO_SUCH_DEVICE;
    // Set before the abort, so that new requests are refused and the transfers being cancelled
    // report Gone. The port itself stays until the PnP manager has removed the device, when
    // deletePort runs.
    p->present = false;
    // Does not wait: the transfers complete on their own, and the removal waits for them later.
    abortTransfers(p.get(), -1, false);
    PIRP wake = nullptr;
    {
        std::lock_guard guard(p->lock);
        std::swap(wake, p->waitWake);
    }
    // Whoever takes the request from the port completes it; a racing cancel routine finds none.
    if (wake) {
        IoSetCancelRoutine(wake, nullptr);
        complete(wake, STATUS_NO_SUCH_DEVICE);
    }
    PDEVICE_OBJECT bus;
    {
        std::lock_guard guard(g_lock);
        if (!g_bus) return STATUS_SUCCESS;
        bus = g_bus->pdo;
    }
    IoInvalidateDeviceRelations(bus, BusRelations);
    return STATUS_SUCCESS;
}

// Must stay equal to the device id and instance id that childQueryId reports, since the PnP
// manager builds the path from those. An unknown number gives an empty string.
std::string instancePath(std::uint32_t number) {
    auto p = findPort(number);
    if (!p) return "";
    return "USB\\VID_" + hex4(p->idVendor()) + "&PID_" + hex4(p->idProduct()) + "\\" +
           instanceIdOf(*p);
}

// Plays the device's resume signal by completing the pending wait-wake request. It returns false
// when no driver has armed one. The power state is left alone; raising it is up to the driver that
// waited.
bool remoteWakeup(std::uint32_t number) {
    auto p = findPort(number);
    if (!p) return false;
    PIRP wake = nullptr;
    {
        std::lock_guard guard(p->lock);
        std::swap(wake, p->waitWake);
    }
    if (!wake) return false;
    IoSetCancelRoutine(wake, nullptr);
    complete(wake, STATUS_SUCCESS);
    return true;
}

// The state last set by a power request to the child, D0 until then, or unspecified when there is
// no such port.
DEVICE_POWER_STATE devicePowerState(std::uint32_t number) {
    auto p = findPort(number);
    if (!p) return PowerDeviceUnspecified;
    std::lock_guard guard(p->lock);
    return p->power;
}

}  // namespace zv::usbd
