/*
 * Turns serial-port calls into transfers and vendor requests of the converter, whose record is the
 * only state kept between calls. Reads and writes go on to ConverterRead and ConverterWrite.
 * ConverterPortRequest stores time-outs in the record, sends line, modem and purge requests
 * through ConverterVendorWrite, and answers codes it does not handle with success. The two value
 * functions at the end compute what the line request carries.
 */
#include "ConverterPort.h"

#include "DriverBytes.h"

namespace zvdrv {

NTSTATUS ConverterPortWrite(USB_CONVERTER* c, const UCHAR* data, ULONG length, bool bytewise) {
    ULONG done = 0;
    if (!bytewise) return ConverterWrite(c, data, length, &done);
    NTSTATUS status = STATUS_SUCCESS;
    // The first failed byte ends the loop, so the bytes after it are not sent; a length of 0
    // succeeds without a transfer.
    for (ULONG i = 0; i < length && NT_SUCCESS(status); ++i)
        status = ConverterWrite(c, data + i, 1, &done);
    return status;
}

NTSTATUS ConverterPortRead(USB_CONVERTER* c, UCHAR* buffer, ULONG* length) {
    ULONG done = 0;
    // A length of 0 never reaches ConverterRead. On failure too, *length becomes the count that
    // ConverterRead left in done.
    const NTSTATUS status = *length ? ConverterRead(c, buffer, *length, &done) : STATUS_SUCCESS;
    *length = done;
    return status;
}

NTSTATUS ConverterPortRequest(USB_CONVERTER* c, ULONG code, const UCHAR* in, ULONG length,
                              bool ownUsbInterface) {
    // Taken before the ownUsbInterface test, because the time-outs are kept in the record and need
    // no vendor request.
    if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
        if (length != sizeof(SERIAL_TIMEOUTS) || !in) return STATUS_INVALID_PARAMETER;
        c->Timeouts.ReadIntervalTimeout = le32(in);
        c->Timeouts.ReadTotalTimeoutMultiplier = le32(in + 4);
        c->Timeouts.ReadTotalTimeoutConstant = le32(in + 8);
        c->Timeouts.WriteTotalTimeoutMultiplier = le32(in + 12);
        c->Timeouts.WriteTotalTimeoutConstant = le32(in + 16);
        return STATUS_SUCCESS;
    }
    if (ownUsbInterface) {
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
            // The ring is emptied even when the vendor request failed; the caller still gets that
            // request's status.
            RingClear(&c->Ring);
            return status;
        }
        default:
            return STATUS_SUCCESS;
    }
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
    // One stop bit with even parity gives 1 | 0x40 = 0x41. Every other stop-bit setting counts as
    // 2, so two stop bits without parity give 0x12. Parities not listed below add no bit.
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
