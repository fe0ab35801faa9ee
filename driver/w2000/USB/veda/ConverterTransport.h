// The converter side of the two converter drivers: USB requests to the USB-to-serial converter
// (with the cancel watchdog), its descriptors, configuration and pipes, the vendor requests and
// registers, the receive buffer that the read thread fills from the interrupt-IN pipe, and the
// READ and WRITE paths through which the reader layer (and a user-mode caller that drives the
// converter as a serial port) moves bytes. The converter's serial-port emulation for the reader
// layer (`SerialIoCallback`) is in ConverterSerial.h.
#pragma once

#include "zv/serialport/ntddser.h"
#include "zv/usbd/usb.h"

namespace zvdrv {

// What the two converter drivers do differently here.
struct CONVERTER_VARIANT {
    ULONG PoolTag;
    BOOLEAN FrameEvent;         // the receive buffer signals a complete reader link frame
    BOOLEAN FrameSendMode;      // the serial emulation writes the link's own send buffer
    BOOLEAN AllSerialRequests;  // every serial request acts, whatever the reader type
    BOOLEAN PortRequests;       // the port-status and pipe-reset IOCTLs act
};
extern const CONVERTER_VARIANT kVedaConverter;
extern const CONVERTER_VARIANT kQ7Converter;

inline constexpr ULONG kRingSize = 512;
inline constexpr ULONG kPacketSize = 8;
inline constexpr LONGLONG kUrbWatchdogMs = 2500;

// Vendor requests of the converter.
enum : UCHAR {
    kVendorLine = 0x01,
    kVendorModem = 0x02,
    kVendorModemStatus = 0x04,
    kVendorPurge = 0x08,
    kVendorRegister = 0x10,
};

// A first-in first-out byte buffer with a byte-count waiter and a frame event.
struct CONVERTER_RING_BUFFER {
    UCHAR Data[kRingSize];
    ULONG Count;
    KMUTEX Mutex;
    PKEVENT CountEvent;  // set once Count reaches CountThreshold
    ULONG CountThreshold;
    PKEVENT FrameEvent;  // set once the buffer starts with a whole reader link frame
};

void RingInit(CONVERTER_RING_BUFFER* ring);
void RingClear(CONVERTER_RING_BUFFER* ring);  // also unregisters the byte-count waiter
// Bytes that would overflow the buffer are dropped, all of them.
void RingAppend(CONVERTER_RING_BUFFER* ring, const UCHAR* bytes, ULONG n, BOOLEAN frameEvents);
ULONG RingTake(CONVERTER_RING_BUFFER* ring, UCHAR* out, ULONG n);  // what it took
ULONG RingCount(CONVERTER_RING_BUFFER* ring);
void RingRegisterCountWaiter(CONVERTER_RING_BUFFER* ring, PKEVENT event, ULONG threshold);
void RingRegisterFrameEvent(CONVERTER_RING_BUFFER* ring, PKEVENT event);
void RingWakeWaiters(CONVERTER_RING_BUFFER* ring);
// True when bytes hold a whole reply frame of the reader link at their start.
BOOLEAN RingHoldsFrame(const UCHAR* bytes, ULONG n);

struct CONVERTER_PIPE_SLOT {
    BOOLEAN Open;  // bound to a handle (Part of the shell's open)
    BOOLEAN Present;
    USBD_PIPE_INFORMATION Info;
    CHAR Name[8];
};

// The converter fields of the device extension.
struct USB_CONVERTER {
    const CONVERTER_VARIANT* Variant;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;

    PUCHAR DeviceDescriptor;  // 18 bytes
    PUCHAR ConfigurationDescriptor;
    ULONG ConfigurationLength;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION Interface;
    ULONG InterfaceCombinations;  // 0 until counted
    CONVERTER_PIPE_SLOT Pipes[2];
    CONVERTER_PIPE_SLOT* InPipe;
    CONVERTER_PIPE_SLOT* OutPipe;

    // The USB request in flight, and whether it is the read thread's (the only kind that a
    // vendor request or a write may cancel to get the device mutex).
    PIRP CurrentUrbIrp;
    BOOLEAN CurrentIsRead;
    volatile LONG MutexWanted;  // requests waiting for the device mutex; the read stands back
    ULONG UrbSequence;          // of the request in flight
    ULONG WatchedUrb;           // the sequence the watchdog timer is set for, 0 for none
    KSPIN_LOCK UrbLock;
    KTIMER UrbTimer;
    KDPC UrbDpc;
    KMUTEX DeviceMutex;

    CONVERTER_RING_BUFFER Ring;
    PKTHREAD ReadThread;  // non-null while the read thread exists
    KMUTEX ReadMutex;
    KEVENT ReadStop, ReadEnded, ReadEnable;
    UCHAR ReadScratch[kPacketSize];

