// What the PIN-pad handler takes from callers and readers: PIN records in both length forms,
// CT-BCS PIN commands, PACE requests and the reader's status and PIN replies. The first input
// byte picks the parser; whatever is accepted stays inside the input and the output room.
#include "pinpad_records.h"

#include <cstdint>
#include <vector>

#include "ccid_messages.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint8_t which = in.byte();
    const ULONG room = in.byte();
    const std::vector<UCHAR> rest = in.rest();
    const ULONG n = static_cast<ULONG>(rest.size());
    const UCHAR* p = rest.empty() ? nullptr : rest.data();
    switch (which % 5) {
        case 0: {
            zorccid::PinRecord r;
            if (zorccid::ParsePinVerifyRecord(p, n, &r)) {
                ZV_FUZZ_CHECK(r.structureLength == zorccid::kVerifyStructureLength);
                ZV_FUZZ_CHECK(r.apduOffset + r.apduLength == n);
            }
            if (zorccid::ParsePinModifyRecord(p, n, &r)) {
                ZV_FUZZ_CHECK(r.structureLength == zorccid::kModifyStructureLength);
                ZV_FUZZ_CHECK(r.apduOffset + r.apduLength == n);
                zorccid::NormaliseModifyStructure(r.structure);
                ZV_FUZZ_CHECK(r.structure[10] >= 3);
            }
            break;
        }
        case 1: {
            zorccid::CtbcsPinCommand c;
            if (zorccid::ConvertCtbcsPinCommand(p, n, &c) == STATUS_SUCCESS) {
                ZV_FUZZ_CHECK(c.structureLength == (c.modify ? 19u : 14u));
                ZV_FUZZ_CHECK(c.apdu.size() <= n + 17);
            }
            break;
        }
        case 2: {
            std::vector<UCHAR> e;
            if (zorccid::BuildPaceEscape(p, n, &e)) ZV_FUZZ_CHECK(e.size() == (n == 3 ? 5 : n + 6));
            zorccid::StatusNamesPace(p, n);
            break;
        }
        case 3: {
            std::vector<UCHAR> out(room);
            ULONG returned = 0;
            zorccid::PinAnswer(p, n, which & 0x80, out.data(), room, &returned);
            ZV_FUZZ_CHECK(returned <= room);
            break;
        }
        default:
            if (n >= 4) {
                const ULONG code = zorccid::TranslatePinPadCode(zorccid::le32(p));
                ZV_FUZZ_CHECK(code == zorccid::le32(p) || (code >> 12) == 0x223);
            }
            break;
    }
    return 0;
}
