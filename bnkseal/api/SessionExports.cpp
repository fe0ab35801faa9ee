// The five exports that bracket a card session: open and close a reader, start and end the
// signature application, the information text.
#include <cstring>

#include "api/ExportFrame.h"
#include "bnkseal/bnk_seal.h"
#include "reader/TraceLog.h"

namespace zv::bnkseal::api {
namespace {

// Carries a client's session from opening a reader to closing it, and answers the information text
// in between. Each export hands exportCall a fixed rule, a handle, the error buffer and a lambda
// with the work, and the lambda leaves through the call object, which makes the result code. Open,
// close and start use static functions of C_BnkSeal and pass 0 as the handle, while the other two
// work on the session that exportCall found. Results are gathered in local values first and then
// copied to the caller's fields.
constexpr std::size_t kTraceSize = 1024;

const ExportRule kOpen{"bnk_seal_open", Lookup::None, ExitForm::Success, true};
const ExportRule kClose{"bnk_seal_close"};
const ExportRule kInit{"bnk_seal_init_signature_application"};
const ExportRule kFini{"bnk_seal_fini_signature_application", Lookup::CardHandle, ExitForm::Success,
                       false, false};
// Looked up by the terminal handle, not the card handle that the fini rule uses.
const ExportRule kGetInfo{"bnk_seal_get_info", Lookup::CtHandle, ExitForm::Refusal};

}  // namespace
}  // namespace zv::bnkseal::api

using namespace zv::bnkseal;
using namespace zv::bnkseal::api;

extern "C" {

int bnk_seal_open(int* ct_handle, char* reader_name, char* api_version, char* reader_version,
                  char* vendor, std::uint32_t* length_scec, unsigned char* scec) {
    return exportCall(kOpen, 0, length_scec, scec, [&](ExportCall& call, C_BnkSeal*) {
        // Has to come before the name is read, since strnlen would follow a null reader_name.
        if (!ct_handle || !reader_name || !api_version || !reader_version || !vendor) {
            return call.refuseInput();
        }
        // The caller's field is 80 bytes: a name that fills it has no terminating zero.
        std::string name(reader_name, ::strnlen(reader_name, BNK_SEAL_READER_NAME_SIZE));
        int handle = 0;
        std::string api, version, text;
        const C_BnkSealResult r = C_BnkSeal::open(name, handle, api, version, text);
        *ct_handle = handle;
        // The caller's name field is input and output, so it is overwritten only after open has
        // used the copy. These copies run whatever the result is, and a failed open that sets no
        // handle leaves 0 in *ct_handle.
        copyFixed(reader_name, BNK_SEAL_READER_NAME_SIZE, name);
        copyFixed(api_version, BNK_SEAL_VERSION_SIZE, api);
        copyFixed(reader_version, BNK_SEAL_VERSION_SIZE, version);
        copyFixed(vendor, BNK_SEAL_VENDOR_SIZE, text);
        return call.finish(r);
    });
}

int bnk_seal_close(int ct_handle, std::uint32_t* length_scec, unsigned char* scec) {
    return exportCall(kClose, 0, length_scec, scec, [&](ExportCall& call, C_BnkSeal*) {
        return call.finish(C_BnkSeal::close(ct_handle));
    });
}

int bnk_seal_init_signature_application(int ct_handle, int* card_handle, unsigned char* ef_id,
                                        unsigned char* ef_gdo, unsigned char* key_flag,
                                        std::uint32_t* length_scec, unsigned char* scec) {
    return exportCall(kInit, 0, length_scec, scec, [&](ExportCall& call, C_BnkSeal*) {
        // key_flag is checked with the others because it goes straight to the session code,
        // without a local value in between.
        if (!card_handle || !ef_id || !ef_gdo || !key_flag) return call.refuseInput();
        int handle = 0;
        C_Bytelist efId, efGdo;
        const C_BnkSealResult r =
            C_BnkSeal::init_signature_application(ct_handle, handle, efId, efGdo, key_flag);
        g_traceLog().logAPI("C_BNKSEAL INIT_SIGNATURE_APPLICATION - result", resultText(r));
        copyFixed(ef_id, BNK_SEAL_EF_ID_SIZE, efId);
        copyFixed(ef_gdo, BNK_SEAL_EF_GDO_SIZE, efGdo);
        *card_handle = handle;
        // Adds the lengths that were read to the trace, not the field sizes: 24 and 12 bytes give
        // ", 24, 12". The casts are there because %d takes an int and size() is a size_t.
        return call.finish(r, formatTrace(kTraceSize, ", %d, %d", static_cast<int>(efId.size()),
                                          static_cast<int>(efGdo.size())));
    });
}

int bnk_seal_fini_signature_application(int card_handle, std::uint32_t* length_scec,
                                        unsigned char* scec) {
    return exportCall(kFini, card_handle, length_scec, scec, [&](ExportCall& call, C_BnkSeal* s) {
        const C_BnkSealResult r = s->fini_signature_application();
        g_traceLog().logAPI("C_BNKSEAL FINI_SIGNATURE_APPLICATION - result", resultText(r));
        return call.finish(r);
    });
}

int bnk_seal_get_info(int ct_handle, std::uint32_t* length_info, char* info,
                      std::uint32_t* length_scec, unsigned char* scec) {
    return exportCall(kGetInfo, ct_handle, length_scec, scec, [&](ExportCall& call, C_BnkSeal* s) {
        // A null info is accepted with a capacity of 0, which lets a client ask for the size. The
        // needed length is at least 1, so that call always ends in the branch for a short buffer
        // and never reaches the copy.
        if (!length_info || (!info && *length_info > 0)) return call.refuseInput();
        const std::string text = C_BnkSeal::getinfo(s);
        const std::size_t needed = text.size() + 1;
        // The terminating zero counts: a text of 100 characters needs 101, so a capacity of 100 is
        // refused and *length_info becomes 101.
        if (*length_info < needed) {
            *length_info = static_cast<std::uint32_t>(needed);
            std::memcpy(scec, "\x00\x01", 2);
            *length_scec = 2;
            // The trace text repeats the code, the error length and the error bytes set above as
            // literals, so they have to be changed together.
            return call.exitWith(
                3, formatTrace(kTraceSize, "<-bnk_seal_get_info (%d, %d, %s)", 3, 2, "'00 01 '"));
        }
        // Copies the terminating zero too, as needed includes it.
        std::memcpy(info, text.c_str(), needed);
        *length_info = static_cast<std::uint32_t>(needed);
        *length_scec = 0;
        return call.exitWith(0, "<-bnk_seal_get_info (0)");
    });
}

}  // extern "C"
