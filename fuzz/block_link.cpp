// The block protocol link as the reader answers it: one command, each host block answered by
// the next piece of the input. Whatever the reader sends, the response stays within the
// caller's buffer, the result is a length or one of the link's statuses, and the link state
// and field size stay within their values. Input: the destination (bit 0: the terminal, else
// the card), the command length, the response buffer size, then the reader's frames as pieces.
#include <cstdint>
#include <vector>

#include "BlockLink.h"
#include "fuzz_check.h"
#include "serial_line.h"

namespace {
zvfuzz::SerialTerminal* g_terminal;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_terminal = new zvfuzz::SerialTerminal;
    g_terminal->ctx.protocolType = PROTOCOL_BLOCK;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    CTContext& ctx = g_terminal->ctx;
    uint8_t dad = (in.byte() & 1) ? 1 : 0;
    const std::size_t length = in.byte() * 2u;
    const std::uint16_t capacity = static_cast<std::uint16_t>(in.byte() * 4u);
    g_terminal->script(in, 16);
    ctx.LinkState = in.byte() % 5;
    ctx.IFSC = 32;
    ctx.SeqBits = 0;
    ctx.portRecord.UseCRC = 0;
    std::vector<std::uint8_t> command(length, 0x5A);
    std::vector<std::uint8_t> response(capacity);
    uint8_t sad = 2;
    const int r = BlockExchange(&ctx, &dad, &sad, command.data(),
                                static_cast<std::uint16_t>(length), response.data(), capacity);
    ZV_FUZZ_CHECK(r <= static_cast<int>(capacity));
    ZV_FUZZ_CHECK(r >= 0 || r == IS_PROTOCOL || r == IS_TIMEOUT || r == IS_OVERFLOW ||
                  r == IS_FATAL || r == IS_ABORT);
    ZV_FUZZ_CHECK(ctx.LinkState >= 0 && ctx.LinkState <= 4 && ctx.LinkState != 1);
    ZV_FUZZ_CHECK(ctx.IFSC >= 1 && ctx.IFSC <= 254);
    ZV_FUZZ_CHECK(dad < 8 && sad < 8);
    return 0;
}
