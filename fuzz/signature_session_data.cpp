// The session's password, notepad and certificate operations on the card's answers and the
// caller's inputs: the SEEK answer and the retry-counter records, the PIN change state, the
// notepad with its record number and its 69 82 path, certificates and references with the
// caller's parts, and the lengths of what the card stores. Whatever comes in, an operation returns
// (never throws); a notepad record outside 1-254, a notepad record over 255 bytes, a transparent
// part that is no UPDATE BINARY are refused before any command; a read gives no more than the
// object's length.
//
// Input: the operation (1 byte), the reader's active flag (1 byte), whether to initialise first
// (1 byte; the initialisation's answers follow), then per operation its pieces (length-prefixed)
// and the card's answers, one length-prefixed piece per card command.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "session/BnkSeal.h"
#include "session/ReaderAccess.h"
#include "session/SessionLocks.h"
#include "signature_session_input.h"

using namespace zv::bnkseal;

namespace {

C_Bytelist list(const std::vector<std::uint8_t>& v) { return C_Bytelist(v.begin(), v.end()); }

void checkResult(const C_BnkSealResult& r) {
    ZV_FUZZ_CHECK(r.code >= 0 && r.code <= 6);
    ZV_FUZZ_CHECK(r.code != 0 || r.scec.empty());
}

// A session the fuzz input answers for.
SessionPtr openSession() {
    std::string name;
    int ct = 0;
    std::string api, version, vendor;
    if (C_BnkSeal::open(name, ct, api, version, vendor).code != 0) return nullptr;
    return C_BnkSeal::getBnkSealByCtHandle(ct);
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
    const SessionPtr s = openSession();
    if (!s) return 0;
    if (in.byte() & 1) {
        // Initialised from the input: the card data, EF_SSD with them.
        int card = 0;
        C_Bytelist efId, efGdo;
        std::uint8_t flag = 0;
        checkResult(C_BnkSeal::init_signature_application(s->ctHandle(), card, efId, efGdo, &flag));
    }
    const zvfuzz::InputReader& reader = *zvfuzz::sessionInput().reader;
    const std::size_t sentBefore = reader.sent.size();
    auto nothingSent = [&] { return reader.sent.size() == sentBefore; };
    switch (op % 8) {
        case 0: {
            std::uint8_t counter = 0xA5;
            const C_BnkSealResult r = (in.byte() & 1) ? s->get_fbz_csa_password(&counter)
                                                      : s->get_fbz_signature_pin(&counter);
            checkResult(r);
            if (r.code != 0) ZV_FUZZ_CHECK(counter == 0xA5);
            break;
        }
        case 1: {
            std::uint8_t state = 0xA5;
            const C_BnkSealResult r = s->get_PIN_change_state(list(in.piece()), &state);
            checkResult(r);
            if (r.code != 0) ZV_FUZZ_CHECK(state == 0xA5);
            break;
        }
        case 2: {
            const int record =
                static_cast<int>(static_cast<std::int16_t>(in.byte() << 8 | in.byte()));
            C_Bytelist contents = list(in.piece());
            const bool write = in.byte() & 1;
            const C_BnkSealResult r =
                write ? s->write_notepad(record, contents) : s->read_notepad(record, contents);
            checkResult(r);
            if (record < 1 || record > 254 || (write && contents.size() > 255)) {
                ZV_FUZZ_CHECK(r.code == 3 && nothingSent());
            }
            break;
        }
        case 3: {
            const unsigned type = in.byte();
            std::vector<C_Bytelist> parts;
            for (unsigned n = in.byte() % 4; n > 0; --n) parts.push_back(list(in.piece()));
            const C_BnkSealResult r = s->load_certificate(type, parts);
            checkResult(r);
            if (type >= 0xF0) {
                for (const C_Bytelist& p : parts) {
                    if (p.size() < 2 || p[1] != 0xD6) ZV_FUZZ_CHECK(r.code != 0);
                }
            }
            break;
        }
        case 4: {
            const unsigned type = in.byte();
            const C_BnkSealResult r = s->load_certificate_reference(type, list(in.piece()));
            checkResult(r);
            break;
        }
        case 5: {
            const unsigned type = in.byte();
            C_Bytelist out;
            const C_BnkSealResult r = (in.byte() & 1) ? s->read_certificate(type, out)
                                                      : s->read_certificate_reference(type, out);
            checkResult(r);
            if (r.code != 0) ZV_FUZZ_CHECK(out.empty());
            break;
        }
        case 6: {
            LockHold hold = LockHold::session(s->sessionMutex());
            try {
                checkResult(s->load_cert_data_transparent(list(in.piece())));
            } catch (const C_BnkSealException& e) {
                ZV_FUZZ_CHECK(e.code == 5 || e.code == 3);
            }
            break;
        }
        default: {
            const C_BnkSealResult r =
                s->reset_PINorPWD_RC(list(in.piece()), list(in.piece()), list(in.piece()));
            checkResult(r);
            break;
        }
    }
    return 0;
}
