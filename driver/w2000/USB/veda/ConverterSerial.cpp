#include "ConverterSerial.h"

#include <cstring>

namespace zvdrv {
namespace {

inline READER_LINK_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }
inline USB_CONVERTER* conv(PSMARTCARD_EXTENSION e) {
    return static_cast<USB_CONVERTER*>(rx(e)->Transport);
}

// Readers with a USB interface of their own take only the time-outs and the purge.
bool ownUsbInterface(ULONG readerType) { return readerType >= 7 && readerType <= 13; }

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
            if (frame) return ConverterPortWrite(c, r->SendBuffer, r->SendLength, bytewise);
            return ConverterPortWrite(c, e->SmartcardRequest.Buffer,
                                      e->SmartcardRequest.BufferLength, bytewise);
        }
        case SMARTCARD_READ:
            return ConverterPortRead(c, e->SmartcardReply.Buffer, &e->SmartcardReply.BufferLength);
        default:
            return ConverterPortRequest(
                c, r->SerialIoControlCode, e->SmartcardRequest.Buffer,
                e->SmartcardRequest.BufferLength,
                !c->Variant->AllSerialRequests && ownUsbInterface(r->ReaderType));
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

}  // namespace zvdrv
