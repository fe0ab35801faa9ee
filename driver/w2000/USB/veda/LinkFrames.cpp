/*
 * Builds the command frames of the reader link, takes its reply frames apart and turns the four
 * version bytes into a model and texts. Both directions share one layout: a head byte, the low
 * length byte, the payload and an XOR checksum, with 0x80 in the head byte adding 256 to the
 * length. In a reply the length also counts the status byte that ends the payload. The functions
 * keep no state and work on the caller's buffers; ParseLinkReply changes its buffer in place.
 */
#include "LinkFrames.h"

#include <cstdio>

namespace zvdrv {
namespace {

// Each opcode is below 0x80, which leaves the top bit free for the long-frame marker of
// BuildLinkFrame.
constexpr UCHAR kAcceptedOpcodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 15, 16, 17, 20, 34, 35, 37, 40, 51};

struct ModelRow {
    UCHAR versions[3];  // 0 ends the list (no model has version byte 0)
    READER_MODEL model;
    const char* serialName;  // the serial driver's name where it differs
};

constexpr ModelRow kModels[] = {
    {{9, 17, 0}, {3, "VEDA LumiVEX", 4000}, nullptr},
    {{18, 19, 0}, {5, "VEDA LumiVEX Plus via USB", 4000}, "VEDA LumiVEX Plus"},
    {{80, 81, 0}, {2, "VEDA Std", 4000}, nullptr},
    {{82, 83, 0}, {6, "VEDA Std Plus via USB", 4000}, "VEDA Std Plus"},
    {{88, 0, 0}, {10, "VEDA Std USB", 4000}, nullptr},
    {{112, 113, 114}, {4, "VEDA DYAD", 3000}, nullptr},
    {{120, 0, 0}, {7, "VEDA DYAD USB", 3000}, nullptr},
    {{128, 0, 0}, {8, "VEDA TOKEN USB", 3000}, nullptr},
    {{129, 130, 0}, {11, "VEDA TOKEN USB ", 3000}, nullptr},
    {{144, 0, 0}, {13, "VEDA Safe-Ward", 4800}, nullptr},
};
constexpr READER_MODEL kOtherModel = {1, "VEDA", 4000};

}  // namespace

UCHAR LinkChecksum(const UCHAR* data, ULONG length) {
    UCHAR x = 0;
    for (ULONG i = 0; i < length; ++i) x ^= data[i];
    return x;
}

BOOLEAN LinkOpcodeAccepted(UCHAR opcode) {
    for (UCHAR o : kAcceptedOpcodes) {
        if (o == opcode) return TRUE;
    }
    return FALSE;
}

NTSTATUS BuildLinkFrame(UCHAR opcode, const UCHAR* data, ULONG dataLength, PUCHAR buffer,
                        ULONG bufferSize, PULONG frameLength) {
    if (!LinkOpcodeAccepted(opcode)) return STATUS_NOT_IMPLEMENTED;
    if (!buffer || !frameLength || (dataLength && !data)) return STATUS_DEVICE_DATA_ERROR;
    if (bufferSize < 5) return STATUS_BUFFER_TOO_SMALL;
    // The length byte and the 0x80 marker cannot say more, and the frame must fit.
    if (dataLength > kMaxLinkData) return STATUS_INVALID_PARAMETER;
    if (dataLength + 3 > bufferSize) return STATUS_BUFFER_TOO_SMALL;
    // 300 data bytes (0x12C) give the 0x80 marker and length byte 0x2C; opcode 9 without data
    // gives the frame 09 00 09.
    buffer[0] = static_cast<UCHAR>(opcode | (dataLength >= 256 ? 0x80 : 0x00));
    buffer[1] = static_cast<UCHAR>(dataLength & 0xFF);
    // The header is already written, so data must not point at the start of buffer.
    for (ULONG i = 0; i < dataLength; ++i) buffer[2 + i] = data[i];
    buffer[2 + dataLength] = LinkChecksum(buffer, 2 + dataLength);
    *frameLength = dataLength + 3;
    return STATUS_SUCCESS;
}

// The reply 00 03 AA BB 40 52 leaves AA BB in buffer, *length 2 and *status 0x40.
LONG ParseLinkReply(PUCHAR buffer, PULONG length, PUCHAR status, PUSHORT extended) {
    if (!buffer || !length || *length == 0 || *length == 0xFFFFFFFF) return kReplyBadChecksum;
    const ULONG n = *length;
    const UCHAR head = buffer[0];
    if (head != 0x00 && head != 0x80) return kReplyBadHeader;
    const bool ext = head == 0x80;
    if (extended) *extended = ext ? 1 : 0;
    const LONG shortResult = ext ? kReplyBadHeader : kReplyShort;
    if (n < 2) return shortResult;
    UCHAR x = static_cast<UCHAR>(head ^ buffer[1]);
    const ULONG count = buffer[1] + (ext ? 256u : 0u);
    ULONG at = 2;
    ULONG data = 0;
    bool hasStatus = false;
    UCHAR statusByte = 0;
    // A count of 0 means no status byte: the caller's *status then keeps its value.
    if (count > 0) {
        data = count - 1;
        for (ULONG i = 0; i < data; ++i, ++at) {
            if (at >= n) return shortResult;
            x ^= buffer[at];
            buffer[i] = buffer[at];  // i < at: the data move forward over the header
        }
        if (at >= n) return shortResult;
        statusByte = buffer[at++];
        x ^= statusByte;
        hasStatus = true;
    }
    if (at >= n) return shortResult;
    // The data have moved by now, so after a wrong checksum the buffer no longer holds the frame
    // as received.
    if (buffer[at] != x) return kReplyBadChecksum;
    if (hasStatus && status) *status = statusByte;
    *length = data;
    return kReplyValid;
}

READER_MODEL ReaderModelOf(UCHAR versionByte, BOOLEAN serialDriver) {
    for (const ModelRow& row : kModels) {
        for (UCHAR v : row.versions) {
            // The test of v keeps the list terminators from matching a version byte 0, which gets
            // kOtherModel.
            if (v && v == versionByte) {
                READER_MODEL m = row.model;
                if (serialDriver && row.serialName) m.IfdType = row.serialName;
                return m;
            }
        }
    }
    return kOtherModel;
}

void VersionDisplayText(const UCHAR version[4], CHAR text[8]) {
    for (int i = 0; i < 4; ++i) {
        // Half bytes above 9 run on past '9' in the character set: 0x3A gives '3' and ':'.
        text[2 * i] = static_cast<CHAR>(0x30 + (version[i] >> 4));
        text[2 * i + 1] = static_cast<CHAR>(0x30 + (version[i] & 0x0F));
    }
}

ULONG VersionSerialText(const UCHAR version[4], CHAR* text, ULONG size) {
    // snprintf returns the full length even when size cuts the text, so a result of size or more
    // means truncation.
    const int n = std::snprintf(text, size, "%d-%x-%x, V%x", version[0] + 2000, version[1],
                                version[2], version[3]);
    return n < 0 ? 0 : static_cast<ULONG>(n);
}

BOOLEAN ReaderHasNoDisplay(ULONG readerType) {
    return readerType == 0 || readerType == 4 || readerType == 7 || readerType == 8 ||
           readerType == 11;
}

}  // namespace zvdrv
