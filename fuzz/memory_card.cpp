// The memory-card commands over whatever a card's memory holds (the application layout and its
// data template are read from it) and whatever commands the application sends. The answers
// stay within the caller's buffer and end in a status word, a VERIFY succeeds only when the
// card itself found the code right, no verification writes the memory, and an ERASE BINARY
// never answers 90 00. Input: the type byte, the card's first 256 bytes, then commands as
// pieces.
#include <cstdint>
#include <memory>
#include <vector>

#include "CardEngine.h"
#include "MemoryCardCommands.h"
#include "fuzz_check.h"
#include "serial_line.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/sync_memory_card.h"

namespace {
zvfuzz::SerialTerminal* g_terminal;
std::shared_ptr<zv::sim::NativeReader> g_reader;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_terminal = new zvfuzz::SerialTerminal;
    g_reader = std::make_shared<zv::sim::NativeReader>();
    zv::sim::connect(g_terminal->line, g_reader);
    g_terminal->ctx.protocolType = PROTOCOL_NATIVE;
    PortSetParameter(&g_terminal->ctx, 200, 0, 8, 0, 2, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    CTContext& ctx = g_terminal->ctx;
    static constexpr std::uint8_t kTypes[] = {0x80, 0x81, 0x82, 0x83, 0x90, 0x91, 0x92, 0x93};
    const std::uint8_t type = kTypes[in.byte() % sizeof kTypes];
    zv::sim::SyncMemoryOptions options{.type = type, .memory = in.bytes(256)};
    auto card = std::make_shared<zv::sim::SyncMemoryCard>(options);
    g_reader->insertCard(card);
    EngineOf(&ctx) = CardEngineState{};
    CardEngineReset(&ctx);
    std::uint8_t atr[16];
    CommandStatus status;
    CardActivate(&ctx, atr, sizeof atr, 0, 1, 1, &status);
    ctx.CardProtocol = type;
    MemoryInit(&ctx);
    for (int i = 0; i < 8 && !in.empty(); ++i) {
        const std::vector<std::uint8_t> command = in.piece();
        const bool verify = command.size() >= 2 && command[1] == 0x20;
        const bool erase = command.size() >= 2 && command[1] == 0x0E;
        const unsigned writesBefore = card->writes();
        uint8_t dad = 0;
        uint8_t sad = 2;
        std::uint8_t response[600];
        const std::uint16_t capacity = 300;
        const int n =
            NativeICCExchange(&ctx, &dad, &sad, command.data(),
                              static_cast<std::uint16_t>(command.size()), response, capacity, 0);
        ZV_FUZZ_CHECK(n == IS_OVERFLOW || (n >= 2 && n <= capacity));
        if (n < 2) continue;
        const bool ok = response[n - 2] == 0x90 && response[n - 1] == 0x00;
        if (verify) {
            ZV_FUZZ_CHECK(!ok || card->verified());
            ZV_FUZZ_CHECK(card->writes() == writesBefore);
        }
        if (erase) ZV_FUZZ_CHECK(!ok);
    }
    return 0;
}
