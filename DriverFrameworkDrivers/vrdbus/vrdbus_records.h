// The records of the enumerator's requests: the remove-reader record that user mode sends (read
// field by field and checked against the bytes given) and the create and detach records of the
// owners' internal requests (in-process, native types in their fixed order).
#pragma once

#include <string>

#include "zv/kernel/wdm.h"

namespace vrdbus {

inline constexpr ULONG kReaderPdoType = 0x2BAD0022;
inline constexpr ULONG IOCTL_VRDBUS_REMOVE_READER = CTL_CODE(0x22, 0x800, METHOD_BUFFERED, 2);
inline constexpr ULONG IOCTL_VRDBUS_CREATE_READER = CTL_CODE(0x22, 0x800, METHOD_NEITHER, 0);
inline constexpr ULONG IOCTL_VRDBUS_DETACH_READER = CTL_CODE(0x22, 0x801, METHOD_NEITHER, 0);
static_assert(IOCTL_VRDBUS_REMOVE_READER == 0x0022A000);
static_assert(IOCTL_VRDBUS_CREATE_READER == 0x00222003);
static_assert(IOCTL_VRDBUS_DETACH_READER == 0x00222007);

struct VRDBUS_CREATE_READER {
    PDEVICE_OBJECT owner;
    const char* vendorName;
    const char* ifdType;
    ULONG unit;
    ULONG characteristics;
    PVOID virtualReader;  // out: the reader the owner is now attached to, or null
};

struct VRDBUS_DETACH_READER {
    PVOID virtualReader;
};

// What a remove-reader record names.
struct ReaderId {
    std::string vendorName;
    std::string ifdType;
    ULONG unit = 0;
};

inline constexpr ULONG kReaderIdHeaderSize = 32;

// Checks a remove-reader record of n bytes: STATUS_INVALID_PARAMETER unless it holds its header,
// its total length fits and both strings end with their zero inside the bytes given.
NTSTATUS ParseReaderIdRecord(const UCHAR* data, ULONG n, ReaderId* out);

// The name of a virtual reader's key: vendor name, IFD type and unit ("%s%s%d").
std::string ReaderKeyName(const std::string& vendorName, const std::string& ifdType, ULONG unit);

}  // namespace vrdbus
