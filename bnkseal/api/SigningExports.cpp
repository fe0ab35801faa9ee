// The two exports of the signing road: a signature of a hash, and a hash the card computes.
#include <array>

#include "api/ExportFrame.h"
#include "bnkseal/bnk_seal.h"
#include "reader/TraceLog.h"

namespace zv::bnkseal::api {
namespace {

// Checks the caller's buffers and lengths around two card operations, signing a hash and computing
// one. Both exports refuse a short output buffer before the session is asked, as far as the length
// is known by then, and check again when the real result is there. The signature's length comes
// from the session's key, the hash's length from a table of OID texts. The byte strings are copied
// into C_Bytelist values for the session, and its result goes back through copyVariable.
constexpr std::size_t kTraceSize = 1024;
// Serves both the hash to be signed and the intermediate hash of bnk_seal_hash. The 0 stands for
// no value given, so it must stay in the list.
constexpr std::array<int, 5> kHashLengths = {0, 20, 32, 48, 64};

const ExportRule kDigitalSignature{"bnk_seal_digital_signature", Lookup::CardHandle};
const ExportRule kHash{"bnk_seal_hash", Lookup::CardHandle};

bool hashLength(int n) {
    for (int allowed : kHashLengths) {
        if (n == allowed) return true;
    }
    return false;
}

// The hash algorithms the export recognises in an OID text, for the capacity it needs; the
// first one the text contains decides.
struct HashName {
    const char* text;
    // Written to the trace by bnk_seal_hash when the entry matches.
    const char* trace;
    // Length of the hash in bytes, and so the smallest capacity accepted for it.
    std::size_t length;
};
constexpr HashName kHashNames[] = {
    {"1.3.14.3.2.26", "oid = oid_sha_1", 20},
    {"1.3.36.3.2.1", "oid = oid_RIPEMD_160", 20},
    {"2.16.840.1.101.3.4.2.1", "oid = oid_sha_256", 32},
    {"2.16.840.1.101.3.4.2.2", "oid = oid_sha_384", 48},
    {"2.16.840.1.101.3.4.2.3", "oid = oid_sha_512", 64},
};

// Searches for each table text anywhere in the caller's bytes, so bytes before or after the OID do
// not prevent a match. The result points into the constant table and stays valid; null means that
// no entry matched.
const HashName* hashNameIn(const C_Bytelist& oid) {
    for (const HashName& h : kHashNames) {
        // The length leaves out the terminating zero. The caller's OID has none, so a search that
        // included it would not match.
        const C_Bytelist dotted(reinterpret_cast<const std::uint8_t*>(h.text),
                                std::char_traits<char>::length(h.text));
        if (oid.find(dotted) != C_Bytelist::npos) return &h;
    }
    return nullptr;
}

}  // namespace
}  // namespace zv::bnkseal::api

using namespace zv::bnkseal;
using namespace zv::bnkseal::api;

extern "C" {

int bnk_seal_digital_signature(int card_handle, int length_oid, const unsigned char* oid,
                               int length_hashvalue, const unsigned char* hashvalue,
                               std::uint32_t* length_signature, unsigned char* signature,
                               std::uint32_t* length_scec, unsigned char* scec) {
    return exportCall(
        kDigitalSignature, card_handle, length_scec, scec, [&](ExportCall& call, C_BnkSeal* s) {
            if (!validInput(length_oid, oid) || !validInput(length_hashvalue, hashvalue) ||
                !length_signature) {
                return call.refuseInput();
            }
            const std::uint16_t keyLength = s->modLengthSKCHDS();
            // Checked before the hash length, so a call with both wrong gets the needed size and
            // not the input refusal. With a 2048-bit key the modulus is 256 bytes: a capacity of
            // 128 is refused and the length word gets 256, without a signature being made.
            if (*length_signature < keyLength) {
                return call.refuseTooSmall(length_signature, keyLength);
            }
            if (!hashLength(length_hashvalue)) return call.refuseInput();
            C_Bytelist out;
            const C_BnkSealResult r = s->digital_signature(
                inputBytes(length_oid, oid), inputBytes(length_hashvalue, hashvalue), out);
            // Covers a result longer than the capacity; by now the session's signing call has
            // already run.
            if (!copyVariable(length_signature, signature, out)) {
                return call.refuseTooSmall(length_signature, out.size());
            }
            return call.finish(r);
        });
}

int bnk_seal_hash(int card_handle, int length_oid, const unsigned char* oid, int length_data,
                  const unsigned char* data, int length_intermediate_hash,
                  const unsigned char* intermediate_hash, const unsigned char* counter,
                  std::uint32_t* length_hashvalue, unsigned char* hashvalue,
                  std::uint32_t* length_scec, unsigned char* scec) {
    return exportCall(kHash, card_handle, length_scec, scec, [&](ExportCall& call, C_BnkSeal* s) {
        if (!validInput(length_oid, oid) || !validInput(length_data, data) ||
            !validInput(length_intermediate_hash, intermediate_hash) ||
            (!counter && length_intermediate_hash != 0) || !length_hashvalue) {
            return call.refuseInput();
        }
        const C_Bytelist oidText = inputBytes(length_oid, oid);
        // Used twice: with the table's length before the session is called, and with the real
        // length after it.
        auto tooSmall = [&](std::size_t needed) {
            call.trace(formatTrace(kTraceSize, "length_hashvalue must be at least = %d",
                                   static_cast<int>(needed)));
            return call.refuseTooSmall(length_hashvalue, needed);
        };
        if (const HashName* h = hashNameIn(oidText)) {
            call.trace(h->trace);
            // For example, the SHA-384 text gives 48, so a capacity of 32 is refused here and 48
            // is reported.
            if (*length_hashvalue < h->length) return tooSmall(h->length);
        } else {
            // The session refuses the OID.
            call.trace("#### oid = NOT_EXIST");
        }
        if (!hashLength(length_intermediate_hash)) return call.refuseInput();
        C_Bytelist value;
        const C_BnkSealResult r =
            s->hash(oidText, inputBytes(length_data, data),
                    inputBytes(length_intermediate_hash, intermediate_hash),
                    counter ? C_Bytelist(counter, BNK_SEAL_COUNTER_SIZE) : C_Bytelist{}, value);
        // For an OID that is not in the table, this is the only check of the capacity.
        if (!copyVariable(length_hashvalue, hashvalue, value)) return tooSmall(value.size());
        return call.finish(r);
    });
}

}  // extern "C"
