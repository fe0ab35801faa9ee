#include "zorq7usb.h"

#include <cstdio>
#include <cstring>

#include "ConverterIoctl.h"
#include "ConverterPort.h"
#include "DriverBytes.h"
#include "DriverIrp.h"

namespace zvdrv::q7 {
namespace {

BOOLEAN g_windows98 = FALSE;

inline Q7_DEVICE_EXTENSION* ext(PDEVICE_OBJECT d) {
    return static_cast<Q7_DEVICE_EXTENSION*>(d->DeviceExtension);
}
inline USB_CONVERTER* conv(PSMARTCARD_EXTENSION e) {
    return static_cast<USB_CONVERTER*>(e->ReaderExtension->Transport);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return CompleteRequest(irp, status, information);
}

void readEnable(PVOID transport, BOOLEAN on) {
    SetReadEnable(static_cast<USB_CONVERTER*>(transport), on);
}

// Waits until the reader is ready (the start has ended, power is on) and takes the reader mutex
// while it still is: power-down closes the gate under that mutex, so nothing that holds it runs
// on a powered-down terminal.
class ReaderTurn {
  public:
    explicit ReaderTurn(Q7_DEVICE_EXTENSION* x)
        : m_mutex(&x->Smartcard.ReaderExtension->ReaderMutex) {
        for (;;) {
            KeWaitForSingleObject(&x->Ready, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(m_mutex, Executive, KernelMode, FALSE, nullptr);
            if (KeReadStateEvent(&x->Ready)) return;
            KeReleaseMutex(m_mutex, FALSE);
        }
    }
    ~ReaderTurn() { KeReleaseMutex(m_mutex, FALSE); }
    ReaderTurn(const ReaderTurn&) = delete;
    ReaderTurn& operator=(const ReaderTurn&) = delete;

  private:
    PKMUTEX m_mutex;
};

// ---- dispatch ---------------------------------------------------------------------------------

void startPoll(PVOID context) {
    StartT1Poll(&static_cast<Q7_DEVICE_EXTENSION*>(context)->Smartcard);
}
void stopPoll(PVOID context) { StopT1Poll(&static_cast<Q7_DEVICE_EXTENSION*>(context)->Smartcard); }

// The count of refusals is read by the tracking callback under the reader mutex.
CONVERTER_HANDLE handleOf(PDEVICE_OBJECT device) {
    Q7_DEVICE_EXTENSION* x = ext(device);
    T1_READER_EXTENSION* r = x->Smartcard.ReaderExtension;
    return {&x->Converter, &x->Io,   &x->Open, &x->Smartcard, &r->RejectedRequests, &r->ReaderMutex,
            startPoll,     stopPoll, x};
}

using Handles = ConverterHandleDispatch<handleOf>;

NTSTATUS smartcardRequest(Q7_DEVICE_EXTENSION* x, ULONG code, PIRP irp) {
    // The count of refusals is read by the tracking callback under the same mutex.
    ReaderTurn turn(x);
    NTSTATUS status;
    if (ScreenCheckedRequest(code, irp, &x->Smartcard.ReaderExtension->RejectedRequests, &status))
        return status;
    return SmartcardDeviceControl(&x->Smartcard, irp);
}

NTSTATUS dispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    Q7_DEVICE_EXTENSION* x = ext(device);
    IoCount count(&x->Io);
    USB_CONVERTER* c = &x->Converter;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    irp->IoStatus.Information = 0;
    // Requests that come while the reader starts wait for it.
    KeWaitForSingleObject(&x->Ready, Executive, KernelMode, FALSE, nullptr);
    if (!IsStarted(c) || IsPoweredDown(c)) return complete(irp, STATUS_DEVICE_DATA_ERROR);

