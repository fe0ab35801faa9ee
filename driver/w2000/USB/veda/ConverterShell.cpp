/*
 * Carries a converter device from start to removal and answers its handle, smart-card, PnP and
 * power requests. The dispatch functions get a small record of pointers and callbacks, through
 * which they reach the driver's own reader layer. OUTSTANDING_IO ties the paths together: requests
 * hold an IoCount while they run, and removal waits for the count to reach zero before it frees
 * anything. An open claims the device, binds a pipe and starts the poll; the close undoes this.
 * Power requests call the reader layer only when the recorded device power state changes to or
 * from D0.
 */
#include "ConverterShell.h"

#include <cstdio>
#include <cstring>

#include "ConverterPort.h"
#include "DriverBytes.h"
#include "DriverIrp.h"
#include "SmartcardShared.h"
#include "zv/smclib/smclib.h"

namespace zvdrv {
namespace {

// What systemPowerDone needs to send the waiting system request on. The tag is copied too, so the
// completion can free the block without reaching for the converter.
struct SystemPowerContext {
    PIRP Irp;
    PDEVICE_OBJECT Lower;
    ULONG PoolTag;
};

// The device request for the system state has completed: the system request goes on down.
VOID systemPowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    auto* c = static_cast<SystemPowerContext*>(context);
    PIRP irp = c->Irp;
    PDEVICE_OBJECT lower = c->Lower;
    // The fields were copied out above because the block is gone from here on. The result of the
    // device request is not looked at: the system request goes down in either case.
    ExFreePoolWithTag(c, c->PoolTag);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    PoCallDriver(lower, irp);
}

}  // namespace

void InitOutstandingIo(OUTSTANDING_IO* io) {
    // With the device's own reference counted, the end of an ordinary request cannot bring the
    // count to 0 and set Done before removal gives that reference up.
    io->Count = 1;
    KeInitializeEvent(&io->Done, NotificationEvent, FALSE);
}

void OutstandingIoDecrement(OUTSTANDING_IO* io) {
    // Only the decrement that reaches 0 sets the event. As a notification event it stays set, so a
    // wait that begins later returns at once.
    if (InterlockedDecrement(&io->Count) == 0) KeSetEvent(&io->Done, IO_NO_INCREMENT, FALSE);
}

void SetUnicodeText(UNICODE_STRING* s, const char* text) {
    USHORT n = 0;
    // Keeps room for the terminator: with a MaximumLength of 64 bytes, at most 31 characters are
    // copied and the null goes to index 31. The string must have room for at least one WCHAR, as
    // the null is written even for an empty text.
    while (text[n] && (n + 1u) * sizeof(WCHAR) < s->MaximumLength) {
        s->Buffer[n] = static_cast<WCHAR>(static_cast<unsigned char>(text[n]));
        ++n;
    }
    s->Buffer[n] = 0;
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
}

