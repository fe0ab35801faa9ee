// The signature card operations on card answers from the input: the initialisation reading the
// card data (and the init record it leaves), the digital signature with the caller's input
// record, the application check, the state query without data, and the PIN and password changes
// and resets, the display message and the certificate loads with the caller's record and the
// keypad's answers. Whatever the card answers and whatever the caller passes, each operation
// ends with a well-formed result string, never an exception; a successful initialisation carries
// the card data in their layout; a resetting code's number above 5 (other than FF) is refused
// before any command; and the card receives no command of the caller's but the kind the
// operation names.
//
// Input: the operation (1 byte), whether the reader's application is active (1 byte), the
// caller's record (length-prefixed; the activation ID goes before it), then one length-prefixed
// card answer (data and status word) per card command, as many as the operation sends (an empty
// answer once the input is used up); a key query takes one byte.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"
#include "signature_input_reader.h"

using namespace zv::bnkseal;

namespace {

void checkResult(const KtResultString& r) {
    const C_KtResult parsed(r);  // a malformed string throws, which the target reports
    (void)parsed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::prepareSignatureLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint8_t op = in.byte();
    const bool active = in.byte() & 1;
    const auto record = in.piece();
    const C_Bytelist callerRecord(record.begin(), record.end());
    zvfuzz::InputReader reader(in, active);
    C_Bytelist input = reader.initData().activationID;
    input += callerRecord;
    // Whether every command but the selects that reached the card is of the instruction given.
    auto onlyCommandsOf = [&](std::uint8_t ins) {
        for (const C_Bytelist& c : reader.sent) {
            if (c[1] != 0xA4 && c[1] != ins) return false;
        }
        return true;
    };
    switch (op % 14) {
        case 0: {
            const KtResultString r = reader.init_kt_signature_application();
            const C_KtResult parsed(r);
            if (!parsed.haserror()) {
                // The layout the session layer reads: 49 bytes, then EF_SSD of its length.
                ZV_FUZZ_CHECK(parsed.data.size() >= 49);
                const std::size_t n = std::size_t{parsed.data[47]} << 8 | parsed.data[48];
                ZV_FUZZ_CHECK(parsed.data.size() == 49 + n);
            }
            break;
        }
        case 1: {
            const C_KtResult parsed(reader.digital_signature(input));
            // A signature needs a hash command with a hash and a signature command.
            if (!parsed.haserror()) ZV_FUZZ_CHECK(!parsed.data.empty());
            break;
        }
        case 2:
            checkResult(reader.application_active(callerRecord));
            break;
        case 3: {
            C_Bytelist result;
            std::uint8_t state = 0x5A;
            reader.verify_without_inputdata(result, reader.initData().activationID, callerRecord,
                                            state);
            ZV_FUZZ_CHECK(state == 0x5A || state == 0x00 || state == 0xFF);
            break;
        }
        case 4:
            checkResult(reader.change_csa_password(input));
            break;
        case 5: {
            const KtResultString r = reader.change_alphanum_csa_password(input);
            if (r != bytes({0x0F, 0x0F, 0x0F})) checkResult(r);
            break;
        }
        case 6:
            checkResult(reader.change_signature_pin(input));
            break;
        case 7: {
            const C_KtResult parsed(reader.reset_csa_password(input));
            if (!parsed.haserror()) ZV_FUZZ_CHECK(reader.sent.size() == 2);
            break;
        }
        case 8:
        case 9: {
            const C_KtResult parsed(op % 14 == 8 ? reader.reset_signature_pin(input)
                                                 : reader.reset_csa_password_rc(input));
            // (The checks of the transparent mode and the active application come first.)
            if (active && input.size() >= 5 && input[4] > 5 && input[4] != 0xFF) {
                ZV_FUZZ_CHECK(parsed.error == bytes({0x00, 0x01, 0x02, 0x02, 0x00, 0x00}));
                ZV_FUZZ_CHECK(reader.sent.empty());
            }
            break;
        }
        case 10:
            checkResult(reader.change_display_message(input));
            break;
        case 11: {
            const C_KtResult parsed(reader.read_display_message(input));
            if (!parsed.haserror()) ZV_FUZZ_CHECK(input.size() == 4);
            break;
        }
        default:
            checkResult(op % 14 == 12 ? reader.load_certificate(input)
                                      : reader.load_certificate_reference(input));
            ZV_FUZZ_CHECK(onlyCommandsOf(0xD6));
            break;
    }
    return 0;
}
