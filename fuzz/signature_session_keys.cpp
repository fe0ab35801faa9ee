// The key and secure-messaging exports on the card's answers and the caller's records: public-key
// files measured object by object, the card's certificate (the CAR inside 7F 21), the caller's
// IFD certificate (5F 37 and 5F 38 inside 7F 21), command lists and their responses, the
// authentication and decryption buffers, the key information and counters. Whatever comes in,
// an export returns, reports at most six error bytes and writes nothing past what the caller
// gave it.
//
// Input: the operation (1 byte), the reader's active flag, then per operation the caller's
// pieces (length-prefixed) and its capacities, then the card's answers, one length-prefixed
// piece per card command.

#include <cstdint>
#include <cstring>
#include <vector>

#include "bnkseal/bnk_seal.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "session/BnkSeal.h"
#include "session/ReaderAccess.h"
#include "session/SessionLocks.h"
#include "signature_session_input.h"

using namespace zv::bnkseal;

namespace {

constexpr std::size_t kGuard = 8;
constexpr std::uint8_t kGuardByte = 0xA5;

// A caller's output buffer of the capacity the input names, guarded behind its end.
struct Out {
    explicit Out(std::uint32_t n) : capacity(n), length(n), bytes(n + kGuard, kGuardByte) {}
    void check(int rc) const {
        for (std::size_t i = capacity; i < bytes.size(); ++i) ZV_FUZZ_CHECK(bytes[i] == kGuardByte);
        ZV_FUZZ_CHECK(rc != 0 || length <= capacity);
    }
    std::uint32_t capacity;
    std::uint32_t length;
    std::vector<unsigned char> bytes;
};

using Scec = zvfuzz::ErrorBuffer;

std::uint32_t capacity(zvfuzz::Input& in) { return std::uint32_t{in.byte()} << 4 | in.byte(); }

// The card handle 0 finds the open session while it is not initialised.
constexpr int kCard = 0;

int commandLists(zvfuzz::Input& in, std::uint8_t op, Scec& e) {
    const std::uint32_t count = in.byte() % 6;
    std::vector<std::vector<std::uint8_t>> data(count);
    std::vector<BnkSealCommand> commands(count + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        data[i] = in.piece();
        commands[i].length = static_cast<std::uint32_t>(data[i].size());
        commands[i].command = data[i].empty() ? nullptr : data[i].data();
    }
    std::vector<BnkSealResponse> responses(count + 1);
    std::memset(responses.data(), kGuardByte, responses.size() * sizeof(BnkSealResponse));
    int rc;
    switch (op % 4) {
        case 0:
            rc = bnk_seal_read_public_key_ka(kCard, count, commands.data(), responses.data(),
                                             &e.length, e.bytes);
            break;
        case 1:
            rc = bnk_seal_read_secure_messaging(kCard, count, commands.data(), responses.data(),
                                                &e.length, e.bytes);
            break;
        case 2:
            rc = bnk_seal_write_public_key_ka(kCard, count, commands.data(), &e.length, e.bytes);
            break;
        default:
            rc = bnk_seal_write_secure_messaging(kCard, count, commands.data(), &e.length, e.bytes);
            break;
    }
    // The responses of a list stay within its further commands; the one behind it is untouched.
    const auto* guard = reinterpret_cast<const unsigned char*>(&responses[count]);
    for (std::size_t i = 0; i < sizeof(BnkSealResponse); ++i) ZV_FUZZ_CHECK(guard[i] == kGuardByte);
    if (rc == 0 && op % 4 < 2) {
        for (std::uint32_t i = 0; i + 1 < count; ++i) ZV_FUZZ_CHECK(responses[i].length <= 256);
    }
    return rc;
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
    if (zvfuzz::openExportSession() < 0) return 0;
    Scec e;
    int rc = 0;
    switch (op % 8) {
        case 0: {
            const int type = static_cast<std::int8_t>(in.byte());
            Out out(capacity(in));
            rc = bnk_seal_read_public_key(kCard, type, &out.length, out.bytes.data(), &e.length,
                                          e.bytes);
            out.check(rc);
            break;
        }
        case 1: {
            Out out(capacity(in));
            rc = bnk_seal_icc_ifd_init(kCard, &out.length, out.bytes.data(), &e.length, e.bytes);
            out.check(rc);
            break;
        }
        case 2: {
            const auto certificate = in.piece();
            unsigned char key[12] = {}, rnd[8] = {};
            const auto k = in.bytes(12);
            std::memcpy(key, k.data(), k.size());
            unsigned char rndIcc[8 + kGuard];
            std::memset(rndIcc, kGuardByte, sizeof rndIcc);
            Out token(capacity(in));
            rc = bnk_seal_icc_aut(kCard, static_cast<int>(certificate.size()), certificate.data(),
                                  key, rnd, rndIcc, &token.length, token.bytes.data(), &e.length,
                                  e.bytes);
            token.check(rc);
            for (std::size_t i = 8; i < sizeof rndIcc; ++i) ZV_FUZZ_CHECK(rndIcc[i] == kGuardByte);
            break;
        }
        case 3:
            rc = commandLists(in, in.byte(), e);
            break;
        case 4: {
            const auto value = in.piece();
            Out token(capacity(in));
            if (in.byte() & 1) {
                rc = bnk_seal_cs_authentication(kCard, static_cast<int>(value.size()), value.data(),
                                                &token.length, token.bytes.data(), &e.length,
                                                e.bytes);
            } else {
                rc = bnk_seal_cs_authentication_selPad(
                    kCard, in.byte(), static_cast<int>(value.size()), value.data(), &token.length,
                    token.bytes.data(), &e.length, e.bytes);
            }
            token.check(rc);
            break;
        }
        case 5: {
            const auto cryptogram = in.piece();
            Out plain(capacity(in));
            rc = bnk_seal_decrypt(kCard, static_cast<std::uint32_t>(cryptogram.size()),
                                  cryptogram.data(), &plain.length, plain.bytes.data(), &e.length,
                                  e.bytes);
            plain.check(rc);
            break;
        }
        case 6: {
            const int p1 = in.byte(), p2 = in.byte();
            Out info(capacity(in));
            rc = bnk_seal_get_key_info(kCard, p1, p2, &info.length, info.bytes.data(), &e.length,
                                       e.bytes);
            info.check(rc);
            break;
        }
        default: {
            std::uint32_t counter = 0;
            unsigned char connected[1 + kGuard];
            std::memset(connected, kGuardByte, sizeof connected);
            Out prot(capacity(in));
            switch (in.byte() % 3) {
                case 0:
                    rc = bnk_seal_read_key_usage_counter(kCard, static_cast<std::int8_t>(in.byte()),
                                                         &counter, &e.length, e.bytes);
                    break;
                case 1:
                    rc = bnk_seal_card_account_connected(kCard, connected, &e.length, e.bytes);
                    ZV_FUZZ_CHECK(rc != 0 || connected[0] <= 1);
                    break;
                default:
                    rc = bnk_seal_get_prot_data(kCard, &prot.length, prot.bytes.data(), &e.length,
                                                e.bytes);
                    break;
            }
            for (std::size_t i = 1; i < sizeof connected; ++i) {
                ZV_FUZZ_CHECK(connected[i] == kGuardByte);
            }
            prot.check(rc);
            break;
        }
    }
    e.check(rc);
    return 0;
}