    if (IsConverterIoctl(code)) {
        ULONG_PTR info = 0;
        const NTSTATUS status =
            HandleConverterIoctl(c, PipeOfRequest(st), code, buffer, in, out, &info);
        return complete(irp, status, info);
    }
    if (IsCheckedSmartcardCode(code)) return smartcardRequest(x, code, irp);
    switch (code) {
        case IOCTL_SMARTCARD_ZORVA_SPECIFIC: {
            if (!buffer || !in || !out) return complete(irp, STATUS_UNSUCCESSFUL);
            ReaderTurn turn(x);
            ULONG_PTR info = 0;
            const NTSTATUS status = T1ReaderDirect(&x->Smartcard, buffer, in, out, &info);
            return complete(irp, status, info);
        }
        default:
            return CompleteOtherRequest(irp, code, in, out);
    }
}

void startReader(PVOID context, BOOLEAN) {
    // Register 2 names no reader type in this family.
    PSMARTCARD_EXTENSION e = &static_cast<Q7_DEVICE_EXTENSION*>(context)->Smartcard;
    if (NT_SUCCESS(SetupT1SerialLine(e))) StartT1Reader(e);
}

PSMARTCARD_EXTENSION readerOf(PVOID context) {
    return &static_cast<Q7_DEVICE_EXTENSION*>(context)->Smartcard;
}
void releaseReader(PVOID context) { ReleaseT1Reader(readerOf(context)); }
void exitReader(PVOID context) { ExitT1Reader(readerOf(context)); }
// Requests that wait for the start or for power go on (and fail when the device went).
void unblock(PVOID context) {
    KeSetEvent(&static_cast<Q7_DEVICE_EXTENSION*>(context)->Ready, IO_NO_INCREMENT, FALSE);
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Q7_DEVICE_EXTENSION* x = ext(device);
    return DispatchConverterPnp(
        device, irp,
        {&x->Converter, &x->Io, &x->InterfaceName, &x->InterfaceRegistered, g_windows98,
         &x->DosNumber, TRUE, startReader, stopPoll, releaseReader, exitReader, unblock, x});
}

// ---- power -----------------------------------------------------------------------------------

void powerDown(PVOID context) {
    auto* x = static_cast<Q7_DEVICE_EXTENSION*>(context);
    USB_CONVERTER* c = &x->Converter;
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    T1_READER_EXTENSION* r = e->ReaderExtension;
    InterlockedExchange(&c->Started, 0);
    SetReadEnable(c, FALSE);
    x->CardBeforePowerDown = CardState(e) > SCARD_ABSENT;
    // Set first: a poll pass under way that fails now must not take the card for gone.
    InterlockedExchange(&r->Resetting, 1);
    // An exchange under way ends at once on the powered-down converter.
    SetPoweredDown(c, TRUE);
    RingWakeWaiters(&c->Ring);
    // Waits for the request or poll pass under way, then holds the next ones back until D0.
    KMutexGuard reader(&r->ReaderMutex);
    KeClearEvent(&x->Ready);
    KeClearEvent(&x->PowerGate);
}

void powerUp(PVOID context) {
    auto* x = static_cast<Q7_DEVICE_EXTENSION*>(context);
    USB_CONVERTER* c = &x->Converter;
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    T1_READER_EXTENSION* r = e->ReaderExtension;
    InterlockedExchange(&c->Started, 1);
    SetPoweredDown(c, FALSE);
    {
        KMutexGuard reader(&r->ReaderMutex);
        SetupT1SerialLine(e);
        ResetTerminal(e);
        r->Link.LinkState = kLinkError;
        T1Resynch(&r->Link);
        InterlockedExchange(&r->Resetting, 0);
    }
    if (x->CardBeforePowerDown) CompleteCardTracking(e);
    KeSetEvent(&x->PowerGate, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&x->Ready, IO_NO_INCREMENT, FALSE);
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    Q7_DEVICE_EXTENSION* x = ext(device);
    return DispatchConverterPower(device, irp,
                                  {&x->Converter, &x->DevicePower, powerDown, powerUp, x});
}

NTSTATUS initReader(PDEVICE_OBJECT device, Q7_DEVICE_EXTENSION* x) {
    KeInitializeEvent(&x->Ready, NotificationEvent, FALSE);
    return InitializeT1Reader(device, &x->Smartcard, Q7ConverterSerialIo, &x->Converter,
                              readEnable);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return AddConverterDevice<Q7_DEVICE_EXTENSION>(driver, pdo, g_windows98, &kQ7Converter,
                                                   initReader, ExitT1Reader);
}

VOID unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS Q7ConverterSerialIo(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = e->ReaderExtension;
    return ConverterSerialCallback(e, conv(e), r->SerialIoControlCode, r->DeviceObject, nullptr, 0,
                                   false);
}

NTSTATUS Zorq7usbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    g_windows98 = !IoIsWdmVersionAvailable(1, 0x10);
    SetConverterDispatch(driver,
                         {Handles::Create, Handles::Close, Handles::ReadWrite,
                          dispatchDeviceControl, Handles::Cleanup, dispatchPnp, dispatchPower,
                          ConverterDone, Handles::PassDown, addDevice, unload},
                         g_windows98);
    SmartcardSetDebugLevel(0);
    return STATUS_SUCCESS;
}

}  // namespace zvdrv::q7
