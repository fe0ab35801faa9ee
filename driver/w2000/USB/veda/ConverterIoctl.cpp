/*
 * Carries out the requests addressed to the converter itself: IsConverterIoctl tells a dispatcher
 * whether a control code belongs here, and HandleConverterIoctl runs it and reports how many bytes
 * go back. Requests that need no buffer are settled first, the rest after one null check. Input
 * and output share that buffer, so each branch reads its arguments before it writes its answer.
 * The 10-byte control record leads either to vendor requests on the device or, through
 * driverCommand, to settings kept in the USB_CONVERTER, such as baud following, the read thread
 * and the symbolic link.
 */
#include "ConverterIoctl.h"

#include <algorithm>
#include <cstring>

#include "DriverBytes.h"

namespace zvdrv {
namespace {

constexpr UCHAR kVersionAnswer[4] = {0x00, 0x09, 0x00, 0x01};

// The record of IOCTL_CONVERTER_CONTROL and IOCTL_CONVERTER_ALTERNATE_SETTING.
constexpr ULONG kRequestAt = 4, kValueAt = 5, kIndexAt = 7;

// Each value is a single bit, but driverCommand compares the whole word, so a combination such as
// 0x0003 matches nothing and gets STATUS_NOT_SUPPORTED.
enum : USHORT {
    kCommandFollowOn = 0x0001,
    kCommandFollowOff = 0x0002,
    kCommandFollowQuery = 0x0004,
    kCommandQuery8 = 0x0008,
    kCommandQuery10 = 0x0010,
    kCommandQuery20 = 0x0020,
    kCommandReceiveSize = 0x0040,
    kCommandQuery80 = 0x0080,
    kCommandNoEffect = 0x0100,
    kCommandReadThreadRuns = 0x0200,
    kCommandReadThread = 0x0400,
    kCommandReadEnableOn = 0x0800,
    kCommandReadEnableOff = 0x1000,
    kCommandDeleteLink = 0x2000,
    kCommandCreateLink = 0x4000,
};

// The codes are in a different order from USBD_PIPE_TYPE, so a cast would not do. Isochronous
// pipes and unknown types share 3.
UCHAR pipeTypeCode(USBD_PIPE_TYPE t) {
    switch (t) {
        case UsbdPipeTypeBulk:
            return 0;
        case UsbdPipeTypeInterrupt:
            return 1;
        case UsbdPipeTypeControl:
            return 2;
        default:
            return 3;
    }
}

// Writes a 4-byte count and then one 44-byte entry per present slot: three present pipes need 4 +
// 3 * 44 = 136 bytes. A shorter buffer is refused before anything is written.
NTSTATUS pipeInfo(USB_CONVERTER* c, PUCHAR out, ULONG outLength, ULONG_PTR* info) {
    ULONG count = 0;
    for (const auto& p : c->Pipes) count += p.Present ? 1 : 0;
    const ULONG need = 4 + kPipeEntrySize * count;
    if (outLength < need) return STATUS_BUFFER_TOO_SMALL;
    // Clearing first pads short names with zeros. A name of 32 characters or more fills its field
    // and has no terminator.
    std::memset(out, 0, need);
    putLe32(out, count);
    PUCHAR e = out + 4;
    for (const auto& p : c->Pipes) {
        if (!p.Present) continue;
        // Keeps only the direction bit: 0x81 (in) gives 0x80, 0x02 (out) gives 0.
        e[0] = p.Info.EndpointAddress & 0x80;
        e[1] = pipeTypeCode(p.Info.PipeType);
        e[2] = p.Info.EndpointAddress;
        e[3] = p.Info.Interval;
        putLe32(e + 4, p.Info.MaximumPacketSize);
        putLe32(e + 8, p.Info.MaximumTransferSize);
        std::memcpy(e + 12, p.Name, std::min<size_t>(std::strlen(p.Name), 32));
        e += kPipeEntrySize;
    }
    *info = need;
    return STATUS_SUCCESS;
}

// Copies everything or nothing: short room is an error, not a cut answer, and *info is then left
// as it was.
NTSTATUS copyOut(const UCHAR* from, ULONG length, PUCHAR out, ULONG outLength, ULONG_PTR* info) {
    if (!from) return STATUS_UNSUCCESSFUL;
    if (outLength < length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, from, length);
    *info = length;
    return STATUS_SUCCESS;
}

// The caller gets only a status, not the port bits. A port that is connected but disabled is
// reset, and the result of that reset becomes the answer; a port with nothing connected counts as
// success.
NTSTATUS portStatus(USB_CONVERTER* c) {
    ULONG bits = 0;
    const NTSTATUS status = QueryPortStatus(c, &bits);
    if (!NT_SUCCESS(status)) return status;
    if ((bits & USBD_PORT_CONNECTED) && !(bits & USBD_PORT_ENABLED)) return ResetPort(c);
    return STATUS_SUCCESS;
}

// The slot comes from the caller's handle, so a handle bound to no pipe arrives as null and is
// refused here.
NTSTATUS resetPipe(USB_CONVERTER* c, CONVERTER_PIPE_SLOT* pipe) {
    if (!pipe || !pipe->Present) return STATUS_INVALID_PARAMETER;
    _URB_PIPE_REQUEST request{};
    request.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    request.Hdr.Length = sizeof request;
    request.PipeHandle = pipe->Info.PipeHandle;
    LockDeviceForRequest(c);
    const NTSTATUS status = SubmitUrb(c, reinterpret_cast<PURB>(&request));
    UnlockDevice(c);
    return status;
}

// Repeating a call does no harm: LinkExists records whether the link is there, so a second create
// or delete succeeds without touching it. A failed create leaves the flag clear, so a later call
// tries again. Without both names there is nothing to link, which also counts as success.
NTSTATUS link(USB_CONVERTER* c, bool create) {
    if (!c->LinkName.Length || !c->DeviceName.Length) return STATUS_SUCCESS;
    if (create) {
        if (c->LinkExists) return STATUS_SUCCESS;
        const NTSTATUS status = IoCreateSymbolicLink(&c->LinkName, &c->DeviceName);
        if (NT_SUCCESS(status)) c->LinkExists = TRUE;
        return status;
    }
    if (!c->LinkExists) return STATUS_SUCCESS;
    IoDeleteSymbolicLink(&c->LinkName);
    c->LinkExists = FALSE;
    return STATUS_SUCCESS;
}

// A driver command: *data is the record's data field in and out.
NTSTATUS driverCommand(USB_CONVERTER* c, USHORT command, USHORT* data) {
    // Only kCommandReadThread reads *data. Commands that don't set it leave the caller's value to
    // be returned unchanged.
    switch (command) {
        case kCommandFollowOn:
            c->FollowBaud = TRUE;
            return STATUS_SUCCESS;
        case kCommandFollowOff:
            c->FollowBaud = FALSE;
            return STATUS_SUCCESS;
        case kCommandFollowQuery:
            *data = c->FollowBaud ? 1 : 0;
            return STATUS_SUCCESS;
        case kCommandQuery8:
            *data = 1;
            return STATUS_SUCCESS;
        case kCommandQuery10:
        case kCommandQuery80:
            *data = 0;
            return STATUS_SUCCESS;
        case kCommandQuery20:
            *data = 0xFFFF;
            return STATUS_SUCCESS;
        // While the read thread runs, received data collects in the ring, so its size is the
        // limit; otherwise it is one packet.
        case kCommandReceiveSize:
            *data = ReadThreadRuns(c) ? kRingSize : kPacketSize;
            return STATUS_SUCCESS;
        case kCommandNoEffect:
            return STATUS_SUCCESS;
        case kCommandReadThreadRuns:
            *data = ReadThreadRuns(c) ? 1 : 0;
            return STATUS_SUCCESS;
        case kCommandReadThread:
            // Only 1 starts the thread; any other value stops it.
            if (*data == 1) return StartReadThread(c);
            StopReadThread(c);
            return STATUS_SUCCESS;
        case kCommandReadEnableOn:
            SetReadEnable(c, TRUE);
            return STATUS_SUCCESS;
        case kCommandReadEnableOff:
            SetReadEnable(c, FALSE);
            SUSBCR_Internal_StopPermanentReading(c);
            if (ReadThreadRuns(c)) {
                // The empty lock and unlock pair does no work of its own: it makes this call wait
                // its turn for the device, so a request holding it is through before success is
                // reported.
                LockDeviceForRequest(c);
                UnlockDevice(c);
            }
            return STATUS_SUCCESS;
        case kCommandDeleteLink:
            return link(c, false);
        case kCommandCreateLink:
            return link(c, true);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// The value and index are little-endian and unaligned: bytes 4 to 8 of 01 34 12 78 00 mean request
// 1, value 0x1234, index 0x0078.
NTSTATUS control(USB_CONVERTER* c, PUCHAR record, ULONG outLength, ULONG_PTR* info) {
    const UCHAR request = record[kRequestAt];
    USHORT value = le16(record + kValueAt);
    USHORT index = le16(record + kIndexAt);
    switch (request) {
        // Not a device request: the value field is the command and the index field its data.
        case 255: {
            const NTSTATUS status = driverCommand(c, value, &index);
            if (!NT_SUCCESS(status)) return status;
            // The caller has checked that the input holds a full record, so this write stays
            // inside it. With less output room the command still succeeds but reports no bytes.
            putLe16(record + kIndexAt, index);
            if (outLength >= kControlRecordSize) *info = kControlRecordSize;
            return status;
        }
        case 1:
        case 2:
        case 8: {
            const NTSTATUS status = ConverterVendorWrite(c, request, value, index);
            // Only the high byte matters for following: value 0x1234 passes on 0x1200, while
            // 0x0034 leaves the baud rate alone.
            if (NT_SUCCESS(status) && request == 1 && (value & 0xFF00) && c->FollowBaud)
                FollowBaudRate(c, value & 0xFF00);
            // Clears the ring even when the vendor write failed.
            if (request == 2 && (value & 0x0800)) RingClear(&c->Ring);
            return status;
        }
        case 4:
        case 16: {
            // Value and index go in as arguments and come back as results.
            const NTSTATUS status = ConverterVendorRead(c, request, &value, &index, TRUE);
            if (NT_SUCCESS(status) && outLength >= kControlRecordSize) {
                putLe16(record + kValueAt, value);
                putLe16(record + kIndexAt, index);
                *info = kControlRecordSize;
            }
            return status;
        }
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// Same record size as for control but another layout: 16-bit fields at 4 (operation), 6
// (interface) and 8 (alternate setting). Operation 0 queries, 1 selects.
NTSTATUS alternateSetting(USB_CONVERTER* c, PUCHAR record, ULONG outLength, ULONG_PTR* info) {
    const USHORT op = le16(record + 4);
    if (op == 0) {
        if (outLength < kControlRecordSize) return STATUS_UNSUCCESSFUL;
        // With no interface selected the answer is zeros, just as for interface 0 with setting 0.
        putLe16(record + 6, c->Interface ? c->Interface->InterfaceNumber : 0);
        putLe16(record + 8, c->Interface ? c->Interface->AlternateSetting : 0);
        *info = kControlRecordSize;
        return STATUS_SUCCESS;
    }
    if (op != 1) return STATUS_NOT_SUPPORTED;
    const NTSTATUS status = SelectConfiguration(c, record[6], record[8]);
    // Pipe handles belong to the selected setting, so the slots are filled anew after a successful
    // change.
    if (NT_SUCCESS(status)) SetupPipes(c);
    return status;
}

}  // namespace

BOOLEAN IsConverterIoctl(ULONG code) {
    // The low two bits of a control code give the transfer method; only buffered serial codes (0)
    // are taken.
    if (code >= kSerialControlFirst && code <= kSerialControlLast && (code & 3) == 0) return TRUE;
    switch (code) {
        case IOCTL_CONVERTER_GET_PIPE_INFO:
        case IOCTL_CONVERTER_GET_DEVICE_DESCRIPTOR:
        case IOCTL_CONVERTER_GET_CONFIG_DESCRIPTOR:
        case IOCTL_CONVERTER_GET_PORT_STATUS:
        case IOCTL_CONVERTER_RESET_PIPE:
        case IOCTL_CONVERTER_GET_VERSION:
        case IOCTL_CONVERTER_GET_STRING_DESCRIPTOR:
        case IOCTL_CONVERTER_NOP:
        case IOCTL_CONVERTER_VENDOR_REQUEST:
        case IOCTL_CONVERTER_VENDOR_READ:
        case IOCTL_CONVERTER_RAW_VENDOR_REQUEST:
        case IOCTL_CONVERTER_PURGE_1:
        case IOCTL_CONVERTER_PURGE_2:
        case IOCTL_CONVERTER_CONTROL:
        case IOCTL_CONVERTER_ALTERNATE_SETTING:
            return TRUE;
        default:
            return FALSE;
    }
}

NTSTATUS HandleConverterIoctl(USB_CONVERTER* c, CONVERTER_PIPE_SLOT* pipe, ULONG code,
                              PUCHAR buffer, ULONG inLength, ULONG outLength,
                              ULONG_PTR* information) {
    *information = 0;
    // Accepted without looking at the buffer, and with zero bytes returned.
    if (code >= kSerialControlFirst && code <= kSerialControlLast) return STATUS_SUCCESS;
    switch (code) {
        case IOCTL_CONVERTER_NOP:
            return STATUS_SUCCESS;
        case IOCTL_CONVERTER_GET_VERSION:
            // The length must be exactly four; a larger buffer is refused too.
            if (!buffer || outLength != sizeof kVersionAnswer) return STATUS_UNSUCCESSFUL;
            return copyOut(kVersionAnswer, sizeof kVersionAnswer, buffer, outLength, information);
        case IOCTL_CONVERTER_GET_PORT_STATUS:
            return c->Variant->PortRequests ? portStatus(c) : STATUS_UNSUCCESSFUL;
        case IOCTL_CONVERTER_RESET_PIPE:
            return c->Variant->PortRequests ? resetPipe(c, pipe) : STATUS_UNSUCCESSFUL;
        case IOCTL_CONVERTER_PURGE_1:
        case IOCTL_CONVERTER_PURGE_2: {
            // Either purge also empties the ring, whatever the device answered, and the device's
            // status is returned.
            const NTSTATUS status =
                ConverterVendorWrite(c, kVendorPurge, code == IOCTL_CONVERTER_PURGE_1 ? 1 : 2, 0);
            RingClear(&c->Ring);
            return status;
        }
        default:
            break;
    }
    if (!buffer) return STATUS_UNSUCCESSFUL;
    switch (code) {
        case IOCTL_CONVERTER_GET_PIPE_INFO:
            return pipeInfo(c, buffer, outLength, information);
        case IOCTL_CONVERTER_GET_DEVICE_DESCRIPTOR:
            return copyOut(c->DeviceDescriptor, 18, buffer, outLength, information);
        case IOCTL_CONVERTER_GET_CONFIG_DESCRIPTOR:
            return copyOut(c->ConfigurationDescriptor, c->ConfigurationLength, buffer, outLength,
                           information);
        case IOCTL_CONVERTER_GET_STRING_DESCRIPTOR: {
            if (inLength < 1 || !outLength) return STATUS_UNSUCCESSFUL;
            NTSTATUS status;
            ULONG length = 0;
            // The first input byte selects the string. Unlike the other descriptors, this one is
            // cut to the caller's room, and the pool copy must be freed here.
            PUCHAR d = GetStringDescriptor(c, buffer[0], &length, &status);
            if (!d) return status;
            const ULONG n = std::min(length, outLength);
            std::memcpy(buffer, d, n);
            ExFreePoolWithTag(d, c->Variant->PoolTag);
            *information = n;
            return STATUS_SUCCESS;
        }
        case IOCTL_CONVERTER_VENDOR_REQUEST: {
            if (inLength < 2 || outLength < 1) return STATUS_UNSUCCESSFUL;
            // The request itself succeeds even if the device command failed. The outcome is the
            // low byte of the status: 0xC0000001 arrives as 0x01, success as 0.
            const NTSTATUS status = ConverterVendorCommand(c, buffer[1]);
            buffer[0] = static_cast<UCHAR>(status & 0xFF);
            *information = 1;
            return STATUS_SUCCESS;
        }
        case IOCTL_CONVERTER_VENDOR_READ: {
            if (inLength < 2 || outLength < 2) return STATUS_UNSUCCESSFUL;
            USHORT value = 0, index = 0;
            // Byte 0 gets the status and byte 1 the low half of the value, so 0x1234 arrives as
            // 0x34.
            const NTSTATUS status = ConverterVendorRead(c, buffer[1], &value, &index, TRUE);
            buffer[0] = static_cast<UCHAR>(status & 0xFF);
            buffer[1] = static_cast<UCHAR>(value & 0xFF);
            *information = 2;
            return STATUS_SUCCESS;
        }
        case IOCTL_CONVERTER_RAW_VENDOR_REQUEST: {
            if (!inLength || !outLength) return STATUS_UNSUCCESSFUL;
            // The whole input is sent as data before its first byte is overwritten with the
            // status.
            const NTSTATUS status =
                ConverterVendorWrite(c, kVendorRegister, 0, 0, buffer, inLength);
            buffer[0] = static_cast<UCHAR>(status & 0xFF);
            *information = 1;
            return STATUS_SUCCESS;
        }
        case IOCTL_CONVERTER_CONTROL:
            // The helpers read fixed offsets without checking the input length, so it must be
            // checked here; they check the output room themselves.
            if (inLength < kControlRecordSize) return STATUS_UNSUCCESSFUL;
            return control(c, buffer, outLength, information);
        case IOCTL_CONVERTER_ALTERNATE_SETTING:
            if (inLength < kControlRecordSize) return STATUS_UNSUCCESSFUL;
            return alternateSetting(c, buffer, outLength, information);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace zvdrv
