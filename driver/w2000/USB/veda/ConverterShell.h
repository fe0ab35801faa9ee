// What the two converter drivers' shells share, apart from their reader layers: AddDevice, the
// count of requests under way, the handle requests and the pipe a handle opens by name, the
// refusal count of the smart-card requests, the serial callback, the converter's start, its DOS
// name, the feature list of the reader-direct code and the power requests' routing.
#pragma once

#include "ConverterTransport.h"
#include "DriverIrp.h"
#include "zv/smclib/smclib.h"

namespace zvdrv {

inline constexpr ULONG IOCTL_SMARTCARD_GET_FEATURE_REQUEST = 0x00313520;
inline constexpr UCHAR FEATURE_MKT_READERDIRECT = 0x08;
inline constexpr ULONG kMaxDeviceNumbers = 9;  // USBVEDA0 to USBVEDA8

// Requests under way, so that removal can wait for the last one. Starts at 1 (the device's own
// reference, dropped by removal).
struct OUTSTANDING_IO {
    LONG Count;
    KEVENT Done;
};
void InitOutstandingIo(OUTSTANDING_IO* io);
void OutstandingIoDecrement(OUTSTANDING_IO* io);
class IoCount {
  public:
    explicit IoCount(OUTSTANDING_IO* io) : m_io(io) { InterlockedIncrement(&m_io->Count); }
    ~IoCount() { OutstandingIoDecrement(m_io); }
    IoCount(const IoCount&) = delete;
    IoCount& operator=(const IoCount&) = delete;

  private:
    OUTSTANDING_IO* m_io;
};

// Sets a counted text from ASCII, cut to the string's room.
void SetUnicodeText(UNICODE_STRING* s, const char* text);

// The pipe slot named by the open's file name ("\PIPE00", "\PIPE01"), bound to the handle; no
// name binds none. STATUS_INSUFFICIENT_RESOURCES for a name that is no free pipe.
NTSTATUS BindPipeByName(USB_CONVERTER* c, PFILE_OBJECT file);
void UnbindPipe(PFILE_OBJECT file);
CONVERTER_PIPE_SLOT* PipeOfRequest(PIO_STACK_LOCATION stack);

// The converter's part of the start: the device descriptor (five tries with the hub port queried
// and 3 s between), the configuration and pipes, the registers (*noModemLines from register 2),
// the read thread.
NTSTATUS StartConverter(USB_CONVERTER* c, BOOLEAN* noModemLines);

// "\DosDevices\USBVEDA<n>" (the first free n) to the converter's device, so that tools reach it
// by "\\.\USBVEDA<n>" on every system; *number gets n.
BOOLEAN CreateConverterDosLink(USB_CONVERTER* c, ULONG* number);
void DeleteConverterDosLink(USB_CONVERTER* c);

// The device of AddDevice: exclusive, "\Device\USBVEDA<n>" on Windows 98 (first free of nine),
// else unnamed with an automatic name (nine tries); the extension zeroed.
NTSTATUS CreateConverterDevice(PDRIVER_OBJECT driver, ULONG extensionSize, BOOLEAN windows98,
                               PDEVICE_OBJECT* device);
// The device flags at the end of AddDevice (buffered I/O, the PDO's power paging, initialised).
void FinishConverterDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo);

