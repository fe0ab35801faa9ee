// The signature sessions and exports on the card's answers and the caller's records: the card
// data block of an initialisation, the session's own commands (TransparentCmd and the file
// reads), the length of a stored object, and the signing exports with the caller's OID, hash,
// data and buffer sizes. Whatever comes in, an export returns (never throws), reports at most
// six error bytes, copies nothing into a buffer too small for it, and every read ends.
//
// Input: the operation (1 byte), then per operation its pieces (length-prefixed) and the card's
// answers, one length-prefixed piece per card command. The signing exports take: the reader's
// active flag, OID, hash or data, a length byte (negative: passed as the length), the capacity
// byte and, for the hash, the intermediate value and 8 counter bytes.

#include <cstdint>
#include <cstring>
#include <string>

#include "bnkseal/bnk_seal.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "session/BnkSeal.h"
#include "session/CardData.h"
#include "session/ReaderAccess.h"
#include "session/SessionLocks.h"
#include "signature_session_input.h"

using namespace zv::bnkseal;

namespace {

C_Bytelist list(const std::vector<std::uint8_t>& v) { return C_Bytelist(v.begin(), v.end()); }

using Scec = zvfuzz::ErrorBuffer;

int openSession() { return zvfuzz::openExportSession(); }

template <typename F>
void expectBnkSealExceptionOr(F call) {
    try {
        call();
    } catch (const C_BnkSealException& e) {
        ZV_FUZZ_CHECK(e.code == 3 || e.code == 5 || e.code == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::prepareSessionTarget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::SessionRun run(data, size);
    zvfuzz::Input& in = run.in();
    const std::uint8_t op = in.byte();
    switch (op % 6) {
        case 0: {
            const C_Bytelist block = list(in.piece());
            const C_Bytelist previous = list(in.piece());
            CardData d;
            const CardDataCheck check = readCardData(block, previous, d);
            if (check.ok) {
                ZV_FUZZ_CHECK(d.activationID.size() == 4 && d.efId.size() == 24 &&
                              d.efGdo.size() == 12);
                ZV_FUZZ_CHECK(d.keyFlag <= 1);
                ZV_FUZZ_CHECK(block.size() == 49 + d.efSsd.size() || d.efSsd == previous);
            } else {
                ZV_FUZZ_CHECK(check.result.code == 1 || check.result.code == 3);
            }
            break;
        }
        case 1: {
            // Open and initialise through the exports, the card answering from the input.
            const int ct = openSession();
            if (ct < 0) break;
            int card = -1;
            unsigned char efId[24 + 2] = {}, efGdo[12 + 2] = {}, flag = 0x55;
            Scec e;
            const int rc = bnk_seal_init_signature_application(ct, &card, efId, efGdo, &flag,
                                                               &e.length, e.bytes);
            e.check(rc);
            ZV_FUZZ_CHECK(efId[24] == 0 && efGdo[12] == 0);
            if (rc == 0) ZV_FUZZ_CHECK(card == 1 && flag <= 1);
            break;
        }
        case 2:
        case 3: {
            // The signing exports on an open session, with the caller's record; card handle 0
            // finds the session while it is not initialised.
            const int ct = openSession();
            if (ct < 0) break;
            const auto oid = in.piece();
            const auto value = in.piece();
            // A negative length byte passes a negative length; any other the value's.
            const int length = static_cast<int>(static_cast<std::int8_t>(in.byte()));
            std::uint32_t capacity = in.byte();
            unsigned char out[256 + 4] = {};
            Scec e;
            int rc;
            if (op % 6 == 2) {
                rc =
                    bnk_seal_digital_signature(0, static_cast<int>(oid.size()), oid.data(),
                                               length < 0 ? length : static_cast<int>(value.size()),
                                               value.data(), &capacity, out, &e.length, e.bytes);
            } else {
                const auto intermediate = in.piece();
                const auto counter = in.bytes(8);
                unsigned char counterBytes[8] = {};
                std::memcpy(counterBytes, counter.data(), counter.size());
                rc = bnk_seal_hash(0, static_cast<int>(oid.size()), oid.data(),
                                   length < 0 ? length : static_cast<int>(value.size()),
                                   value.data(), static_cast<int>(intermediate.size()),
                                   intermediate.data(), counterBytes, &capacity, out, &e.length,
                                   e.bytes);
            }
            e.check(rc);
            ZV_FUZZ_CHECK(capacity <= 256 || rc != 0);
            ZV_FUZZ_CHECK(out[256] == 0);
            break;
        }
        case 4: {
            // The session's own reads of a file, under its lock.
            const int ct = openSession();
            if (ct < 0) break;
            const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(ct);
            LockHold hold = LockHold::session(s->sessionMutex());
            const std::size_t total = std::size_t{in.byte()} << 8 | in.byte();
            const C_Bytelist already = list(in.piece());
            if (in.byte() & 1) {
                expectBnkSealExceptionOr([&] {
                    const C_Bytelist file = s->read_bin();
                    ZV_FUZZ_CHECK(file.size() <= 0x8000 + 256);
                });
            } else {
                expectBnkSealExceptionOr([&] {
                    const C_Bytelist file = s->read_binary(already, total);
                    ZV_FUZZ_CHECK(file.size() >= total);
                });
            }
            break;
        }
        default: {
            const C_Bytelist object = list(in.piece());
            try {
                const std::size_t n = C_BnkSeal::tlvObjectLength(object, bytes({0x01, 0x04}));
                ZV_FUZZ_CHECK(n >= 2 && n <= 4 + 0xFFFF);
            } catch (const C_BnkSealException& e) {
                ZV_FUZZ_CHECK(e.code == 3 && e.scec == bytes({0x01, 0x04}));
            }
            break;
        }
    }
    return 0;
}
