// Control codes and identifiers of the kernel's test drivers, shared by the drivers and the tests.
#pragma once

#include "zv/kernel/wdm.h"

// {6A1D3C52-9B0E-4F57-A2C4-3B7E0D5F1A90}
inline constexpr GUID GUID_DEVINTERFACE_ZVKDTEST = {
    0x6A1D3C52, 0x9B0E, 0x4F57, {0xA2, 0xC4, 0x3B, 0x7E, 0x0D, 0x5F, 0x1A, 0x90}};

// The test driver (zvkdtest).
inline constexpr ULONG IOCTL_ZVKD_ECHO_BUFFERED =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_REVERSE_OUT_DIRECT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_REVERSE_IN_DIRECT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_INCREMENT_NEITHER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_SET_VALUE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_GET_VALUE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_READ_ACCESS);
// Input: u32 milliseconds; 0 holds the request until it is cancelled, else a timer DPC completes
// the oldest held request then with the 4 bytes "TIMR".
inline constexpr ULONG IOCTL_ZVKD_HOLD =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_HELD_COUNT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: u32, 1 makes the device refuse the system query-power.
inline constexpr ULONG IOCTL_ZVKD_VETO_SLEEP =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKD_POWER_STATE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x909, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: u32 bytes; allocates and frees a pool block of that size.
inline constexpr ULONG IOCTL_ZVKD_ALLOCATE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x90A, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The toy bus driver (zvkdbus), on its control device "\\.\ZVKDBUS"; input: u32 serial number.
inline constexpr ULONG IOCTL_ZVKDBUS_PLUG =
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_ZVKDBUS_UNPLUG =
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Plugs a second child with the serial number of a present one (the same instance path).
inline constexpr ULONG IOCTL_ZVKDBUS_PLUG_TWIN =
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Output: u32 surprise removals, u32 removals, u32 1 while the child device object exists.
inline constexpr ULONG IOCTL_ZVKDBUS_CHILD_INFO =
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0xA03, METHOD_BUFFERED, FILE_ANY_ACCESS);