// AddDevice of a converter driver on its device extension X: the device on the PDO's stack, the
// converter, the count of requests, the reader (initReader; exitReader undoes it, also when it
// failed half-way) with the power gate for its poll, the reader interface (not on Windows 98).
template <class X>
NTSTATUS AddConverterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, BOOLEAN windows98,
                            const CONVERTER_VARIANT* variant,
                            NTSTATUS (*initReader)(PDEVICE_OBJECT device, X* x),
                            void (*exitReader)(PSMARTCARD_EXTENSION extension)) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = CreateConverterDevice(driver, sizeof(X), windows98, &device);
    if (!NT_SUCCESS(status)) return status;
    X* x = static_cast<X*>(device->DeviceExtension);
    x->DevicePower = PowerDeviceD0;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!lower) {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    ConverterInit(&x->Converter, variant, device, lower, pdo);
    InitOutstandingIo(&x->Io);
    KeInitializeEvent(&x->PowerGate, NotificationEvent, TRUE);
    status = initReader(device, x);
    if (!NT_SUCCESS(status)) {
        exitReader(&x->Smartcard);
        ConverterFree(&x->Converter);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    x->Smartcard.ReaderExtension->PollGate = &x->PowerGate;
    if (!windows98) {
        x->InterfaceRegistered = NT_SUCCESS(
            IoRegisterDeviceInterface(pdo, &kSmartcardReaderInterface, nullptr, &x->InterfaceName));
    }
    FinishConverterDevice(device, pdo);
    return STATUS_SUCCESS;
}

// The dispatch routines of a converter driver; flush, information and system-control requests
// are set only when not on Windows 98.
struct CONVERTER_DISPATCH {
    PDRIVER_DISPATCH Create, Close, ReadWrite, DeviceControl, Cleanup, Pnp, Power, Done, PassDown;
    PDRIVER_ADD_DEVICE AddDevice;
    PDRIVER_UNLOAD Unload;
};
void SetConverterDispatch(PDRIVER_OBJECT driver, const CONVERTER_DISPATCH& d, BOOLEAN windows98);

// The device requests both drivers answer alike (eject, swallow, confiscate, performance
// counters, the feature list, any unknown code); completes the request.
NTSTATUS CompleteOtherRequest(PIRP irp, ULONG code, ULONG inLength, ULONG outLength);

// IOCTL_SMARTCARD_GET_FEATURE_REQUEST: the one entry of the reader-direct code.
NTSTATUS FeatureListRequest(PIRP irp, ULONG inLength, ULONG outLength, ULONG_PTR* information);
// The smart-card requests that go through the check table and the library.
bool IsCheckedSmartcardCode(ULONG code);

// A smart-card request through the check table, with the count of refused ones: while a refusal
// is counted, a presence or absence wait is answered at once (the count stays) and any other
// request takes one off. TRUE when the request is completed here (*status its result).
bool ScreenCheckedRequest(ULONG code, PIRP irp, ULONG* rejected, NTSTATUS* status);

// The handle requests of a converter device (open, close, cleanup, read and write); the driver's
// reader layer comes in through its record, its refusal count and its poll routines.
struct CONVERTER_HANDLE {
    USB_CONVERTER* Converter;
    OUTSTANDING_IO* Io;
    volatile LONG* Open;
    PSMARTCARD_EXTENSION Smartcard;
    ULONG* Rejected;
    PKMUTEX RejectedGuard;  // under which others read the count (may be null)
    void (*StartPoll)(PVOID context);
    void (*StopPoll)(PVOID context);
    PVOID Context;
};
// One handle at a time; the file name binds a pipe; the poll starts.
NTSTATUS ConverterCreate(PIRP irp, const CONVERTER_HANDLE& h);
NTSTATUS ConverterClose(PIRP irp, const CONVERTER_HANDLE& h);
NTSTATUS ConverterCleanup(PIRP irp, const CONVERTER_HANDLE& h);
// A handle that moves bytes itself drives the converter as a serial port (the CT-API's port
// driver): the poll's traffic would mix with its own, so the poll stops for it.
NTSTATUS ConverterReadWrite(PIRP irp, const CONVERTER_HANDLE& h);
// Flush, information and the like: nothing to do.
NTSTATUS ConverterDone(PDEVICE_OBJECT device, PIRP irp);

// The dispatch routines of the handle requests and of those passed down the stack, for a driver
// whose HandleOf gives its device's parts.
template <CONVERTER_HANDLE (*HandleOf)(PDEVICE_OBJECT)>
struct ConverterHandleDispatch {
    static NTSTATUS Create(PDEVICE_OBJECT d, PIRP irp) { return ConverterCreate(irp, HandleOf(d)); }
    static NTSTATUS Close(PDEVICE_OBJECT d, PIRP irp) { return ConverterClose(irp, HandleOf(d)); }
    static NTSTATUS Cleanup(PDEVICE_OBJECT d, PIRP irp) {
        return ConverterCleanup(irp, HandleOf(d));
    }
    static NTSTATUS ReadWrite(PDEVICE_OBJECT d, PIRP irp) {
        return ConverterReadWrite(irp, HandleOf(d));
    }
    static NTSTATUS PassDown(PDEVICE_OBJECT d, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(HandleOf(d).Converter->LowerDevice, irp);
    }
};

// The converter as the library's serial callback of either family: a powered-down converter
// fails at once, the reply asked for is cut to the library's buffer, a request longer than its
// buffer is logged (on logDevice) and refused. A frame (not null) is written in place of the
// library's request buffer; ownUsbInterface as ConverterPortRequest takes it.
NTSTATUS ConverterSerialCallback(PSMARTCARD_EXTENSION extension, USB_CONVERTER* c, ULONG code,
                                 PDEVICE_OBJECT logDevice, const UCHAR* frame, ULONG frameLength,
                                 bool ownUsbInterface);

// The PnP requests of a converter device; the driver's reader layer comes in through the
// routines (Unblock may be null: it lets requests go on that wait for the start or for power).
struct CONVERTER_PNP {
    USB_CONVERTER* Converter;
    OUTSTANDING_IO* Io;
    UNICODE_STRING* InterfaceName;
    BOOLEAN* InterfaceRegistered;
    BOOLEAN Windows98;
    ULONG* DosNumber;
    BOOLEAN ClearUniqueId;
    // The reader's start once the converter runs; its failure leaves a started device.
    void (*StartReader)(PVOID context, BOOLEAN noModemLines);
    void (*StopPoll)(PVOID context);
    void (*ReleaseReader)(PVOID context);
    void (*ExitReader)(PVOID context);
    void (*Unblock)(PVOID context);
    PVOID Context;
};
NTSTATUS DispatchConverterPnp(PDEVICE_OBJECT device, PIRP irp, const CONVERTER_PNP& pnp);

// The power requests of a converter device; the driver's reader layer goes down and comes up
// through the two routines (down before the lower drivers hear of D3, up after they completed
// D0).
struct CONVERTER_POWER {
    USB_CONVERTER* Converter;
    DEVICE_POWER_STATE* DevicePower;
    void (*Down)(PVOID context);
    void (*Up)(PVOID context);
    PVOID Context;
};
NTSTATUS DispatchConverterPower(PDEVICE_OBJECT device, PIRP irp, const CONVERTER_POWER& power);

}  // namespace zvdrv
