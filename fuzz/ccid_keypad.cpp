// The simulated PIN-pad reader's keypad on whatever PC_to_RDR_Secure data a driver sends: the
// PIN operation, the CCID PIN structure and the APDU, then the typed PIN put in. Every entry
// ends (an error or one card command) and what the card gets stays within the structure's
// reach.
#include "zv/sim/ccid_keypad.h"

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    static const char* const kKeys[] = {"1234E", "1234E5678E5678E", "12<3C", "123456789", ""};
    const char* keys = kKeys[in.byte() % 5];
    const std::vector<std::uint8_t> secure = in.rest();
    zv::sim::CcidKeypad keypad;
    keypad.pressKeys(keys);
    zv::sim::EchoCard card;
    const auto out = keypad.enter(secure, card);
    if (out.error == 0) {
        ZV_FUZZ_CHECK(keypad.cardCommands().size() == 1);
        // Positions and blocks reach at most 15 + 15 bytes, digits at most 255 bytes each way.
        ZV_FUZZ_CHECK(out.cardCommand.size() <= secure.size() + 2 * (30 + 255));
    } else {
        ZV_FUZZ_CHECK(keypad.cardCommands().empty());
    }
    return 0;
}
