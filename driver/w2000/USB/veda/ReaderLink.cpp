/*
 * Sends commands to the reader and reads its replies. ReaderCommand is the entry: a link command
 * is framed in SendBuffer, written through Ops->WriteFrame and answered through ReceiveLinkReply,
 * while line controls go to SerialIoCallback by serialRequest. A good reply leaves its data in
 * ReceiveBuffer, their count in ReplyLength and the reader's state in ReaderStatus; the next
 * command overwrites them, so a caller copies what it needs first. Nothing here takes the device
 * mutex. DetectReader sets the model and clock that the display and waiting-time code use later.
 */
#include "ReaderLink.h"

#include <cstring>

#include "DriverBytes.h"

namespace zvdrv {
namespace {

inline READER_LINK_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }

// A serial request through the callback with the library's request buffer pointed at the
// record for the call.
NTSTATUS serialRequest(PSMARTCARD_EXTENSION e, ULONG code, PVOID data, ULONG length) {
    READER_LINK_EXTENSION* r = rx(e);
    // These fields are put back after the call, on failure too, because the library's block can be
    // waiting in its buffer while a control request runs, as when transmitOnce sets time-outs.
    const PUCHAR buffer = e->SmartcardRequest.Buffer;
    const ULONG used = e->SmartcardRequest.BufferLength;
    const PUCHAR reply = e->SmartcardReply.Buffer;
    const ULONG replyUsed = e->SmartcardReply.BufferLength;
    e->SmartcardRequest.Buffer = static_cast<PUCHAR>(data);
    e->SmartcardRequest.BufferLength = length;
    r->SerialIoControlCode = code;
    const NTSTATUS status = r->SerialIoCallback(e);
    e->SmartcardRequest.Buffer = buffer;
    e->SmartcardRequest.BufferLength = used;
    e->SmartcardReply.Buffer = reply;
    e->SmartcardReply.BufferLength = replyUsed;
    return status;
}

NTSTATUS purge(PSMARTCARD_EXTENSION e) {
    UCHAR mask[4];
    putLe32(mask, SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR |
                      SERIAL_PURGE_RXCLEAR);
    const NTSTATUS status = serialRequest(e, IOCTL_SERIAL_PURGE, mask, sizeof mask);
    // Bytes already taken off the serial line would survive the serial purge, so they go as well,
    // even when that request failed.
    if (rx(e)->Ops->ClearReceiveBuffer) rx(e)->Ops->ClearReceiveBuffer(e);
    return status;
}

NTSTATUS setTimeouts(PSMARTCARD_EXTENSION e) {
    SERIAL_TIMEOUTS t = rx(e)->Timeouts;
    return serialRequest(e, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
}

NTSTATUS protocolCommand(PSMARTCARD_EXTENSION e) {
    UCHAR mode;
    // Callers set Selected before this; 0, as after a reset, or several protocols at once send
    // nothing.
    switch (e->CardCapabilities.Protocol.Selected) {
        case SCARD_PROTOCOL_T0:
            mode = 0;
            break;
        case SCARD_PROTOCOL_T1:
            mode = 1;
            break;
        case 16:  // the reader's transparent mode, for a PTS exchange
            mode = 2;
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    return BuildAndSendCommand(e, 5, &mode, 1);
}

// Reads exactly `n` bytes into the library's reply buffer; *got the bytes read.
NTSTATUS readBytes(PSMARTCARD_EXTENSION e, ULONG n, ULONG* got) {
    READER_LINK_EXTENSION* r = rx(e);
    r->SerialIoControlCode = SMARTCARD_READ;
    // The reply's BufferLength goes in as the bytes wanted and comes back as the bytes read; the
    // cap on *got keeps the caller's copy within what it asked for.
    e->SmartcardRequest.BufferLength = 0;
    e->SmartcardReply.BufferLength = n;
    const NTSTATUS status = r->SerialIoCallback(e);
    *got = e->SmartcardReply.BufferLength;
    if (*got > n) *got = n;
    return status;
}

// Read enable lasts for one ReceiveLinkReply, and the destructor ends it on each return path. The
// hook is optional, hence the null tests.
struct ReadEnableScope {
    PSMARTCARD_EXTENSION e;
    explicit ReadEnableScope(PSMARTCARD_EXTENSION x) : e(x) {
        if (rx(e)->Ops->ReadEnable) rx(e)->Ops->ReadEnable(e, TRUE);
    }
    ~ReadEnableScope() {
        if (rx(e)->Ops->ReadEnable) rx(e)->Ops->ReadEnable(e, FALSE);
    }
};

}  // namespace

NTSTATUS WriteFrameThroughCallback(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    r->SendMode = kSendModeFrame;
    r->SerialIoControlCode = SMARTCARD_WRITE;
    const NTSTATUS status = r->SerialIoCallback(e);
    r->SendMode = 0;
    return status;
}

NTSTATUS BuildAndSendCommand(PSMARTCARD_EXTENSION e, UCHAR opcode, const UCHAR* data,
                             ULONG length) {
    READER_LINK_EXTENSION* r = rx(e);
    ULONG frame = 0;
    NTSTATUS status =
        BuildLinkFrame(opcode, data, length, r->SendBuffer, sizeof r->SendBuffer, &frame);
    if (!NT_SUCCESS(status)) return status;
    r->SendLength = frame;
    if (!LinkSucceeded(r->Ops->WriteFrame(e))) return STATUS_DATA_ERROR;
    return ReceiveLinkReply(e, FALSE);
}

// Reads the two header bytes first, as they tell how much follows. On failure ReaderStatus and
// ReplyLength keep the values of the last good reply, so callers must test the result before using
// them.
NTSTATUS ReceiveLinkReply(PSMARTCARD_EXTENSION e, BOOLEAN copyToReply) {
    READER_LINK_EXTENSION* r = rx(e);
    ReadEnableScope reading(e);
    if (!e->SmartcardReply.Buffer || e->SmartcardReply.BufferSize < 2)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG got = 0;
    NTSTATUS status = readBytes(e, 2, &got);
    if (got != 2) {
        // A header cut short is no reply, though the read itself reports success.
        return status == STATUS_SUCCESS ? STATUS_DEVICE_PROTOCOL_ERROR : status;
    }
    std::memcpy(r->ReceiveBuffer, e->SmartcardReply.Buffer, 2);
    r->ReceiveLength = 2;
    const UCHAR head = r->ReceiveBuffer[0], length = r->ReceiveBuffer[1];
    // The rest is the counted bytes and the checksum: 00 03 leaves 4 bytes to read, 80 05 leaves
    // 262.
    ULONG n = head == 0x80 ? length + 257u : length + 1u;
    // A count of 0 is refused, for such a reply has no status byte. The limit of 265 lets an
    // extended reply have a length byte of at most 8.
    if ((head != 0x00 && head != 0x80) || n == 1 || n > 265) {
        // The pause lets the rest of a garbled reply come in, so that the purges remove it and it
        // is not read as the next header.
        SleepMs(1500);
        purge(e);
        purge(e);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (n > e->SmartcardReply.BufferSize) return STATUS_BUFFER_TOO_SMALL;
    status = readBytes(e, n, &got);
    if (!LinkSucceeded(status) && got != n) return STATUS_DEVICE_PROTOCOL_ERROR;
    std::memcpy(r->ReceiveBuffer + 2, e->SmartcardReply.Buffer, got);
    r->ReceiveLength = 2 + got;
    ULONG parsed = r->ReceiveLength;
    UCHAR readerStatus = r->ReaderStatus;
    USHORT extended = 0;
    const LONG result = ParseLinkReply(r->ReceiveBuffer, &parsed, &readerStatus, &extended);
    if (result != kReplyValid) {
        purge(e);
        return STATUS_DATA_ERROR;
    }
    r->ReaderStatus = readerStatus;
    r->ExtendedLength = extended;
    r->ReceiveLength = parsed;
    r->ReplyLength = parsed;
    if (copyToReply) {
        // The reply buffer still holds the raw second read; the data alone replace it.
        std::memcpy(e->SmartcardReply.Buffer, r->ReceiveBuffer, parsed);
        e->SmartcardReply.BufferLength = parsed;
    }
    return STATUS_SUCCESS;
}

// Link commands go by their bare opcode or by a kCmd code, with the same effect. Their parameters
// are not arguments: WaitingTime, Protocol.Selected, DisplayText, PtsRequest and Timeouts must be
// set before the call.
NTSTATUS ReaderCommand(ULONG id, PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    switch (id) {
        case 1:
        case kCmdOpcode1:
            return BuildAndSendCommand(e, 1, nullptr, 0);
        case 2:
        case kCmdPowerUp:
            return BuildAndSendCommand(e, 2, nullptr, 0);
        case 3:
        case kCmdPowerDown:
        case kCmdPowerDown2:
            return BuildAndSendCommand(e, 3, nullptr, 0);
        case 4:
        case kCmdWaitingTime:
            return BuildAndSendCommand(e, 4, r->WaitingTime, sizeof r->WaitingTime);
        case 5:
        case kCmdSetProtocol:
            return protocolCommand(e);
        case 9:
        case kCmdVersion:
            return BuildAndSendCommand(e, 9, nullptr, 0);
        case 10:
        case kCmdDisplay:
            // Without a text the length must be 0 too, or BuildLinkFrame refuses the null pointer.
            return BuildAndSendCommand(e, 10, r->DisplayText,
                                       r->DisplayText ? r->DisplayLength : 0);
        case 11:
        case kCmdStatus:
            return BuildAndSendCommand(e, 11, nullptr, 0);
        case kCmdPts:
            return BuildAndSendCommand(e, 8, r->PtsRequest, r->PtsRequest ? r->PtsLength : 0);
        case kCmdClrRts:
            return serialRequest(e, IOCTL_SERIAL_CLR_RTS, nullptr, 0);
        case kCmdSetRts:
            return serialRequest(e, IOCTL_SERIAL_SET_RTS, nullptr, 0);
        case kCmdClrDtr:
            return serialRequest(e, IOCTL_SERIAL_CLR_DTR, nullptr, 0);
        case kCmdSetDtr:
            return serialRequest(e, IOCTL_SERIAL_SET_DTR, nullptr, 0);
        case kCmdPurge:
            return purge(e);
        case kCmdSetTimeouts:
            return setTimeouts(e);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS SetupSerialLine(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    e->SmartcardReply.BufferLength = e->SmartcardReply.BufferSize;
    SERIAL_BAUD_RATE baud = r->BaudRate;
    SERIAL_LINE_CONTROL line = r->LineControl;
    SERIAL_CHARS chars = r->SerialChars;
    SERIAL_TIMEOUTS timeouts = r->Timeouts;
    SERIAL_HANDFLOW handflow = r->HandFlow;
    struct Step {
        ULONG code;
        PVOID data;
        ULONG length;
    };
    // The order puts the line settings before DTR and RTS, so the reader sees its lines raised
    // with the port already set up. The first failure ends the sequence.
    const Step steps[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud},
        {IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line},
        {IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars},
        {IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts},
        {IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow},
        {IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0},
        {IOCTL_SERIAL_SET_DTR, nullptr, 0},
        {IOCTL_SERIAL_SET_RTS, nullptr, 0},
    };
    for (const Step& s : steps) {
        const NTSTATUS status = serialRequest(e, s.code, s.data, s.length);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DetectReader(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    const BOOLEAN serial = r->Ops->SerialDriver;
    if (!serial) SetupSerialLine(e);
    // RTS goes low for a second and high for another with DTR on. These results are ignored, since
    // the version answer alone decides whether a reader is there.
    ReaderCommand(kCmdSetDtr, e);
    ReaderCommand(kCmdClrRts, e);
    SleepMs(1000);
    ReaderCommand(kCmdSetRts, e);
    SleepMs(1000);
    ReaderCommand(kCmdPurge, e);
    ReaderCommand(kCmdOpcode1, e);
    SleepMs(500);
    if (!serial) {
        SleepMs(1500);
        ReaderCommand(kCmdPurge, e);
    }
    ReaderCommand(kCmdStatus, e);
    const NTSTATUS status = ReaderCommand(kCmdVersion, e);
    if (!LinkSucceeded(status)) return status;
    // An answer without the four version bytes names no model.
    if (r->ReplyLength < 4) return STATUS_DEVICE_PROTOCOL_ERROR;
    // Copied now because ShowReaderVersion below sends commands that overwrite ReceiveBuffer. The
    // fourth byte picks the model.
    std::memcpy(r->Version, r->ReceiveBuffer, 4);
    const READER_MODEL model = ReaderModelOf(r->Version[3], serial);
    r->ReaderType = model.ReaderType;
    r->ClockKhz = model.ClockKhz;
    SetAttrText(e->VendorAttr.IfdType, model.IfdType);
    e->ReaderCapabilities.CLKFrequency.Default = model.ClockKhz;
    e->ReaderCapabilities.CLKFrequency.Max = model.ClockKhz;
    // Its result is ignored: a reader without a display, or one that fails to show the text, is
    // still detected.
    ShowReaderVersion(e);
    return status;
}

NTSTATUS ShowReaderVersion(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    if (ReaderHasNoDisplay(r->ReaderType)) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = ReaderCommand(kCmdVersion, e);
    if (!LinkSucceeded(status)) return status;
    if (r->ReplyLength < 4) return STATUS_DEVICE_PROTOCOL_ERROR;
    std::memcpy(r->Version, r->ReceiveBuffer, 4);
    CHAR text[8];
    VersionDisplayText(r->Version, text);
    const UCHAR* savedText = r->DisplayText;
    const ULONG savedLength = r->DisplayLength;
    r->DisplayText = reinterpret_cast<const UCHAR*>(text);
    r->DisplayLength = sizeof text;
    status = ReaderCommand(kCmdDisplay, e);
    // text is local, so the saved pointer has to be back before the return, also when the command
    // failed.
    r->DisplayText = savedText;
    r->DisplayLength = savedLength;
    return status;
}

NTSTATUS ReadReaderVersionString(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    const NTSTATUS status = ReaderCommand(kCmdVersion, e);
    if (LinkSucceeded(status) && r->ReplyLength >= 4) {
        std::memcpy(r->Version, r->ReceiveBuffer, 4);
        // These numbers are fixed here; what the reader answered goes into the serial number text.
        e->VendorAttr.IfdVersion.BuildNumber = 67;
        e->VendorAttr.IfdVersion.VersionMinor = 151;
        e->VendorAttr.IfdVersion.VersionMajor = 0;
        CHAR text[MAXIMUM_ATTR_STRING_LENGTH];
        VersionSerialText(r->Version, text, sizeof text);
        SetAttrText(e->VendorAttr.IfdSerialNo, text);
    }
    // A failed version command is not reported: the result is that of the status command alone.
    return ReadReaderStatus(e);
}

NTSTATUS ReadReaderStatus(PSMARTCARD_EXTENSION e) {
    const NTSTATUS status = ReaderCommand(kCmdStatus, e);
    // A failed command leaves an old ReaderStatus, from which no card state should be taken.
    if (LinkSucceeded(status)) UpdateCardState(e);
    return status;
}

}  // namespace zvdrv
