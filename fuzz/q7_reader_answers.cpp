// The second family's card callbacks and reader-direct code, fed a terminal's byte stream: any
// bytes. Input: byte 0 the request (power cold, warm or down, protocol, transmit T=1 or T=0, a
// reader-direct command, a status read), byte 1 the caller's reply length, the rest what the
// terminal sends. Whatever it sends, the request ends, the answer fits the caller's buffer and
// the library's ATR, and the card state is one the library knows.
#include <cstdint>
#include <cstring>
#include <vector>

#include "T1Reader.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

using namespace zvdrv::q7;

struct Stream {
    std::vector<UCHAR> in;
    std::size_t at = 0;
};
Stream g_stream;

// The stream stands for what the terminal sends over time: a purge drops nothing of it.
NTSTATUS serialIo(PSMARTCARD_EXTENSION e) {
    switch (e->ReaderExtension->SerialIoControlCode) {
        case SMARTCARD_WRITE:
            ZV_FUZZ_CHECK(
                T1BlockValid(e->SmartcardRequest.Buffer, e->SmartcardRequest.BufferLength));
            return STATUS_SUCCESS;
        case SMARTCARD_READ: {
            ULONG n = 0;
            while (n < e->SmartcardReply.BufferLength && g_stream.at < g_stream.in.size())
                e->SmartcardReply.Buffer[n++] = g_stream.in[g_stream.at++];
            e->SmartcardReply.BufferLength = n;
            return n ? STATUS_SUCCESS : STATUS_TIMEOUT;
        }
        default:
            return STATUS_SUCCESS;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const UCHAR request = in.byte();
    const ULONG capacity = in.byte() * 2u;
    g_stream.in = in.rest();
    g_stream.at = 0;

    static UCHAR libRequest[kT1BufferSize], libReply[kT1BufferSize];
    static OS_DEP_DATA os;
    static T1_READER_EXTENSION reader;
    SMARTCARD_EXTENSION e{};
    std::memset(&reader, 0, sizeof reader);
    std::memset(&os, 0, sizeof os);
    KeInitializeSpinLock(&os.SpinLock);
    KeInitializeMutex(&reader.ReaderMutex, 0);
    e.OsData = &os;
    e.SmartcardRequest = {libRequest, sizeof libRequest, 0};
    e.SmartcardReply = {libReply, sizeof libReply, 0};
    e.ReaderExtension = &reader;
    reader.SerialIoCallback = serialIo;
    InitT1Link(&reader.Link, &kSerialCallbackPortOps, &e);
    reader.Link.LinkState = kLinkReady;
    reader.Link.Ifsc = 254;
    e.ReaderCapabilities.CurrentState = (request & 0x80) ? SCARD_SPECIFIC : SCARD_SWALLOWED;
    e.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

    std::vector<UCHAR> reply(capacity + 1, 0xEE);
    ULONG information = 0;
    e.IoRequest.Information = &information;
    e.IoRequest.ReplyBuffer = reply.data();
    e.IoRequest.ReplyBufferLength = capacity;
    // A transmit: the I/O header, then a case-4 command.
    std::vector<UCHAR> transmit = {0,    0,    0,    0,    8,    0,    0,   0,
                                   0x00, 0xB0, 0x00, 0x00, 0x01, 0x55, 0x00};
    ULONG_PTR direct = 0;
    std::vector<UCHAR> command = {0x20, 0x13, 0x00, 0x80, 0x00};
    switch (request & 0x07) {
        case 0:
        case 1:
        case 2:
            e.MinorIoControlCode = request & 0x07;  // down, cold, warm
            T1CardPower(&e);
            break;
        case 3:
            e.MinorIoControlCode = (request & 0x08) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
            T1SetProtocol(&e);
            break;
        case 4:
        case 5: {
            const ULONG protocol = (request & 0x07) == 4 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
            e.CardCapabilities.Protocol.Selected = protocol;
            transmit[0] = static_cast<UCHAR>(protocol);
            e.IoRequest.RequestBuffer = transmit.data();
            e.IoRequest.RequestBufferLength = static_cast<ULONG>(transmit.size());
            T1Transmit(&e);
            break;
        }
        case 6: {
            // SET INTERFACE PARAMETER naming a rate, so that an answer may switch the line.
            command = {0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, static_cast<UCHAR>(request >> 4)};
            command.resize(std::max<std::size_t>(command.size(), capacity), 0);
            T1ReaderDirect(&e, command.data(), 8, capacity, &direct);
            ZV_FUZZ_CHECK(direct <= capacity);
            break;
        }
        default:
            UpdateTerminalCardState(&e);
            break;
    }
    ZV_FUZZ_CHECK(information <= capacity);
    ZV_FUZZ_CHECK(reply.back() == 0xEE);
    ZV_FUZZ_CHECK(e.CardCapabilities.ATR.Length <= MAXIMUM_ATR_LENGTH);
    ZV_FUZZ_CHECK(e.ReaderCapabilities.CurrentState <= SCARD_SPECIFIC);
    ZV_FUZZ_CHECK(reader.Link.LinkState <= kLinkDead);
    return 0;
}
