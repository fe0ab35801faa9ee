/*
 * Turns raw bytes of the terminal into values the driver can use. It works on caller buffers alone
 * and keeps no state, so the calls need no order. The product name and the baud rate both go
 * through one scan over tag-length-value objects, while card state and error status are decided
 * from a few fixed bytes.
 */
#include "Q7Terminal.h"

#include <cstring>
#include <initializer_list>

namespace zvdrv::q7 {
namespace {

// Indexed by the value byte of tag 11, so a value of 3 gives 38400; InterfaceBaudRate checks the
// index first.
constexpr ULONG kRates[] = {9600, 19200, 28800, 38400, 57600, 115200};

// Finds the first object with `tag` in simple TLVs (one-byte tag and length); a length that
// runs past the end ends the scan.
bool FindObject(const UCHAR* data, ULONG length, UCHAR tag, const UCHAR** value, ULONG* size) {
    ULONG i = 0;
    while (i + 2 <= length) {
        const ULONG n = data[i + 1];
        if (i + 2 + n > length) return false;
        if (data[i] == tag) {
            *value = data + i + 2;
            *size = n;
            return true;
        }
        // With 01 02 41 42 11 01 03 the first object takes 4 bytes, so tag 11 is found at offset
        // 4.
        i += 2 + n;
    }
    return false;
}

void RemoveFirst(UCHAR* text, ULONG* length, const char* word) {
    const ULONG w = static_cast<ULONG>(std::strlen(word));
    for (ULONG i = 0; i + w <= *length; ++i) {
        if (std::memcmp(text + i, word, w) == 0) {
            // The ranges overlap, so this has to be memmove.
            std::memmove(text + i, text + i + w, *length - i - w);
            *length -= w;
            return;
        }
    }
}

}  // namespace

TerminalCard TerminalCardState(const UCHAR* reply, ULONG length) {
    if (length < 3 || reply[length - 2] != 0x90 || reply[length - 1] != 0x00)
        return kTerminalCardAbsent;
    UCHAR status;
    if (length == 3)
        status = reply[0];
    else if (length == 5 && reply[0] == 0x80 && reply[1] == 0x01)
        status = reply[2];
    else
        return kTerminalCardAbsent;
    // Bit 0 says a card is there; of bits 1 and 2, only the pattern 10 means powered. So 5 is
    // powered, while 1, 3 and 7 are swallowed.
    if ((status & 1) == 0) return kTerminalCardAbsent;
    return (status & 6) == 4 ? kTerminalCardPowered : kTerminalCardSwallowed;
}

BOOLEAN ProductName(const UCHAR* data, ULONG length, UCHAR* name, USHORT* nameLength) {
    const UCHAR* value = nullptr;
    ULONG n = 0;
    if (!FindObject(data, length, 0x01, &value, &n)) return FALSE;
    // 256 bytes are enough because an object's length is a single byte.
    UCHAR text[256];
    std::memcpy(text, value, n);
    for (const char* word : {"ZORVA ", "Chipkartenterminal ", "-Software", "f\xFCr"})
        RemoveFirst(text, &n, word);
    if (n > kProductNameMax) n = kProductNameMax;
    std::memcpy(name, text, n);
    name[n] = 0;
    *nameLength = static_cast<USHORT>(n);
    return TRUE;
}

BOOLEAN InterfaceBaudRate(const UCHAR* command, ULONG length, ULONG* baud) {
    if (length <= 5) return FALSE;
    const UCHAR* value = nullptr;
    ULONG n = 0;
    ULONG objects = command[4];
    // The length byte comes from the caller, so it is cut to what really follows the five header
    // bytes.
    if (objects > length - 5) objects = length - 5;
    if (!FindObject(command + 5, objects, 0x11, &value, &n) || n != 1 || value[0] > 5) return FALSE;
    *baud = kRates[value[0]];
    return TRUE;
}

NTSTATUS TerminalAnswerStatus(UCHAR sw1, UCHAR sw2) {
    if (sw1 == 0x64) {
        if (sw2 == 0xA0) return STATUS_IO_TIMEOUT;
        if (sw2 == 0xA1) return STATUS_NO_MEDIA;
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (sw1 == 0x67) return STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace zvdrv::q7
