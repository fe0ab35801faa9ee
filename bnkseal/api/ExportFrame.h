// The frame every exported bnk_seal_* function follows: its entry line, the session lookup and
// the two handle refusals, the checks of the caller's pointers and lengths, the copy-out of the
// outputs and of the error bytes, its exit line and the end-of-call separator. Nothing the
// frame or the session throws leaves an export: it ends as 3 / 03 01.
//
// An export is one call of exportCall() with a row of data (name, lookup, exit form) and the
// body that checks its arguments and calls its one session operation:
//
//   return exportCall({"bnk_seal_alive", Lookup::CardHandle}, card_handle, length_scec, scec,
//                     [&](ExportCall& call, C_BnkSeal* s) { return call.finish(s->alive()); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "reader/Results.h"
#include "session/BnkSeal.h"

namespace zv::bnkseal::api {

enum class Lookup { None, CardHandle, CtHandle };
enum class ExitForm { Success, Refusal };

struct ExportRule {
    const char* name;
    Lookup lookup = Lookup::None;
    // The form of the exit line of a result the session gave (refusals of the frame always
    // use the refusal form).
    ExitForm form = ExitForm::Success;
    // Only bnk_seal_open writes the separator before its entry line too.
    bool separatorFirst = false;
    // bnk_seal_fini_signature_application does not refuse a closed reader.
    bool needsOpenReader = true;
    // bnk_seal_cs_authentication_selPad writes its handle refusals in the success form.
    bool handleRefusalsInSuccessForm = false;
};

class ExportCall {
  public:
    ExportCall(const ExportRule& rule, std::uint32_t* lengthScec, unsigned char* scec);

    // Copies the result's error bytes (at most six), writes the exit line in the rule's form;
    // extra goes after its three values, inside the parentheses.
    int finish(const C_BnkSealResult& result, const std::string& extra = "");
    // As finish, in the refusal form.
    int finishRefusal(const C_BnkSealResult& result);
    // 3 / 00 06 and 1 / 01: at most *length_scec of the error bytes, the length word set to
    // their number.
    int refuseNoSession();
    int refuseNotOpen();
    // 3 / 00 01 with the needed length in the caller's length word.
    int refuseTooSmall(std::uint32_t* lengthWord, std::size_t needed);
    // 3 / 00 02: a length not allowed, or a null pointer.
    int refuseInput();
    // The result's error bytes copied, without an exit line or separator.
    int refuseQuietly(const C_BnkSealResult& result);
    // A line at the API level under the export class text.
    void trace(const std::string& text) const;
    // An exit line with its own text, then the separator; returns code.
    int exitWith(int code, const std::string& line);

    const ExportRule& rule() const { return m_rule; }
    std::uint32_t errorLength() const;

  private:
    void copyError(const C_Bytelist& scec, std::size_t most);
    ExitForm handleRefusalForm() const;
    int exit(int code, const C_Bytelist& scec, ExitForm form, const std::string& extra = "");

    const ExportRule& m_rule;
    std::uint32_t* m_lengthScec;
    unsigned char* m_scec;
};

using ExportBody = std::function<int(ExportCall&, C_BnkSeal*)>;
using ExportPrepare = std::function<void(ExportCall&)>;

// Runs one export: the entry line, the export's preparation, the error buffer checked (a null
// one gives 3 and nothing written), the lookup and its refusals, then the body. handle is the
// card or terminal handle of the rule's lookup. Never throws.
int exportCall(const ExportRule& rule, int handle, std::uint32_t* lengthScec, unsigned char* scec,
               const ExportBody& body, const ExportPrepare& prepare = {}) noexcept;

// ---- The caller's arguments --------------------------------------------------------------------

// An input byte string: a length that is not negative, and bytes unless it is 0.
bool validInput(int length, const void* bytes);
C_Bytelist inputBytes(int length, const unsigned char* bytes);
// A fixed-size output field: zero-filled, then the value cut to the field.
void copyFixed(void* field, std::size_t size, const C_Bytelist& value);
void copyFixed(void* field, std::size_t size, const std::string& value);
// A variable-length output: false (nothing copied, the needed length in *length) when the
// value is longer than the capacity; else the value copied and its length set.
bool copyVariable(std::uint32_t* length, unsigned char* buffer, const C_Bytelist& value);

// "%d , %s": a result as one text.
std::string resultText(const C_BnkSealResult& result);

}  // namespace zv::bnkseal::api
