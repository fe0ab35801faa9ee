#include "ConverterSerial.h"

#include <cstring>

#include "DriverBytes.h"

namespace zvdrv {
namespace {

inline READER_LINK_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }
inline USB_CONVERTER* conv(PSMARTCARD_EXTENSION e) {
    return static_cast<USB_CONVERTER*>(rx(e)->Transport);
}

// Readers with a USB interface of their own take only the time-outs and the purge.
bool ownUsbInterface(ULONG readerType) { return readerType >= 7 && readerType <= 13; }

NTSTATUS write(USB_CONVERTER* c, const UCHAR* data, ULONG length, bool bytewise) {
    ULONG done = 0;
    if (!bytewise) return ConverterWrite(c, data, length, &done);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < length && NT_SUCCESS(status); ++i)
        status = ConverterWrite(c, data + i, 1, &done);
    return status;
}

NTSTATUS serialRequest(PSMARTCARD_EXTENSION e, USB_CONVERTER* c, ULONG code) {
    const PUCHAR in = e->SmartcardRequest.Buffer;
    const ULONG length = e->SmartcardRequest.BufferLength;
    if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
        if (length != sizeof(SERIAL_TIMEOUTS) || !in) return STATUS_INVALID_PARAMETER;
        c->Timeouts.ReadIntervalTimeout = le32(in);
        c->Timeouts.ReadTotalTimeoutMultiplier = le32(in + 4);
        c->Timeouts.ReadTotalTimeoutConstant = le32(in + 8);
        c->Timeouts.WriteTotalTimeoutMultiplier = le32(in + 12);
        c->Timeouts.WriteTotalTimeoutConstant = le32(in + 16);
        return STATUS_SUCCESS;
    }
    if (!c->Variant->AllSerialRequests && ownUsbInterface(rx(e)->ReaderType)) {
        if (code == IOCTL_SERIAL_PURGE) RingClear(&c->Ring);
        return STATUS_SUCCESS;
    }
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE:
            if (length < 4 || !in) return STATUS_INVALID_PARAMETER;
            return ConverterVendorWrite(c, kVendorLine, ConverterBaudValue(le32(in)), 0);
        case IOCTL_SERIAL_SET_LINE_CONTROL: {
            if (length < sizeof(SERIAL_LINE_CONTROL) || !in) return STATUS_INVALID_PARAMETER;
            const SERIAL_LINE_CONTROL line = {in[0], in[1], in[2]};
            return ConverterVendorWrite(c, kVendorLine, ConverterLineValue(line), 0);
        }
        case IOCTL_SERIAL_SET_DTR:
            return ConverterVendorWrite(c, kVendorModem, 0x04, 0);
        case IOCTL_SERIAL_CLR_DTR:
            return ConverterVendorWrite(c, kVendorModem, 0x10, 0);
        case IOCTL_SERIAL_SET_RTS:
            return ConverterVendorWrite(c, kVendorModem, 0x01, 0);
        case IOCTL_SERIAL_CLR_RTS:
            return ConverterVendorWrite(c, kVendorModem, 0x02, 0);
        case IOCTL_SERIAL_PURGE: {
            const NTSTATUS status = ConverterVendorWrite(c, kVendorPurge, 0x02, 0);
            RingClear(&c->Ring);
            return status;
        }
        default:
            return STATUS_SUCCESS;
    }
}

NTSTATUS serialIo(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    USB_CONVERTER* c = conv(e);
    if (IsPoweredDown(c)) {
        RingWakeWaiters(&c->Ring);
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (e->SmartcardReply.BufferLength > e->SmartcardReply.BufferSize)
        e->SmartcardReply.BufferLength = e->SmartcardReply.BufferSize;
    const bool frame = r->SendMode == kSendModeFrame && c->Variant->FrameSendMode;
    if (!frame && e->SmartcardRequest.BufferLength > e->SmartcardRequest.BufferSize) {
        SmartcardLogError(r->DeviceObject, kLogRequestTooLong, nullptr, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    switch (r->SerialIoControlCode) {
        case SMARTCARD_WRITE: {
            const bool bytewise = e->CardCapabilities.GT != 0;
            if (frame) return write(c, r->SendBuffer, r->SendLength, bytewise);
            return write(c, e->SmartcardRequest.Buffer, e->SmartcardRequest.BufferLength, bytewise);
        }
        case SMARTCARD_READ: {
            ULONG done = 0;
            const NTSTATUS status = e->SmartcardReply.BufferLength
                                        ? ConverterRead(c, e->SmartcardReply.Buffer,
                                                        e->SmartcardReply.BufferLength, &done)
                                        : STATUS_SUCCESS;
            e->SmartcardReply.BufferLength = done;
            return status;
        }
        default:
            return serialRequest(e, c, r->SerialIoControlCode);
    }
}

void readEnable(PSMARTCARD_EXTENSION e, BOOLEAN on) { SetReadEnable(conv(e), on); }
void clearReceiveBuffer(PSMARTCARD_EXTENSION e) { RingClear(&conv(e)->Ring); }

void waitForFrame(PSMARTCARD_EXTENSION e, ULONGLONG microseconds) {
    USB_CONVERTER* c = conv(e);
    KEVENT frame;
    KeInitializeEvent(&frame, NotificationEvent, FALSE);
    SetReadEnable(c, TRUE);
    RingRegisterFrameEvent(&c->Ring, &frame);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(microseconds * 10);
    KeWaitForSingleObject(&frame, Executive, KernelMode, FALSE, &timeout);
    RingRegisterFrameEvent(&c->Ring, nullptr);
}

}  // namespace

const READER_LINK_OPS kConverterLinkOps = {FALSE, WriteFrameThroughCallback, readEnable,
                                           clearReceiveBuffer, waitForFrame};

NTSTATUS ConverterSerialIo(PSMARTCARD_EXTENSION e) {
    const NTSTATUS status = serialIo(e);
    rx(e)->SendMode = 0;
    return status;
}

USHORT ConverterBaudValue(ULONG baud) {
    switch (baud) {
        case 9600:
            return 0x0200;
        case 19200:
            return 0x0400;
        default:
            return 0;
    }
}

USHORT ConverterLineValue(const SERIAL_LINE_CONTROL& line) {
    USHORT value = line.StopBits == STOP_BIT_1 ? 1 : 2;
    switch (line.Parity) {
        case NO_PARITY:
            value |= 0x10;
            break;
        case ODD_PARITY:
            value |= 0x20;
            break;
        case EVEN_PARITY:
            value |= 0x40;
            break;
        default:
            break;
    }
    return value;
}

}  // namespace zvdrv
