// The converter's own requests on the converter device, for tools that work with the converter
// itself and for the CT-API's converter port: pipes, descriptors, port status, vendor requests,
// purges, the driver commands of IOCTL_CONVERTER_CONTROL with its 10-byte record, the alternate
// setting; and the serial control codes, which the device accepts without effect.
#pragma once

#include "ConverterTransport.h"

namespace zvdrv {

inline constexpr ULONG IOCTL_CONVERTER_GET_PIPE_INFO = 0x00222000;
inline constexpr ULONG IOCTL_CONVERTER_GET_DEVICE_DESCRIPTOR = 0x00222004;
inline constexpr ULONG IOCTL_CONVERTER_GET_CONFIG_DESCRIPTOR = 0x00222008;
inline constexpr ULONG IOCTL_CONVERTER_GET_PORT_STATUS = 0x00222014;
inline constexpr ULONG IOCTL_CONVERTER_RESET_PIPE = 0x00222018;
inline constexpr ULONG IOCTL_CONVERTER_GET_VERSION = 0x0022201C;
inline constexpr ULONG IOCTL_CONVERTER_GET_STRING_DESCRIPTOR = 0x00222020;
inline constexpr ULONG IOCTL_CONVERTER_NOP = 0x00222024;
inline constexpr ULONG IOCTL_CONVERTER_VENDOR_REQUEST = 0x00222038;
inline constexpr ULONG IOCTL_CONVERTER_VENDOR_READ = 0x00222050;
inline constexpr ULONG IOCTL_CONVERTER_RAW_VENDOR_REQUEST = 0x00222140;
inline constexpr ULONG IOCTL_CONVERTER_PURGE_1 = 0x00222144;
inline constexpr ULONG IOCTL_CONVERTER_PURGE_2 = 0x00222148;
inline constexpr ULONG IOCTL_CONVERTER_CONTROL = 0x0022214C;
inline constexpr ULONG IOCTL_CONVERTER_ALTERNATE_SETTING = 0x00222150;

inline constexpr ULONG kControlRecordSize = 10;  // USBCONV_CONTROL_STRUCT
inline constexpr ULONG kPipeEntrySize = 44;

// Whether the device takes the code here (the converter codes and the serial ones).
BOOLEAN IsConverterIoctl(ULONG code);

// One request; *information gets the bytes returned. pipe: the pipe slot bound to the caller's
// handle, or null.
NTSTATUS HandleConverterIoctl(USB_CONVERTER* c, CONVERTER_PIPE_SLOT* pipe, ULONG code,
                              PUCHAR buffer, ULONG inLength, ULONG outLength,
                              ULONG_PTR* information);

}  // namespace zvdrv
