// Terminal commands that the host answers for a native-protocol reader: the APDU cases, the
// CT-BCS table with its length rules, and the handlers behind it (terminal files, SET INTERFACE,
// FREEZE, ...). Whatever the command, an answer fits the caller's buffer and carries a status
// word, and a refused command is an answer, never a crash.
//
// Input: answer buffer size (1 byte), SAD (1 byte), the command APDU.
#include <cstdint>
#include <vector>

#include "CTContext.h"
#include "Command.h"
#include "TerminalFiles.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint16_t answerSize = in.byte();
    std::uint8_t sad = in.byte();
    const std::vector<std::uint8_t> command = in.rest();
    if (command.size() > 0xFFFF) return 0;
    const auto lenc = static_cast<std::uint16_t>(command.size());

    ParsedCommand parsed;
    if (ParseCommandAPDU(&parsed, command.data(), lenc) != PARSE_INVALID && parsed.data) {
        ZV_FUZZ_CHECK(parsed.data >= command.data());
        ZV_FUZZ_CHECK(parsed.data + parsed.lc <= command.data() + command.size());
    }
    ParsedCommand looked;
    const int row =
        CommandTableLookup(&looked, command.data(), lenc, CTBCSCommandTable, CTBCSCommandCount());
    ZV_FUZZ_CHECK(row >= -1 && row < CTBCSCommandCount());

    CTContext entry;
    std::uint8_t dad = 1;
    const std::uint8_t sadIn = sad;
    std::vector<std::uint8_t> response(answerSize);
    std::uint16_t lenr = answerSize;
    const int r =
        CTCommandExecute(&entry, &dad, &sad, command.data(), lenc, response.data(), &lenr);
    if (r >= 0) {
        ZV_FUZZ_CHECK(r >= 2 && r <= answerSize);
        ZV_FUZZ_CHECK(dad == sadIn && sad == 1);
    }
    FreeTreeState(&entry);
    return 0;
}
