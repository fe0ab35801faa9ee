/*
 * Connects the shared converter and reader code to the system's requests for one device, whose
 * whole state lives in its device extension. Starting the device sets up the serial line and
 * detects the reader; device control then sorts requests between the converter, the smart-card
 * library and the reader-direct code. Library and reader-direct requests take PollMutex, which
 * keeps them apart from the poll passes. Power-down closes the dispatch, wakes waiting requests
 * and then waits for that mutex; power-up detects the reader again before it lets the passes go
 * on.
 */
#include "zorvdusb.h"

#include <cstdio>
#include <cstring>

#include "ConverterIoctl.h"
#include "CtBcsEmulation.h"
#include "DriverBytes.h"
#include "DriverIrp.h"

namespace zvdrv {
namespace {

// TRUE where WDM 1.10 is not available. Written in ZorvdusbDriverEntry() before the dispatch is
// set, and only read after that.
BOOLEAN g_windows98 = FALSE;

inline CONVERTER_DEVICE_EXTENSION* ext(PDEVICE_OBJECT d) {
    return static_cast<CONVERTER_DEVICE_EXTENSION*>(d->DeviceExtension);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return CompleteRequest(irp, status, information);
}

// ---- dispatch ---------------------------------------------------------------------------------

void startPoll(PVOID context) {
    StartPollThread(&static_cast<CONVERTER_DEVICE_EXTENSION*>(context)->Smartcard);
}
void stopPoll(PVOID context) {
    StopPollThread(&static_cast<CONVERTER_DEVICE_EXTENSION*>(context)->Smartcard);
}

// Filled by position, so the order must follow the fields of CONVERTER_HANDLE. The pointers lead
// into the device extension and are good only as long as the device exists; the last entry is the
// context that startPoll() and stopPoll() cast back.
CONVERTER_HANDLE handleOf(PDEVICE_OBJECT device) {
    CONVERTER_DEVICE_EXTENSION* x = ext(device);
    return {&x->Converter, &x->Io,   &x->Open, &x->Smartcard, &x->RejectedRequests, nullptr,
            startPoll,     stopPoll, x};
}

using Handles = ConverterHandleDispatch<handleOf>;

NTSTATUS dispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    CONVERTER_DEVICE_EXTENSION* x = ext(device);
    // Constructed before the first check, so it spans every way out of the function. The plug and
    // play handler is given the same Io record.
    IoCount count(&x->Io);
    USB_CONVERTER* c = &x->Converter;
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    irp->IoStatus.Information = 0;
    // Comes before the code is looked at, so a sleeping device answers even an unknown code with
    // this status.
    if (!IsStarted(c) || IsPoweredDown(c)) return complete(irp, STATUS_DEVICE_DATA_ERROR);

    // Converter requests go ahead without PollMutex, so they need not wait for a poll pass or a
    // long reader request.
    if (IsConverterIoctl(code)) {
        ULONG_PTR info = 0;
        const NTSTATUS status =
            HandleConverterIoctl(c, PipeOfRequest(st), code, buffer, in, out, &info);
        return complete(irp, status, info);
    }
    if (IsCheckedSmartcardCode(code)) {
        NTSTATUS status;
        // When the screening returns true the request is already dealt with and must not be
        // touched again. It shares RejectedRequests with the handle dispatch.
        if (ScreenCheckedRequest(code, irp, &x->RejectedRequests, &status)) return status;
        KMutexGuard poll(&e->ReaderExtension->PollMutex);
        return SmartcardDeviceControl(e, irp);
    }
    switch (code) {
        case IOCTL_SMARTCARD_ZORVA_SPECIFIC: {
            if (!buffer || !in || !out) return complete(irp, STATUS_UNSUCCESSFUL);
            KMutexGuard poll(&e->ReaderExtension->PollMutex);
            ULONG_PTR info = 0;
            // The same buffer holds the command and takes the reply, and info receives the reply's
            // length: five bytes in and seven out for the functional units.
            const NTSTATUS status = ReaderDirectRequest(e, buffer, in, out, &info);
            return complete(irp, status, info);
        }
        default:
            return CompleteOtherRequest(irp, code, in, out);
    }
}

void startReader(PVOID context, BOOLEAN noModemLines) {
    PSMARTCARD_EXTENSION e = &static_cast<CONVERTER_DEVICE_EXTENSION*>(context)->Smartcard;
    // Set before the line setup and the detection, so that both already find this type.
    if (noModemLines) e->ReaderExtension->ReaderType = 9;
    // PollMutex first, then DeviceMutex, as in powerUp(). Taking them the other way round in one
    // place could deadlock.
    KMutexGuard poll(&e->ReaderExtension->PollMutex);
    KMutexGuard dev(&e->ReaderExtension->DeviceMutex);
    SetupSerialLine(e);
    DetectReader(e);
    ReadReaderVersionString(e);
}

PSMARTCARD_EXTENSION readerOf(PVOID context) {
    return &static_cast<CONVERTER_DEVICE_EXTENSION*>(context)->Smartcard;
}
void releaseReader(PVOID context) { ReleaseReader(readerOf(context)); }
void exitReader(PVOID context) { ExitReader(readerOf(context)); }

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    CONVERTER_DEVICE_EXTENSION* x = ext(device);
    // Filled by position. The callbacks get the device extension, the last entry, as their
    // context.
    return DispatchConverterPnp(
        device, irp,
        {&x->Converter, &x->Io, &x->InterfaceName, &x->InterfaceRegistered, g_windows98,
         &x->DosNumber, FALSE, startReader, stopPoll, releaseReader, exitReader, nullptr, x});
}