NTSTATUS BindPipeByName(USB_CONVERTER* c, PFILE_OBJECT file) {
    // An open without a name succeeds with a null context, which PipeOfRequest later returns as no
    // pipe.
    file->FsContext = nullptr;
    if (!file->FileName.Length) return STATUS_SUCCESS;
    const ULONG n = file->FileName.Length / sizeof(WCHAR);
    for (auto& slot : c->Pipes) {
        // The lengths must agree before characters are compared, so a mere prefix does not match.
        // The comparison is case-sensitive, and a pipe already open is passed over as if it did
        // not exist.
        if (slot.Open || !slot.Present || std::strlen(slot.Name) != n) continue;
        bool same = true;
        for (ULONG i = 0; i < n && same; ++i)
            same = file->FileName.Buffer[i] == static_cast<WCHAR>(slot.Name[i]);
        if (same) {
            slot.Open = TRUE;
            file->FsContext = &slot;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

void UnbindPipe(PFILE_OBJECT file) {
    if (!file || !file->FsContext) return;
    static_cast<CONVERTER_PIPE_SLOT*>(file->FsContext)->Open = FALSE;
    // Clearing the context makes a second call harmless: it can't mark a slot free that another
    // handle has opened since.
    file->FsContext = nullptr;
}

CONVERTER_PIPE_SLOT* PipeOfRequest(PIO_STACK_LOCATION stack) {
    return stack->FileObject ? static_cast<CONVERTER_PIPE_SLOT*>(stack->FileObject->FsContext)
                             : nullptr;
}

NTSTATUS StartConverter(USB_CONVERTER* c, BOOLEAN* noModemLines) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // A descriptor kept from an earlier start skips the loop. Otherwise the waits come only before
    // tries 2 to 5, so a device that never answers costs 4 x 3 s = 12 s on top of the requests
    // themselves.
    for (int attempt = 0; attempt < 5 && !c->DeviceDescriptor; ++attempt) {
        if (attempt) {
            ULONG port = 0;
            QueryPortStatus(c, &port);
            SleepMs(3000);
        }
        c->DeviceDescriptor = GetDeviceDescriptor(c, &status);
    }
    if (!c->DeviceDescriptor) return status;
    if (!c->ConfigurationDescriptor) {
        c->ConfigurationDescriptor =
            GetConfigurationDescriptor(c, &c->ConfigurationLength, &status);
        if (!c->ConfigurationDescriptor) return status;
    }
    // The order matters from here: the pipes come from the selected configuration, and the read
    // thread starts last, once pipes and registers have been dealt with.
    status = SelectConfiguration(c, -1, -1);
    if (!NT_SUCCESS(status)) return status;
    SetupPipes(c);
    *noModemLines = ReadConverterRegisters(c);
    return StartReadThread(c);
}

BOOLEAN CreateConverterDosLink(USB_CONVERTER* c, ULONG* number) {
    // A restart keeps the link it already has and leaves *number as it was.
    if (c->LinkExists) return TRUE;
    ULONG got = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(c->PhysicalDevice, DevicePropertyPhysicalDeviceObjectName,
                                        sizeof c->DeviceBuffer - sizeof(WCHAR), c->DeviceBuffer,
                                        &got)))
        return FALSE;
    // The returned size counts the terminating null, which a counted string leaves out: 40 bytes
    // give a Length of 38.
    c->DeviceName.Length = static_cast<USHORT>(got >= sizeof(WCHAR) ? got - sizeof(WCHAR) : 0);
    for (ULONG n = 0; n < kMaxDeviceNumbers; ++n) {
        char link[32];
        std::snprintf(link, sizeof link, "\\DosDevices\\USBVEDA%lu", static_cast<unsigned long>(n));
        SetUnicodeText(&c->LinkName, link);
        // Any failure moves on to the next number, typically because the name is taken: if
        // USBVEDA0 exists, n = 1 is tried. When all fail, the empty name left behind marks that
        // there is nothing to delete.
        if (NT_SUCCESS(IoCreateSymbolicLink(&c->LinkName, &c->DeviceName))) {
            c->LinkExists = TRUE;
            *number = n;
            return TRUE;
        }
    }
    c->LinkName.Length = 0;
    return FALSE;
}

void DeleteConverterDosLink(USB_CONVERTER* c) {
    if (c->LinkExists && c->LinkName.Length) IoDeleteSymbolicLink(&c->LinkName);
    // Cleared so that a repeated call does nothing and a later start can create the link anew.
    c->LinkExists = FALSE;
}

NTSTATUS CreateConverterDevice(PDRIVER_OBJECT driver, ULONG extensionSize, BOOLEAN windows98,
                               PDEVICE_OBJECT* device) {
    *device = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG n = 0; n < kMaxDeviceNumbers && !*device; ++n) {
        UNICODE_STRING name{};
        WCHAR buffer[32];
        if (windows98) {
            // SetUnicodeText cuts to MaximumLength, so the buffer and its size must be in place
            // before the text is set.
            name = {0, sizeof buffer, buffer};
            char text[32];
            std::snprintf(text, sizeof text, "\\Device\\USBVEDA%lu", static_cast<unsigned long>(n));
            SetUnicodeText(&name, text);
        }
        status =
            IoCreateDevice(driver, extensionSize, windows98 ? &name : nullptr, FILE_DEVICE_UNKNOWN,
                           windows98 ? 0 : FILE_AUTOGENERATED_DEVICE_NAME, TRUE, device);
        if (!NT_SUCCESS(status)) *device = nullptr;
    }
    if (*device) std::memset((*device)->DeviceExtension, 0, extensionSize);
    return *device ? STATUS_SUCCESS : status;
}

void FinishConverterDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo) {
    device->Flags |= DO_BUFFERED_IO;
    if (pdo->Flags & DO_POWER_PAGABLE) device->Flags |= DO_POWER_PAGABLE;
    // Cleared last: while this flag is set, the I/O manager lets no one open the device, so the
    // other flags are settled before the first request.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
}

void SetConverterDispatch(PDRIVER_OBJECT driver, const CONVERTER_DISPATCH& d, BOOLEAN windows98) {
    driver->MajorFunction[IRP_MJ_CREATE] = d.Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = d.Close;
    driver->MajorFunction[IRP_MJ_READ] = d.ReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = d.ReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = d.DeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = d.Cleanup;
    driver->MajorFunction[IRP_MJ_PNP] = d.Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = d.Power;
    if (!windows98) {
        driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = d.Done;
        driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = d.Done;
        driver->MajorFunction[IRP_MJ_SET_INFORMATION] = d.Done;
        driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = d.PassDown;
    }
    driver->DriverExtension->AddDevice = d.AddDevice;
    driver->DriverUnload = d.Unload;
}

bool ScreenCheckedRequest(ULONG code, PIRP irp, ULONG* rejected, NTSTATUS* status) {
    const NTSTATUS check = CheckSmartcardRequest(code, irp);
    if (!NT_SUCCESS(check)) {
        ++*rejected;
        *status = CompleteRequest(irp, check);
        return true;
    }
    if (*rejected > 0) {
        // With a count of 2, a presence wait takes one off and puts it back, succeeds at once and
        // leaves 2; any other request leaves 1 and goes on to the caller. After a true result the
        // request is already completed and must not be touched again.
        --*rejected;
        if (code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT) {
            ++*rejected;
            *status = CompleteRequest(irp, STATUS_SUCCESS);
            return true;
        }
    }
    return false;
}

NTSTATUS ConverterCreate(PIRP irp, const CONVERTER_HANDLE& h) {
    IoCount count(h.Io);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!IsStarted(h.Converter) || !file) return CompleteRequest(irp, STATUS_DELETE_PENDING);
    // The exchange tests and claims in one step, so of two opens arriving together just one sees 0
    // and the other is denied.
    if (InterlockedCompareExchange(h.Open, 1, 0) != 0)
        return CompleteRequest(irp, STATUS_ACCESS_DENIED);
    const NTSTATUS bound = BindPipeByName(h.Converter, file);
    if (!NT_SUCCESS(bound)) {
        // The claim has to be given back here, since a failed open is not followed by a close that
        // would do it.
        InterlockedExchange(h.Open, 0);
        return CompleteRequest(irp, bound);
    }
    // Held for as long as the handle is open; ConverterClose releases it.
    SmartcardAcquireRemoveLock(h.Smartcard);
    h.StartPoll(h.Context);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS ConverterClose(PIRP irp, const CONVERTER_HANDLE& h) {
    IoCount count(h.Io);
    UnbindPipe(IoGetCurrentIrpStackLocation(irp)->FileObject);
    // The request is gone after this call, so the pipe was unbound from its file object first, and
    // the return below uses a constant. The count taken above still holds off removal while the
    // rest runs.
    CompleteRequest(irp, STATUS_SUCCESS);
    if (h.Converter->PermanentReading) SetReadEnable(h.Converter, FALSE);
    h.StopPoll(h.Context);
    if (h.RejectedGuard) {
        KMutexGuard guard(h.RejectedGuard);
        *h.Rejected = 0;
    } else {
        *h.Rejected = 0;
    }
    // The device opens to the next caller only now, after the old handle's poll is stopped and its
    // refusals are forgotten; earlier, the cleanup could hit the new handle's poll.
    InterlockedExchange(h.Open, 0);
    SmartcardReleaseRemoveLock(h.Smartcard);
    return STATUS_SUCCESS;
}

