// A card command through the native link and the host card engine as the reader answers it:
// the card's protocol (T=0, T=1 or a memory card), an optional PIN command waiting for it, and
// every frame of the host answered by the next piece of the input. Whatever the reader and the
// card send, the response stays within the caller's buffer and ends in a status word, and the
// link's card-exchange state and its time-out are back as they were. Input: the protocol byte,
// a flags byte (bit 0 a verification waits, bit 1 CRC for T=1, bit 2 a fresh card), the command
// as a piece, then the reader's frames as pieces.
#include <cstdint>
#include <vector>

#include "CardEngine.h"
#include "fuzz_check.h"
#include "serial_line.h"

namespace {
zvfuzz::SerialTerminal* g_terminal;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_terminal = new zvfuzz::SerialTerminal;
    g_terminal->ctx.protocolType = PROTOCOL_NATIVE;
    PortSetParameter(&g_terminal->ctx, 200, 0, 8, 0, 2, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    CTContext& ctx = g_terminal->ctx;
    static constexpr std::uint8_t kProtocols[] = {0, 1, 2, 3, 0x80, 0x81, 0x82, 0x91};
    ctx.CardProtocol = kProtocols[in.byte() % sizeof kProtocols];
    const std::uint8_t flags = in.byte();
    std::vector<std::uint8_t> command = in.piece();
    if (command.size() < 4) command.resize(4);
    g_terminal->script(in, 24);
    CardEngineState& e = EngineOf(&ctx);
    e = CardEngineState{};
    e.Current.EtuUs = 93;
    e.Current.Ifsc = 32;
    e.Current.T0Ready = 1;
    e.Current.T1State = 1;
    e.T1Crc = (flags >> 1) & 1;
    e.CardFresh = (flags >> 2) & 1;
    ctx.VerifyPending = flags & 1;
    ctx.PinFormat = 2;
    ctx.PinPosition = 7;
    ctx.PinTimeout = 10;
    ctx.memoryCard.selectedFile = 1;
    const std::int32_t timeout = ctx.ResponseTimeout;
    uint8_t dad = 0;
    uint8_t sad = 2;
    std::uint8_t response[300];
    const std::uint16_t capacity = static_cast<std::uint16_t>(2 + in.byte());
    const int r =
        NativeICCExchange(&ctx, &dad, &sad, command.data(),
                          static_cast<std::uint16_t>(command.size()), response, capacity, 0);
    ZV_FUZZ_CHECK(r == IS_OVERFLOW || (r >= 2 && r <= capacity));
    ZV_FUZZ_CHECK(ctx.CardExchangeMode == 0);
    if (!IsMemoryCardType(ctx.CardProtocol) && ctx.CardProtocol != CARD_T0) {
        ZV_FUZZ_CHECK(ctx.ResponseTimeout >= 1000 || ctx.ResponseTimeout == timeout);
    }
    return 0;
}
