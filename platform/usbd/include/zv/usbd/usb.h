// The USB driver interface a driver module is written against: descriptors, URBs, the internal
// IOCTLs of a USB device's physical device object and the USBD helper routines, with their
// Windows names and meanings, served by libzvusbd.so. The host's side (the bus and its device
// back ends) is zv/usbd/bus.h.
#pragma once

#include "zv/kernel/wdm.h"

// C linkage keeps the routine names unmangled, and default visibility exports them even from a
// library built with hidden symbols.
#define USBDAPI extern "C" __attribute__((visibility("default")))

// ---- descriptors --------------------------------------------------------------------------------

inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
// These numbers stand in a descriptor's bDescriptorType and are also what a driver passes as the
// type in a descriptor request or a search.
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// The type is the low two bits of an endpoint's bmAttributes. The other bits have to be masked off
// first, as isochronous endpoints use them: 0x05 & 0x03 is 0x01, isochronous.
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
// Bit 7 of the address tells the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT. Control
// endpoints work both ways, so the bit says nothing about them.
inline constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & 0x80) != 0; }

// Tested against bmAttributes of the configuration descriptor, not the endpoint field of the same
// name.
inline constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

// Descriptors as they lie in the device's bytes (packed, little-endian); drivers of this system
// read their fields through byte helpers, the structures serve the USBD routines' pointers.
#pragma pack(push, 1)
typedef struct _USB_COMMON_DESCRIPTOR {
    // The two bytes that descriptors begin with. A walk reads them first, to learn the type and
    // how far to step, before it casts to a fuller structure.
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// 18 bytes long.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // This and the next two are numbers of string descriptors, not text; 0 means the device has no
    // such string.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Counts this descriptor and the interface, endpoint and other descriptors behind it. A driver
    // usually reads the 9 bytes first, takes this length and then asks again for the whole.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    // The value that selects this configuration, which need not be its index among the device's
    // configurations.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    // In units of 2 mA on a USB 2.0 device: 50 stands for 100 mA.
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// 9 bytes long. The endpoint descriptors of the interface follow it in the configuration, up to
// the next interface descriptor.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Alternate settings are separate descriptors with the same bInterfaceNumber, so an interface
    // is identified by the pair.
    UCHAR bAlternateSetting;
    // Does not count the default control endpoint 0.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// 7 bytes when packed, where plain alignment would make it 8. Code that steps by sizeof instead of
// bLength depends on the packing.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)

// ---- USBD status and handles -----------------------------------------------------------------

typedef LONG USBD_STATUS;
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
// Positive, so USBD_SUCCESS accepts it although the request is still going; code that needs a
// finished transfer has to compare with it separately.
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = ZV_NTSTATUS(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = ZV_NTSTATUS(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = ZV_NTSTATUS(0xC000000C);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = ZV_NTSTATUS(0xC0000030);
inline constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = ZV_NTSTATUS(0xC0001000);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = ZV_NTSTATUS(0xC0007000);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = ZV_NTSTATUS(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = ZV_NTSTATUS(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = ZV_NTSTATUS(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = ZV_NTSTATUS(0x80000400);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = ZV_NTSTATUS(0x80000600);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR = ZV_NTSTATUS(0x80000800);
// Works by sign: codes with the top bit set are negative as a LONG. 0x80000300 fails like
// 0xC0000004 does, while 0 and 0x40000000 pass.
inline constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }

// Opaque values that a driver only stores and hands back. All three are plain PVOIDs, so the
// compiler does not notice when one is passed in place of another.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The order gives the values 0 to 3, the same as the USB_ENDPOINT_TYPE_ constants, so a masked
// bmAttributes can be cast to this type. Another order would break that.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

// PAGE_SIZE, as USBD takes a pipe's transfer limit when the driver names none.
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// Mostly filled in by the select request. The driver sets its transfer limit beforehand and reads
// the endpoint's properties and the handle afterwards.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Goes into the PipeHandle of transfer, abort and reset URBs. It belongs to the current
    // selection, so it has to be read again after a new select.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;  // set by the driver before the select
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    // Also the distance to the next entry when several interfaces stand in one URB.
    USHORT Length;  // bytes, with every pipe entry
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but followed in memory by as many as NumberOfPipes says, so sizeof
    // is enough only for none or one. GET_USBD_INTERFACE_SIZE gives the real size.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// One pipe is already inside the structure, so only the further ones are added. With 8-byte
// pointers and 4-byte ULONGs, three pipes take 48 + 2 * 24 = 96 bytes. The test for 0 keeps the
// unsigned pipes - 1 from wrapping round.
inline constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG pipes) {
    return static_cast<ULONG>(sizeof(USBD_INTERFACE_INFORMATION) +
                              (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION));
}

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;  // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// ---- URBs -----------------------------------------------------------------------------------

inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
// The function code tells which member of the URB union is valid. Select configuration is 0, so a
// URB that was only cleared reads as that request until Function is set.
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
// The vendor and class codes up to 0x001C share one URB structure; the code itself carries the
// request's type and its recipient, so neither is a field there.
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
// A second name for the same value; a switch can have a case for only one of them.
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;

// OUT is the absence of the IN bit, so a direction is tested with & USBD_TRANSFER_DIRECTION_IN,
// not with this constant.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
// A flag to be combined with the direction: an IN transfer that may end short has 1 | 2 = 3.
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;

// Stands first in each URB structure, so Function, Length and Status can be read through UrbHeader
// before the kind of request is known.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Space that belongs to the USB stack while the URB is on its way; a driver leaves it alone.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: deconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Only the first entry is declared; the next begins Interface.Length bytes after the start of
    // this one. The URB is therefore usually longer than sizeof this structure, and the entries
    // cannot be indexed like an array.
    USBD_INTERFACE_INFORMATION Interface;  // one per interface, each Interface.Length long
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// Up to hca the members have the same types and order as in the transfer and vendor or class
// structures below, so the buffer fields lie at the same offsets in all three.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    // Index and type are the low and high byte of the setup packet's wValue: string descriptor 2
    // is asked for as 0x0302.
    UCHAR Index;
    UCHAR DescriptorType;
    // Matters for string descriptors and is 0 for the others.
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // in: the room; out: the bytes moved
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // The direction has to be given here, since neither the function code nor Request tells it.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    // Request, Value and Index become the setup packet's bRequest, wValue and wIndex; its wLength
    // comes from TransferBufferLength.
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// Its size is that of the largest member. A select-configuration URB with more interfaces or pipes
// outgrows it and needs memory of its own, sized by its entries.
typedef union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
} URB, *PURB;

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR type, UCHAR index,
                                         USHORT language, PVOID buffer, PMDL mdl,
                                         ULONG bufferLength, PURB link) {
    // Clears status, link area and reserved fields, so it has to come before the assignments.
    // length must cover the structure filled in below and must not exceed the memory behind urb.
    __builtin_memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = bufferLength;
    // Both the MDL and the pointer are stored as given; a caller names one of them and passes null
    // for the other.
    urb->UrbControlDescriptorRequest.TransferBufferMDL = mdl;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
    urb->UrbControlDescriptorRequest.DescriptorType = type;
    urb->UrbControlDescriptorRequest.Index = index;
    urb->UrbControlDescriptorRequest.LanguageId = language;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipe,
                                                   PVOID buffer, PMDL mdl, ULONG bufferLength,
                                                   ULONG flags, PURB link) {
    __builtin_memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
    // This field comes back as the number of bytes moved, so a URB that is sent again needs its
    // full room set anew, or it shrinks to the last transfer's size.
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = bufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = flags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

// Takes function before length, unlike the two builders above, which have length second. Both are
// USHORT, so swapped arguments compile without a word.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG flags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID buffer, PMDL mdl, ULONG bufferLength, PURB link) {
    __builtin_memset(urb, 0, length);
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    urb->UrbControlVendorClassRequest.TransferBufferLength = bufferLength;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = mdl;
    urb->UrbControlVendorClassRequest.TransferBuffer = buffer;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    urb->UrbControlVendorClassRequest.TransferFlags = flags;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}

// ---- internal IOCTLs of a USB device's physical device object --------------------------------

inline constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
// Parameters.Others.Argument1: the URB.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB =
    CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT =
    CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
// Parameters.Others.Argument1: a ULONG that receives the USBD_PORT_ bits.
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB, 4, METHOD_NEITHER, FILE_ANY_ACCESS);
// Separate bits in one ULONG: a port that is connected and enabled reads 3, so each is tested with
// & and not by comparison.
inline constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
inline constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---- USBD helper routines ---------------------------------------------------------------------

// The routines walk descriptors by their bLength inside wTotalLength of the configuration; a
// descriptor with bLength 0 or one that crosses the end ends the walk. The caller makes sure the
// buffer holds wTotalLength bytes.
USBDAPI PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID startPosition, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);
// Returns the first descriptor of the type at or after startPosition. To go on, pass the position
// behind the one found, its address plus bLength, or the same one comes back. It does not stop at
// interface borders, so a search for endpoints can run on into the next interface; bNumEndpoints
// says when to end.
USBDAPI PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                                     PVOID startPosition, LONG descriptorType);
// A SELECT_CONFIGURATION URB from nonpaged pool (freed with ExFreePool) with one interface entry
// per list entry (the list ends with a null InterfaceDescriptor); each entry's Interface points
// into the URB, its pipes preset with the default transfer size.
USBDAPI PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                               PUSBD_INTERFACE_LIST_ENTRY interfaceList);