    SERIAL_TIMEOUTS Timeouts;  // the emulated port's time-outs
    BOOLEAN FollowBaud;
    BOOLEAN PermanentReading;
    BOOLEAN WriteFlowControl;
    volatile LONG Started;
    BOOLEAN PoweredDown;
    UCHAR WriteScratch[kPacketSize];

    // The DOS link of the device and the device's name (driver commands 0x2000 and 0x4000).
    UNICODE_STRING LinkName;
    UNICODE_STRING DeviceName;
    WCHAR LinkBuffer[40];
    WCHAR DeviceBuffer[40];
    BOOLEAN LinkExists;
};

// The flags that the power and PnP paths change while requests run on other threads.
inline BOOLEAN IsStarted(USB_CONVERTER* c) {
    return InterlockedCompareExchange(&c->Started, 0, 0) != 0;
}
inline BOOLEAN IsPoweredDown(const USB_CONVERTER* c) {
    return __atomic_load_n(&c->PoweredDown, __ATOMIC_SEQ_CST);
}
inline void SetPoweredDown(USB_CONVERTER* c, BOOLEAN on) {
    __atomic_store_n(&c->PoweredDown, on, __ATOMIC_SEQ_CST);
}

// Sets the fields of a new device (AddDevice): started, follow baud on, the initial time-outs,
// the locks, events and the ring buffer; both pipe slots free.
void ConverterInit(USB_CONVERTER* c, const CONVERTER_VARIANT* variant, PDEVICE_OBJECT self,
                   PDEVICE_OBJECT lower, PDEVICE_OBJECT physical);
// Frees the descriptors and the interface information (removal).
void ConverterFree(USB_CONVERTER* c);

NTSTATUS SubmitUrb(USB_CONVERTER* c, PURB urb, BOOLEAN isRead = FALSE);
// Allocated from pool (the variant's tag), or null with the status in *status.
PUCHAR GetDeviceDescriptor(USB_CONVERTER* c, NTSTATUS* status);
PUCHAR GetConfigurationDescriptor(USB_CONVERTER* c, ULONG* length, NTSTATUS* status);
PUCHAR GetStringDescriptor(USB_CONVERTER* c, UCHAR index, ULONG* length, NTSTATUS* status);
NTSTATUS QueryPortStatus(USB_CONVERTER* c, ULONG* status);
NTSTATUS ResetPort(USB_CONVERTER* c);

// interfaceNumber < 0: the whole configuration (kept in the record); otherwise that interface
// and alternate setting in the kept configuration. Every pipe gets a transfer size of 8.
NTSTATUS SelectConfiguration(USB_CONVERTER* c, LONG interfaceNumber, LONG alternateSetting);
NTSTATUS Deconfigure(USB_CONVERTER* c);
void SetupPipes(USB_CONVERTER* c);
// The alternate setting whose interrupt-IN interval comes closest to eight characters at the
// baud code's rate, selected with its pipes.
NTSTATUS FollowBaudRate(USB_CONVERTER* c, USHORT baudCode);
ULONG BaudOfCode(USHORT code);

NTSTATUS ConverterVendorWrite(USB_CONVERTER* c, UCHAR request, USHORT value, USHORT index,
                              const UCHAR* data = nullptr, ULONG length = 0);
NTSTATUS ConverterVendorRead(USB_CONVERTER* c, UCHAR request, USHORT* value, USHORT* index,
                             BOOLEAN takeDeviceMutex);
NTSTATUS ConverterVendorCommand(USB_CONVERTER* c, USHORT value);
// Reads the registers at start: write flow control, permanent reading; true when register 2
// names a converter with no modem lines of its own.
BOOLEAN ReadConverterRegisters(USB_CONVERTER* c);

void SUSBCR_Internal_StopPermanentReading(USB_CONVERTER* c);
// The device mutex for a request of its own: the read transfer in flight is cancelled and the
// next one waits until the request has the mutex.
void LockDeviceForRequest(USB_CONVERTER* c);
void UnlockDevice(USB_CONVERTER* c);
NTSTATUS StartReadThread(USB_CONVERTER* c);
void StopReadThread(USB_CONVERTER* c);
BOOLEAN ReadThreadRuns(USB_CONVERTER* c);
void SetReadEnable(USB_CONVERTER* c, BOOLEAN on);

// The READ and WRITE requests of the device (IRP_MJ_READ, IRP_MJ_WRITE); each completes the
// request.
NTSTATUS ConverterDispatchRead(USB_CONVERTER* c, PIRP irp);
NTSTATUS ConverterDispatchWrite(USB_CONVERTER* c, PIRP irp);
// The same paths for a buffer of the driver itself; *done gets the bytes moved.
NTSTATUS ConverterRead(USB_CONVERTER* c, PUCHAR buffer, ULONG length, ULONG* done);
NTSTATUS ConverterWrite(USB_CONVERTER* c, const UCHAR* buffer, ULONG length, ULONG* done);

}  // namespace zvdrv
