// A USB configuration descriptor through the USBD parse routines a driver calls: any bytes,
// with wTotalLength set to the input's length (the caller's duty). Every descriptor found lies
// inside the bytes.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "zv/usbd/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9 || size > 0xFFFF) return 0;
    std::vector<UCHAR> bytes(data, data + size);
    bytes[2] = static_cast<UCHAR>(size);
    bytes[3] = static_cast<UCHAR>(size >> 8);
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    const UCHAR* begin = bytes.data();
    const UCHAR* end = begin + bytes.size();
    int found = 0;
    for (PVOID at = c; found < 64;) {
        PUSB_INTERFACE_DESCRIPTOR i =
            USBD_ParseConfigurationDescriptorEx(c, at, -1, -1, -1, -1, -1);
        if (!i) break;
        const auto* p = reinterpret_cast<const UCHAR*>(i);
        ZV_FUZZ_CHECK(p >= begin && p + sizeof(USB_INTERFACE_DESCRIPTOR) <= end);
        ZV_FUZZ_CHECK(p + p[0] <= end);
        at = const_cast<UCHAR*>(p) + p[0];
        ++found;
    }
    for (PVOID at = c; found < 128;) {
        PUSB_COMMON_DESCRIPTOR d =
            USBD_ParseDescriptors(c, static_cast<ULONG>(size), at, USB_ENDPOINT_DESCRIPTOR_TYPE);
        if (!d) break;
        const auto* p = reinterpret_cast<const UCHAR*>(d);
        ZV_FUZZ_CHECK(p >= begin && p + d->bLength <= end && d->bLength >= 2);
        at = const_cast<UCHAR*>(p) + d->bLength;
        ++found;
    }
    return 0;
}
