// The signature card operations on card answers from the input: the initialisation reading the
// card data (and the init record it leaves), the digital signature with the caller's input
// record, the application check and the state query without data. Whatever the card answers and
// whatever the caller passes, each operation ends with a well-formed result string, never an
// exception, and a successful initialisation carries the card data in their layout.
//
// Input: the operation (1 byte), whether the reader's application is active (1 byte), the
// caller's record (length-prefixed), then one length-prefixed card answer (data and status word)
// per card command, as many as the operation sends (an empty answer once the input is used up).

#include <cstdint>
#include <string>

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
    switch (op % 4) {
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
            C_Bytelist input = reader.initData().activationID;
            input += callerRecord;
            const C_KtResult parsed(reader.digital_signature(input));
            // A signature needs a hash command with a hash and a signature command.
            if (!parsed.haserror()) ZV_FUZZ_CHECK(!parsed.data.empty());
            break;
        }
        case 2:
            checkResult(reader.application_active(callerRecord));
            break;
        default: {
            C_Bytelist result;
            std::uint8_t state = 0x5A;
            reader.verify_without_inputdata(result, reader.initData().activationID, callerRecord,
                                            state);
            ZV_FUZZ_CHECK(state == 0x5A || state == 0x00 || state == 0xFF);
            break;
        }
    }
    return 0;
}
