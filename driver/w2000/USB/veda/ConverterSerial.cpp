/*
 * Connects the reader layer to the converter: the serial callback and the link operations both
 * find the USB_CONVERTER through the reader record's Transport. ConverterSerialIo passes the
 * record's current I/O code to ConverterSerialCallback, with the record's own frame if one is to
 * be sent. The operations table lets the link switch reading on, empty the ring and wait for a
 * frame.
 */
#include "ConverterSerial.h"

#include <cstring>

#include "ConverterShell.h"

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
    // The record's send buffer replaces the library's request only if the link asked for frame
    // mode and the variant supports it; otherwise a null frame selects the library's buffer.
    const bool frame = r->SendMode == kSendModeFrame && c->Variant->FrameSendMode;
    return ConverterSerialCallback(
        e, c, r->SerialIoControlCode, r->DeviceObject, frame ? r->SendBuffer : nullptr,
        frame ? r->SendLength : 0,
        !c->Variant->AllSerialRequests && ownUsbInterface(r->ReaderType));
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
    // A negative value is a relative time in units of 100 ns: 1000 microseconds become -10000,
    // which is 1 ms.
    timeout.QuadPart = -static_cast<LONGLONG>(microseconds * 10);
    KeWaitForSingleObject(&frame, Executive, KernelMode, FALSE, &timeout);
    // The event lives on this stack, so the ring must drop its pointer before the return, whether
    // the wait was met or timed out.
    RingRegisterFrameEvent(&c->Ring, nullptr);
}

}  // namespace

const READER_LINK_OPS kConverterLinkOps = {FALSE, WriteFrameThroughCallback, readEnable,
                                           clearReceiveBuffer, waitForFrame};

NTSTATUS ConverterSerialIo(PSMARTCARD_EXTENSION e) {
    const NTSTATUS status = serialIo(e);
    // Send mode holds for one request only, failed ones included; the link has to set it again
    // before the next frame.
    rx(e)->SendMode = 0;
    return status;
}

}  // namespace zvdrv