NTSTATUS ConverterCleanup(PIRP irp, const CONVERTER_HANDLE& h) {
    IoCount count(h.Io);
    // Cleanup comes when the last handle to the file object is closed, ahead of the close request,
    // so the remove lock taken by ConverterCreate is still held here.
    CompleteCardTracking(h.Smartcard);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS ConverterReadWrite(PIRP irp, const CONVERTER_HANDLE& h) {
    IoCount count(h.Io);
    // Stopped on every read and write, not just the first. The poll starts again with the next
    // open.
    h.StopPoll(h.Context);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ)
        return ConverterDispatchRead(h.Converter, irp);
    return ConverterDispatchWrite(h.Converter, irp);
}

NTSTATUS ConverterDone(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS); }

NTSTATUS ConverterSerialCallback(PSMARTCARD_EXTENSION e, USB_CONVERTER* c, ULONG code,
                                 PDEVICE_OBJECT logDevice, const UCHAR* frame, ULONG frameLength,
                                 bool ownUsbInterface) {
    if (IsPoweredDown(c)) {
        // Threads waiting on the ring are woken, as no data will arrive for them from a
        // powered-down converter.
        RingWakeWaiters(&c->Ring);
        return STATUS_DEVICE_DATA_ERROR;
    }
    // ConverterPortRead takes this field as the number of bytes to fetch into the buffer, so the
    // cut must come before the switch.
    if (e->SmartcardReply.BufferLength > e->SmartcardReply.BufferSize)
        e->SmartcardReply.BufferLength = e->SmartcardReply.BufferSize;
    // The length check is for the library's buffer alone; a frame comes with a buffer and length
    // of its own.
    if (!frame && e->SmartcardRequest.BufferLength > e->SmartcardRequest.BufferSize) {
        SmartcardLogError(logDevice, kLogRequestTooLong, nullptr, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    switch (code) {
        case SMARTCARD_WRITE: {
            const bool bytewise = e->CardCapabilities.GT != 0;
            if (frame) return ConverterPortWrite(c, frame, frameLength, bytewise);
            return ConverterPortWrite(c, e->SmartcardRequest.Buffer,
                                      e->SmartcardRequest.BufferLength, bytewise);
        }
        case SMARTCARD_READ:
            return ConverterPortRead(c, e->SmartcardReply.Buffer, &e->SmartcardReply.BufferLength);
        default:
            // Takes its input from the library's request buffer even when a frame was passed in.
            return ConverterPortRequest(c, code, e->SmartcardRequest.Buffer,
                                        e->SmartcardRequest.BufferLength, ownUsbInterface);
    }
}

NTSTATUS CompleteOtherRequest(PIRP irp, ULONG code, ULONG in, ULONG out) {
    switch (code) {
        case IOCTL_SMARTCARD_EJECT:
        case IOCTL_SMARTCARD_SWALLOW:
            return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
        case IOCTL_SMARTCARD_GET_FEATURE_REQUEST: {
            ULONG_PTR info = 0;
            const NTSTATUS status = FeatureListRequest(irp, in, out, &info);
            return CompleteRequest(irp, status, info);
        }
        default:  // CONFISCATE, GET_PERF_CNTR and codes the device does not know
            return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS FeatureListRequest(PIRP irp, ULONG in, ULONG out, ULONG_PTR* info) {
    PUCHAR b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (!b || !out) return STATUS_UNSUCCESSFUL;
    // Input and output share the system buffer, so the tag is read before the entry overwrites it.
    // The 4 input bytes 06 00 00 00 give tag 6, which is refused; tag 8 or an input of another
    // length goes on to the list.
    if (in == 4 || in == 2 || in == 1) {
        const ULONG tag = in == 4 ? le32(b) : in == 2 ? le16(b) : b[0];
        if ((tag >= 1 && tag <= 7) || tag == 9) return STATUS_NOT_SUPPORTED;
    }
    // Too little room still succeeds, with *info left at the caller's 0, so no bytes are returned.
    // The entry takes 1 byte of tag, 1 of length and 4 of control code, 6 in all.
    if (out < 6) return STATUS_SUCCESS;
    b[0] = FEATURE_MKT_READERDIRECT;
    b[1] = 4;
    putLe32(b + 2, IOCTL_SMARTCARD_ZORVA_SPECIFIC);
    *info = 6;
    return STATUS_SUCCESS;
}

bool IsCheckedSmartcardCode(ULONG code) {
    switch (code) {
        case IOCTL_SMARTCARD_POWER:
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
        case IOCTL_SMARTCARD_TRANSMIT:
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
        case IOCTL_SMARTCARD_SET_PROTOCOL:
        case IOCTL_SMARTCARD_GET_STATE:
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
            return true;
        default:
            return false;
    }
}

NTSTATUS DispatchConverterPnp(PDEVICE_OBJECT device, PIRP irp, const CONVERTER_PNP& p) {
    USB_CONVERTER* c = p.Converter;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const auto passDown = [&] {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(c->LowerDevice, irp);
    };
    const auto unblock = [&] {
        if (p.Unblock) p.Unblock(p.Context);
    };
    switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            IoCount count(p.Io);
            // The lower drivers must have started the device before StartConverter can send it USB
            // requests.
            NTSTATUS status = CallLowerDriverSync(c->LowerDevice, irp);
            if (NT_SUCCESS(status)) {
                BOOLEAN noModemLines = FALSE;
                status = StartConverter(c, &noModemLines);
                if (NT_SUCCESS(status)) {
                    p.StartReader(p.Context, noModemLines);
                    if (!p.Windows98 && *p.InterfaceRegistered)
                        IoSetDeviceInterfaceState(p.InterfaceName, TRUE);
                    // The result is ignored: without a DOS link the device still starts.
                    CreateConverterDosLink(c, p.DosNumber);
                }
            }
            // Also reached after a failed start, so requests waiting for it are released rather
            // than left hanging.
            unblock();
            return CompleteRequest(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_STOP_DEVICE: {
            IoCount count(p.Io);
            // Done before the request goes down, while the lower drivers can still carry USB
            // requests.
            Deconfigure(c);
            StopReadThread(c);
            if (*p.InterfaceRegistered) IoSetDeviceInterfaceState(p.InterfaceName, FALSE);
            p.StopPoll(p.Context);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown();
        }
        case IRP_MN_SURPRISE_REMOVAL:
            InterlockedExchange(&c->Started, 0);
            unblock();
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown();
        // This case must not hold an IoCount: its own reference would keep the count above 0 and
        // the wait below would never end. The lower drivers get the request first, and its status
        // is saved because the request can't be touched afterwards.
        case IRP_MN_REMOVE_DEVICE: {
            InterlockedExchange(&c->Started, 0);
            unblock();
            irp->IoStatus.Status = STATUS_SUCCESS;
            const NTSTATUS status = passDown();
            OutstandingIoDecrement(p.Io);  // the reference the device held since AddDevice
            KeWaitForSingleObject(&p.Io->Done, Executive, KernelMode, FALSE, nullptr);
            // From here on no counted request is running. The thread and the poll are stopped
            // before the reader and converter they work with are released, and the device goes
            // last.
            StopReadThread(c);
            p.StopPoll(p.Context);
            p.ReleaseReader(p.Context);
            DeleteConverterDosLink(c);
            if (*p.InterfaceRegistered) {
                IoSetDeviceInterfaceState(p.InterfaceName, FALSE);
                RtlFreeUnicodeString(p.InterfaceName);
                *p.InterfaceRegistered = FALSE;
            }
            p.ExitReader(p.Context);
            ConverterFree(c);
            // The converter lies in the device extension, so LowerDevice can still be read after
            // ConverterFree, but not after IoDeleteDevice.
            IoDetachDevice(c->LowerDevice);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            IoCount count(p.Io);
            const NTSTATUS status = CallLowerDriverSync(c->LowerDevice, irp);
            PDEVICE_CAPABILITIES caps = st->Parameters.DeviceCapabilities.Capabilities;
            // Changed only after the lower drivers have filled the structure in, or they could
            // overwrite it. SurpriseRemovalOK keeps Windows from warning when the device is
            // unplugged without being stopped first.
            if (NT_SUCCESS(status) && caps) {
                caps->SurpriseRemovalOK = 1;
                if (p.ClearUniqueId) caps->UniqueID = 0;
            }
            return CompleteRequest(irp, status, irp->IoStatus.Information);
        }
        default:
            return passDown();
    }
}

NTSTATUS DispatchConverterPower(PDEVICE_OBJECT device, PIRP irp, const CONVERTER_POWER& p) {
    USB_CONVERTER* c = p.Converter;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const auto passDown = [&] {
        // Must come while the current stack location is still this driver's, hence before the
        // skip.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(c->LowerDevice, irp);
    };
    if (st->MinorFunction == IRP_MN_QUERY_POWER) {
        // The values 4 to 6 are PowerSystemSleeping3, PowerSystemHibernate and
        // PowerSystemShutdown. A query for a lighter sleep leaves Started alone.
        if (st->Parameters.Power.Type == SystemPowerState &&
            st->Parameters.Power.State.SystemState >= 4 &&
            st->Parameters.Power.State.SystemState <= 6)
            InterlockedExchange(&c->Started, 0);
        return passDown();
    }
    if (st->MinorFunction != IRP_MN_SET_POWER) return passDown();
    if (st->Parameters.Power.Type == SystemPowerState) {
        POWER_STATE wanted;
        // Only the working state maps to D0; every sleep state and shutdown map to D3. If the
        // device is already there, no device request is needed.
        wanted.DeviceState = st->Parameters.Power.State.SystemState == PowerSystemWorking
                                 ? PowerDeviceD0
                                 : PowerDeviceD3;
        if (wanted.DeviceState == *p.DevicePower) return passDown();
        auto* context = static_cast<SystemPowerContext*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemPowerContext), c->Variant->PoolTag));
        if (!context) return passDown();
        *context = {irp, c->LowerDevice, c->Variant->PoolTag};
        // Marked before the device request is sent, since systemPowerDone may run before
        // PoRequestPowerIrp returns. Once marked, every path has to return STATUS_PENDING, the
        // failure below included.
        IoMarkIrpPending(irp);
        if (!NT_SUCCESS(PoRequestPowerIrp(c->PhysicalDevice, IRP_MN_SET_POWER, wanted,
                                          systemPowerDone, context, nullptr))) {
            // The completion routine does not run when the request could not be made, so the
            // context is freed and the system request sent down here instead.
            ExFreePoolWithTag(context, c->Variant->PoolTag);
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            PoCallDriver(c->LowerDevice, irp);
        }
        return STATUS_PENDING;
    }
    const DEVICE_POWER_STATE target = st->Parameters.Power.State.DeviceState;
    if (target == PowerDeviceD0) {
        // Going up, the lower drivers act first, because the reader layer needs a powered device.
        // A repeated D0 request does not call Up a second time.
        const NTSTATUS status = CallLowerDriverSync(c->LowerDevice, irp, true);
        if (NT_SUCCESS(status) && *p.DevicePower != PowerDeviceD0) {
            *p.DevicePower = PowerDeviceD0;
            PoSetPowerState(device, DevicePowerState, st->Parameters.Power.State);
            p.Up(p.Context);
        }
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, status, irp->IoStatus.Information);
    }
    // Going down, the reader layer is called while the device still has power. A change between
    // two low states, such as D2 to D3, is just passed on and leaves the recorded state as it is.
    if (*p.DevicePower == PowerDeviceD0) {
        p.Down(p.Context);
        *p.DevicePower = target;
        PoSetPowerState(device, DevicePowerState, st->Parameters.Power.State);
    }
    return passDown();
}

}  // namespace zvdrv
