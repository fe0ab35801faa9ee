// The USBD helper routines drivers call on their configuration descriptors.
#include <cstring>

#include "zv/usbd/usb.h"

namespace {

// Joins bytes 2 and 3, low byte first: 0x20 and 0x01 give 0x20 | 0x100 = 288.
ULONG totalLengthOf(PUSB_CONFIGURATION_DESCRIPTOR c) {
    const auto* b = reinterpret_cast<const UCHAR*>(c);
    return static_cast<ULONG>(b[2] | (b[3] << 8));
}

}  // namespace

// Walks the chain from start by each descriptor's own length byte and returns the first match,
// which can be start itself. A start before buffer, or too near the end to hold two bytes, gives
// null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID buffer, ULONG totalLength, PVOID start,
                                             LONG type) {
    if (!buffer || !start) return nullptr;
    auto* const base = static_cast<UCHAR*>(buffer);
    auto* p = static_cast<UCHAR*>(start);
    if (p < base) return nullptr;
    ULONG offset = static_cast<ULONG>(p - base);
    // The length and type bytes must both lie inside totalLength before either is read.
    while (offset + 2 <= totalLength) {
        const UCHAR length = base[offset];
        // A length of 0 would never advance the offset, so the loop would not end.
        if (length < 2 || offset + length > totalLength) return nullptr;  // a broken chain ends it
        if (type == -1 || base[offset + 1] == static_cast<UCHAR>(type))
            return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(base + offset);
        offset += length;
    }
    return nullptr;
}

// Returns the first interface descriptor that meets every criterion, where -1 accepts any value. A
// null start searches from the configuration descriptor itself.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR c,
                                                              PVOID start, LONG number,
                                                              LONG alternate, LONG cls,
                                                              LONG subClass, LONG protocol) {
    if (!c) return nullptr;
    const ULONG total = totalLengthOf(c);
    PVOID at = start ? start : c;
    for (;;) {
        auto* d = USBD_ParseDescriptors(c, total, at, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!d) return nullptr;
        const auto* b = reinterpret_cast<const UCHAR*>(d);
        // The size test comes first, so bytes 2 to 7 are read only from a full-sized descriptor; a
        // shorter one is skipped and the search goes on.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && (number == -1 || b[2] == number) &&
            (alternate == -1 || b[3] == alternate) && (cls == -1 || b[5] == cls) &&
            (subClass == -1 || b[6] == subClass) && (protocol == -1 || b[7] == protocol)) {
            return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        }
        // Without this step the next call would find the same descriptor again.
        at = reinterpret_cast<UCHAR*>(d) + d->bLength;
    }
}

// Sizes the request in one pass over the list, then fills it in a second. An entry with a null
// InterfaceDescriptor ends the list.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR c,
                                       PUSBD_INTERFACE_LIST_ENTRY list) {
    if (!c || !list) return nullptr;
    ULONG interfaces = 0;
    // The structure already counts one interface record, taken off here because the loop adds
    // every record at its real size.
    ULONG size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor && interfaces <= 32; ++e) {
        ++interfaces;
        size += GET_USBD_INTERFACE_SIZE(reinterpret_cast<const UCHAR*>(e->InterfaceDescriptor)[4]);
    }
    // The count stops at 33, which marks a list as too long; the size must fit the 16-bit Length
    // fields.
    if (interfaces == 0 || interfaces > 32 || size > 0xFFFF) return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, ZvPoolTag("UsbD")));
    if (!urb) return nullptr;
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = c;
    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e) {
        const auto* d = reinterpret_cast<const UCHAR*>(e->InterfaceDescriptor);
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d[4]));
        info->InterfaceNumber = d[2];
        info->AlternateSetting = d[3];
        info->NumberOfPipes = d[4];
        for (ULONG i = 0; i < d[4]; ++i)
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // Points into the request's own block, so it is valid only while that block is.
        e->Interface = info;
        at += info->Length;
    }
    return urb;
}
