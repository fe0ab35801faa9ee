// A card's answer to reset as the host engine reads it, and the activation that hands its
// parts to the application. Whatever the card answers, the analysis stays inside the ATR, the
// protocol is one the engine knows, the T=1 field size is usable, and the part of the ATR put
// into the response fits it and is a piece of the ATR. Input: a mode byte (bits 0-1 the ATR
// mode, bit 2 a warm reset), then the ATR.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CardEngine.h"
#include "fuzz_check.h"
#include "serial_line.h"

namespace {
zvfuzz::SerialTerminal* g_terminal;

// The reader's answer to every frame: the ATR as answer data, a card inserted and powered.
std::vector<std::uint8_t> answerFrame(const std::vector<std::uint8_t>& atr) {
    std::vector<std::uint8_t> f{0x00, static_cast<std::uint8_t>(atr.size() + 1)};
    f.insert(f.end(), atr.begin(), atr.end());
    f.push_back(0x6F);
    std::uint8_t x = 0;
    for (std::uint8_t b : f) x ^= b;
    f.push_back(x);
    return f;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_terminal = new zvfuzz::SerialTerminal;
    g_terminal->ctx.protocolType = PROTOCOL_NATIVE;
    PortSetParameter(&g_terminal->ctx, 200, 0, 8, 0, 2, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    CTContext& ctx = g_terminal->ctx;
    const std::uint8_t mode = in.byte();
    const std::vector<std::uint8_t> atr = in.bytes(64);
    CardEngineState& e = EngineOf(&ctx);

    // The analysis alone, of what the buffer holds.
    e = CardEngineState{};
    if (!atr.empty()) std::memcpy(e.Buffer, atr.data(), atr.size());
    e.BufferLength = static_cast<std::uint16_t>(atr.size());
    e.AtrValid[0] = 1;
    const int protocol = AnalyseAtr(&ctx, (mode & 4) ? 0 : 1);
    ZV_FUZZ_CHECK(protocol >= 0 && protocol <= 3);
    if (protocol == CARD_T1) ZV_FUZZ_CHECK(e.Current.Ifsc >= 1 && e.Current.Ifsc <= 254);

    // The activation, with every reset answered by this ATR.
    e = CardEngineState{};
    g_terminal->device->answers.clear();
    for (int i = 0; i < 12; ++i) g_terminal->device->answers.push_back({answerFrame(atr)});
    std::uint8_t response[40];
    CommandStatus status;
    const int n = CardActivate(&ctx, response, sizeof response, 0, mode & 3, 1, &status);
    ZV_FUZZ_CHECK(n == IS_OVERFLOW || (n >= 0 && n <= static_cast<int>(sizeof response)));
    if (n > 0) {
        bool piece = false;
        for (std::size_t at = 0; !piece && at + n <= atr.size(); ++at) {
            piece = std::memcmp(atr.data() + at, response, static_cast<std::size_t>(n)) == 0;
        }
        ZV_FUZZ_CHECK(piece);
    }
    ZV_FUZZ_CHECK(ctx.CardProtocol <= 3 || IsMemoryCardType(ctx.CardProtocol));
    return 0;
}
