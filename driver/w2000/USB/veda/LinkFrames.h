// The frames of the reader link of the first reader family, and what a version answer says:
// building a command frame, parsing a reply frame, the reader models by their version byte and
// the texts made of the version bytes. No I/O here; ReaderLink.h sends and receives.
#pragma once

#include "zv/kernel/wdm.h"

namespace zvdrv {

// A frame carries at most this many data bytes (the length byte and the 0x80 marker).
inline constexpr ULONG kMaxLinkData = 511;
inline constexpr ULONG kLinkBufferSize = 1048;

// The reader status byte.
inline constexpr UCHAR kStatusError = 0x80;
inline constexpr UCHAR kStatusCardPresent = 0x40;
inline constexpr UCHAR kStatusCardPowered = 0x20;
inline constexpr UCHAR kStatusMuteFlag = 0x10;  // with error code 3: the card does not answer
inline constexpr UCHAR kErrorCardMute = 3;
inline bool StatusCardMute(UCHAR s) {
    return (s & kStatusError) && (s & kStatusMuteFlag) && (s & 0x0F) == kErrorCardMute;
}

UCHAR LinkChecksum(const UCHAR* data, ULONG length);
BOOLEAN LinkOpcodeAccepted(UCHAR opcode);
NTSTATUS BuildLinkFrame(UCHAR opcode, const UCHAR* data, ULONG dataLength, PUCHAR buffer,
                        ULONG bufferSize, PULONG frameLength);

// Results of ParseLinkReply.
inline constexpr LONG kReplyValid = 1;
inline constexpr LONG kReplyBadChecksum = -2;
inline constexpr LONG kReplyShort = -4;
inline constexpr LONG kReplyBadHeader = 4;
// On success the data move to the start of the buffer and *length becomes their count; the
// status byte is written when the reply has one.
LONG ParseLinkReply(PUCHAR buffer, PULONG length, PUCHAR status, PUSHORT extended);

// The reader models by the fourth version byte.
struct READER_MODEL {
    ULONG ReaderType;
    const char* IfdType;
    ULONG ClockKhz;
};
// The serial driver names the two "Plus" models without their "via USB".
READER_MODEL ReaderModelOf(UCHAR versionByte, BOOLEAN serialDriver);

// The eight display characters of the version bytes: each half byte, high half first, as the
// character 0x30 + value.
void VersionDisplayText(const UCHAR version[4], CHAR text[8]);
// "%d-%x-%x, V%x" with the first byte + 2000 and the other three; the length without the zero.
ULONG VersionSerialText(const UCHAR version[4], CHAR* text, ULONG size);
// The reader types without a display.
BOOLEAN ReaderHasNoDisplay(ULONG readerType);

}  // namespace zvdrv
