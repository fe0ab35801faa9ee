// The exports of the export table, one C function per row: its parameters from the row's
// argument kinds, its body the row's run through the adapters. The public header declares
// each one; a row that differs from its declaration does not compile.
#include "api/ExportAdapters.h"
#include "api/ExportTableExpand.h"
#include "bnkseal/bnk_seal.h"

namespace zv::bnkseal::api {
namespace {

// Generates the C functions of the export table, so that a row's parameters and the handling of
// its arguments cannot drift apart. For each row, one walk over the arguments writes the parameter
// list and a second walk wraps the same parameters in adapter objects, in the same order. The
// function body then only passes a constant rule, the row's operation, the error buffer and the
// adapters to runExport. A new export needs a table row and a matching declaration in the public
// header.
enum class RowLookup { CardHandle, CardHandleSuccessForm, None };

// The two card handle forms give the same lookup and differ only in the flag set below. Being
// constexpr, it lets each export keep its rule as a compile-time constant.
constexpr ExportRule rowRule(const char* name, RowLookup lookup, ExitForm form) {
    ExportRule rule{name, lookup == RowLookup::None ? Lookup::None : Lookup::CardHandle, form};
    rule.handleRefusalsInSuccessForm = lookup == RowLookup::CardHandleSuccessForm;
    return rule;
}

}  // namespace
}  // namespace zv::bnkseal::api

using namespace zv::bnkseal;
using namespace zv::bnkseal::api;

// ---- The adapter of each kind, with the C parameters it takes -------------------------------
#define ZV_BNKSEAL_VALUE(kind, ...) ZV_BNKSEAL_VALUE_##kind(__VA_ARGS__)

// Each adapter starts with a comma because it follows scec in the call: (HANDLE, card_handle) and
// (BYTES, data) give "scec , HandleArg(card_handle) , BytesArg(length_data, data)".
#define ZV_BNKSEAL_VALUE_HANDLE(n) , HandleArg(n)
#define ZV_BNKSEAL_VALUE_CT_HANDLE(n) , CtHandleArg(n)
#define ZV_BNKSEAL_VALUE_INT(n) , IntArg(n)
#define ZV_BNKSEAL_VALUE_UNUSED(n) , UnusedArg(n)
#define ZV_BNKSEAL_VALUE_LOW_BYTE(n) , LowByteArg(n)
// Takes exactly three names and passes each as text and as value, so the names must match
// parameters that the row declares elsewhere.
#define ZV_BNKSEAL_VALUE_TRACED_LOW_BYTES(a, b, c) \
    , TracedLowBytesArg {                          \
        {}, {                                      \
            {#a, a}, {#b, b}, { #c, c }            \
        }                                          \
    }
#define ZV_BNKSEAL_VALUE_BYTES(n) , BytesArg(length_##n, n)
#define ZV_BNKSEAL_VALUE_TEXT(n) , TextArg(n)
#define ZV_BNKSEAL_VALUE_FIXED_IN(n, size) , FixedInArg<size>(n)
#define ZV_BNKSEAL_VALUE_DISPLAY_IN(n) , DisplayInArg(n)
#define ZV_BNKSEAL_VALUE_CRYPTOGRAM(n) , CryptogramArg(length_##n, n)
#define ZV_BNKSEAL_VALUE_COMMANDS(n) , CommandsArg(count, n)
// The extra comma appears only when the row gives more than the name; otherwise the call would end
// in a stray comma.
#define ZV_BNKSEAL_VALUE_VAR_OUT(n, ...) , VarOutArg(length_##n, n __VA_OPT__(, ) __VA_ARGS__)
#define ZV_BNKSEAL_VALUE_VAR_OUT_SEPARATED(n, trace) , separated(VarOutArg(length_##n, n, trace))
#define ZV_BNKSEAL_VALUE_VAR_INOUT(n, trace) , VarInOutArg(length_##n, n, trace)
#define ZV_BNKSEAL_VALUE_CERTIFICATE_OUT(n) , CertificateOutArg(length_##n, n)
#define ZV_BNKSEAL_VALUE_KEY_INFO_OUT(n) , KeyInfoOutArg(length_##n, n)
#define ZV_BNKSEAL_VALUE_AUT_SIGNATURE(n) , AutSignatureArg(length_##n, n)
#define ZV_BNKSEAL_VALUE_RANDOM_OUT(n) , RandomOutArg(n, false)
#define ZV_BNKSEAL_VALUE_RANDOM_OUT_EXIT(n) , RandomOutArg(n, true)
#define ZV_BNKSEAL_VALUE_RANDOM_INOUT(n) , RandomInOutArg(n)
#define ZV_BNKSEAL_VALUE_DISPLAY_OUT(n) , DisplayOutArg(n)
// by is evaluated inside the export's body, so it can use another parameter of the row.
#define ZV_BNKSEAL_VALUE_TOKEN_OUT(n, by) , TokenOutArg(n, by)
#define ZV_BNKSEAL_VALUE_BYTE_OUT(n) , ByteOutArg(n)
#define ZV_BNKSEAL_VALUE_U32_OUT(n) , U32OutArg(n)
#define ZV_BNKSEAL_VALUE_U32_INOUT(n) , U32InOutArg(n)
#define ZV_BNKSEAL_VALUE_RESPONSES(n) , ResponsesArg(n)
// Has an adapter but no C parameter, so the operation gets a padding that the caller cannot
// choose.
#define ZV_BNKSEAL_VALUE_PADDING_05() , FixedPaddingArg()
#define ZV_BNKSEAL_VALUE_PADDING(n) , PaddingArg(n, false)

// The adapters are temporaries that live until runExport returns, so nothing may keep a reference
// to them beyond the call.
#define ZV_BNKSEAL_DEFINE(name, lookup, form, op, ...)                                         \
    int name(ZV_BNKSEAL_PARAMS(__VA_ARGS__) uint32_t* length_scec, unsigned char* scec) {      \
        static constexpr ExportRule kRule = rowRule(#name, RowLookup::lookup, ExitForm::form); \
        return runExport(kRule, op, length_scec,                                               \
                         scec ZV_BNKSEAL_FOR_EACH(ZV_BNKSEAL_VALUE, __VA_ARGS__));             \
    }

extern "C" {
ZV_BNKSEAL_EXPORT_TABLE(ZV_BNKSEAL_DEFINE)
}  // extern "C"