// ---- power -----------------------------------------------------------------------------------

void powerDown(CONVERTER_DEVICE_EXTENSION* x) {
    USB_CONVERTER* c = &x->Converter;
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    // Cleared first, so that dispatchDeviceControl() turns new requests away while the rest of the
    // power-down runs.
    InterlockedExchange(&c->Started, 0);
    SetReadEnable(c, FALSE);
    // Remembered for powerUp(), which cannot learn from the newly detected reader whether a card
    // was in before.
    e->ReaderExtension->CardBeforePowerDown = CardState(e) > SCARD_ABSENT;
    SetPoweredDown(c, TRUE);
    // A request waiting for the reader's bytes holds PollMutex. Without this wake-up the guard
    // below could wait for the request's whole time-out, such as the 15 s of a keypad input.
    RingWakeWaiters(&c->Ring);
    // Waits for the pass or request under way, then holds the next ones back until D0.
    KMutexGuard poll(&e->ReaderExtension->PollMutex);
    KeClearEvent(&x->PowerGate);
    e->ReaderExtension->DevicePower = 2;
}

void powerUp(CONVERTER_DEVICE_EXTENSION* x) {
    USB_CONVERTER* c = &x->Converter;
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    InterlockedExchange(&c->Started, 1);
    SetPoweredDown(c, FALSE);
    e->ReaderExtension->DevicePower = 1;
    {
        KMutexGuard poll(&e->ReaderExtension->PollMutex);
        KMutexGuard dev(&e->ReaderExtension->DeviceMutex);
        SetupSerialLine(e);
        DetectReader(e);
    }
    // A card in before or after the sleep ends a held tracking request, even if the same card
    // never left. With no card either time, the request stays pending.
    if (e->ReaderExtension->CardBeforePowerDown || CardState(e) > SCARD_ABSENT)
        CompleteCardTracking(e);
    // Opened last, after the detection, so that no poll pass meets a reader that is not set up
    // yet.
    KeSetEvent(&x->PowerGate, IO_NO_INCREMENT, FALSE);
}

void powerDownRoutine(PVOID context) {
    powerDown(static_cast<CONVERTER_DEVICE_EXTENSION*>(context));
}
void powerUpRoutine(PVOID context) { powerUp(static_cast<CONVERTER_DEVICE_EXTENSION*>(context)); }

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    CONVERTER_DEVICE_EXTENSION* x = ext(device);
    return DispatchConverterPower(
        device, irp, {&x->Converter, &x->DevicePower, powerDownRoutine, powerUpRoutine, x});
}

NTSTATUS initReader(PDEVICE_OBJECT device, CONVERTER_DEVICE_EXTENSION* x) {
    return InitializeReader(device, &x->Smartcard, ConverterSerialIo, &kConverterLinkOps,
                            &x->Converter);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return AddConverterDevice<CONVERTER_DEVICE_EXTENSION>(driver, pdo, g_windows98, &kVedaConverter,
                                                          initReader, ExitReader);
}

// Has nothing to free, but has to be registered: Windows does not unload a driver that has no
// unload routine.
VOID unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS ZorvdusbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Must come before SetConverterDispatch(), which is given the result.
    g_windows98 = !IoIsWdmVersionAvailable(1, 0x10);
    SetConverterDispatch(driver,
                         {Handles::Create, Handles::Close, Handles::ReadWrite,
                          dispatchDeviceControl, Handles::Cleanup, dispatchPnp, dispatchPower,
                          ConverterDone, Handles::PassDown, addDevice, unload},
                         g_windows98);
    SmartcardSetDebugLevel(0);
    return STATUS_SUCCESS;
}

}  // namespace zvdrv
