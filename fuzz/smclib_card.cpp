// What the smart-card library reads from a card: its answer to reset, then the blocks it sends
// under T=1. Whatever the card sends, the update stays inside the ATR and leaves usable values
// (a known protocol, an IFSC of 1 to 254, rates from the tables), the T=1 engine ends each
// exchange within a bounded number of blocks, and a response it hands back fits the caller's
// buffer. Input: a mode byte (bits 0-1 the reader's MaxIFSD: 254, 32, 0 or 255; bit 2 CRC
// forced), the ATR (length-prefixed), then up to 16 length-prefixed blocks of the card; when
// they run out the card is silent.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "zv/smclib/smclib.h"

namespace {
SMARTCARD_EXTENSION g_ext{};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_ext.Version = SMCLIB_VERSION;
    g_ext.SmartcardRequest.BufferSize = 300;
    g_ext.SmartcardReply.BufferSize = 300;
    if (SmartcardInitialize(&g_ext) != STATUS_SUCCESS) __builtin_trap();
    g_ext.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_Tx;
    g_ext.ReaderCapabilities.CLKFrequency = {3580, 3580};
    g_ext.ReaderCapabilities.DataRate = {9600, 115200};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    PSMARTCARD_EXTENSION e = &g_ext;
    const std::uint8_t mode = in.byte();
    static const ULONG kIfsd[] = {254, 32, 0, 255};
    e->ReaderCapabilities.MaxIFSD = kIfsd[mode & 3];
    std::vector<std::uint8_t> atr = in.piece();
    if (atr.size() > sizeof e->CardCapabilities.ATR.Buffer)
        atr.resize(sizeof e->CardCapabilities.ATR.Buffer);
    if (!atr.empty()) std::memcpy(e->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    e->ReaderCapabilities.CurrentState = SCARD_POWERED;
    if (SmartcardUpdateCardCapabilities(e) != STATUS_SUCCESS) return 0;
    const auto& c = e->CardCapabilities;
    ZV_FUZZ_CHECK(c.Protocol.Supported != 0 && (c.Protocol.Supported & ~SCARD_PROTOCOL_Tx) == 0);
    ZV_FUZZ_CHECK(c.HistoricalChars.Length <= 15);
    ZV_FUZZ_CHECK(c.T1.IFSC >= 1 && c.T1.IFSC <= 254);
    ZV_FUZZ_CHECK(ClockRateConversion[c.PtsData.Fl & 0x0F].F != 0);
    ZV_FUZZ_CHECK(BitRateAdjustment[c.PtsData.Dl & 0x0F].DDivisor != 0);
    ZV_FUZZ_CHECK(e->ReaderCapabilities.CurrentState == SCARD_NEGOTIABLE ||
                  e->ReaderCapabilities.CurrentState == SCARD_SPECIFIC);
    if (mode & 4) e->CardCapabilities.T1.EDC = 1;

    // One T=1 exchange of a short command with the card's blocks as its answers.
    std::uint8_t request[8 + 5] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> reply(8 + 300);
    e->IoRequest.RequestBuffer = request;
    e->IoRequest.RequestBufferLength = sizeof request;
    e->IoRequest.ReplyBuffer = reply.data();
    e->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
    *e->IoRequest.Information = 0;
    NTSTATUS s;
    unsigned rounds = 0;
    do {
        e->SmartcardRequest.BufferLength = 0;
        ZV_FUZZ_CHECK(SmartcardT1Request(e) == STATUS_SUCCESS);
        ZV_FUZZ_CHECK(e->SmartcardRequest.BufferLength <= e->SmartcardRequest.BufferSize);
        const std::vector<std::uint8_t> block =
            rounds < 16 ? in.piece() : std::vector<std::uint8_t>{};
        if (!block.empty()) std::memcpy(e->SmartcardReply.Buffer, block.data(), block.size());
        e->SmartcardReply.BufferLength = static_cast<ULONG>(block.size());
        s = SmartcardT1Reply(e);
        ZV_FUZZ_CHECK(++rounds <= 16 + 16);
    } while (s == STATUS_MORE_PROCESSING_REQUIRED);
    if (s == STATUS_SUCCESS) {
        ZV_FUZZ_CHECK(*e->IoRequest.Information >= 8 &&
                      *e->IoRequest.Information <= e->IoRequest.ReplyBufferLength);
    }
    return 0;
}
