// CT_data on a PC/SC terminal, against the scripted fake WinSCard library: whatever the card or
// the reader answers (any bytes, any result code, an answer of one byte or none), CT_data either
// returns 0 with an answer of at least a status word inside the caller's buffer, or an error
// with no answer bytes. Commands go to the card, the terminal (emulated or reader-direct) and
// the second slot, with the trace at its raw level.
//
// Input, repeated (up to 16 times): DAD (1 byte), command (length-prefixed), the function that
// answers it (1 byte: SCardTransmit or SCardControl), its result (1 byte, an index into a table),
// its answer bytes (length-prefixed), the caller's buffer size (1 byte).
#include <reader.h>
#include <winscard.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Settings.h"
#include "TraceLog.h"
#include "ct_api.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "zv/sim/fake_winscard.h"

namespace {

constexpr unsigned short kCtn = 1;

// Results the PC/SC library gives and the port treats each its own way.
const long kResults[] = {
    SCARD_S_SUCCESS,        SCARD_W_RESET_CARD,         SCARD_W_REMOVED_CARD,
    SCARD_E_COMM_DATA_LOST, SCARD_F_COMM_ERROR,         1 /* ERROR_INVALID_FUNCTION */,
    23 /* ERROR_CRC */,     1117 /* ERROR_IO_DEVICE */, SCARD_E_INSUFFICIENT_BUFFER,
    SCARD_E_INVALID_HANDLE, SCARD_E_NOT_READY,          SCARD_E_NO_SMARTCARD,
};

zv::sim::FakeWinscard* g_fake = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& folder = zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
    static zv::sim::FakeWinscard fake;
    g_fake = &fake;
    // The reader offers the reader-direct code and the second slot (features 8 and 9): the
    // open reads its feature list with the first control call.
    fake.push("SCardControl", {.data = {0x08, 0x04, 0x00, 0x30, 0x22, 0x00,  //
                                        0x09, 0x04, 0x40, 0x30, 0x22, 0x00}});
    RegistrySetPortName(1, "PCSC;Fake Reader 00 00;3;0;fuzz reader");
    RegistrySetLogLevel(3);
    const std::string log = folder + "/chipterm32.log";
    RegistrySetLogfileName(log.c_str(), log.size() + 1);
    if (CT_init(kCtn, 1) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    g_fake->reset();
    LogClear();  // the trace of one input at a time
    // A few commands per input: long chains only slow the search down.
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        uint8_t dad = in.byte();
        uint8_t sad = 2;
        std::vector<uint8_t> command = in.piece();
        const char* function = in.byte() & 1 ? "SCardControl" : "SCardTransmit";
        const long result = kResults[in.byte() % std::size(kResults)];
        const std::vector<uint8_t> answer = in.piece();
        const uint16_t bufferSize = in.byte();
        g_fake->push(function, {.result = result, .data = answer});

        std::vector<uint8_t> response(bufferSize);
        uint16_t lenr = bufferSize;
        const char r = CT_data(kCtn, &dad, &sad, static_cast<uint16_t>(command.size()),
                               command.data(), &lenr, response.data());
        ZV_FUZZ_CHECK(r == 0 || r == -1 || r == -8 || r == -10 || r == -128);
        if (r == 0) {
            ZV_FUZZ_CHECK(lenr >= 2 && lenr <= bufferSize);
        } else {
            ZV_FUZZ_CHECK(lenr == 0);
        }
    }
    return 0;
}
