// The rows of the export table as the tests call them: each export called through a pointer of
// its declared type, with the given handle and harmless values for its other arguments (empty
// inputs, buffers large enough), for the checks every card-handle export makes first.
#pragma once

#include <cstdint>

#include "api/ExportTableExpand.h"
#include "bnkseal/bnk_seal.h"

namespace zv::bnkseal::testing {

// One set of arguments serves every pointer parameter of a call, so two outputs of the same export
// share bytes and length. A call may change them; a fresh object restores the starting values.
struct TableArgs {
    unsigned char bytes[1024] = {};
    // The full 1024 bytes, offered as the capacity wherever a length is passed by pointer.
    std::uint32_t length = sizeof bytes;
    std::uint32_t u32 = 0;
    BnkSealCommand commands[1] = {};
    BnkSealResponse responses[4] = {};
    char text[16] = "ZORVA";
};

using TableCall = int (*)(void* export_, int handle, TableArgs& a, std::uint32_t* length_scec,
                          unsigned char* scec);

struct TableRow {
    const char* name;
    // The table's lookup column: "CardHandle", "CardHandleSuccessForm" or "None".
    const char* lookup;
    // Casts export_ back to the declared type of the export called name, so it must be the address
    // of that very export.
    TableCall call;
};

// Pastes the kind onto the macro name. Each expansion brings its own trailing comma, so a kind can
// give no, one or two C arguments: BYTES(n) becomes 0, a.bytes, with the length first.
#define ZV_TABLE_ARG(kind, ...) ZV_TABLE_ARG_##kind(__VA_ARGS__)
#define ZV_TABLE_ARG_HANDLE(n) handle,
#define ZV_TABLE_ARG_CT_HANDLE(n) handle,
#define ZV_TABLE_ARG_INT(n) 0,
#define ZV_TABLE_ARG_UNUSED(n) 0,
#define ZV_TABLE_ARG_LOW_BYTE(n) 0,
// Expands to nothing, as this table entry adds no argument to the call.
#define ZV_TABLE_ARG_TRACED_LOW_BYTES(...)
#define ZV_TABLE_ARG_BYTES(n) 0, a.bytes,
#define ZV_TABLE_ARG_TEXT(n) a.text,
#define ZV_TABLE_ARG_FIXED_IN(n, size) a.bytes,
#define ZV_TABLE_ARG_DISPLAY_IN(n) a.bytes,
#define ZV_TABLE_ARG_CRYPTOGRAM(n) 0u, a.bytes,
#define ZV_TABLE_ARG_COMMANDS(n) 0u, a.commands,
#define ZV_TABLE_ARG_VAR_OUT(n, ...) &a.length, a.bytes,
#define ZV_TABLE_ARG_VAR_OUT_SEPARATED(n, trace) &a.length, a.bytes,
#define ZV_TABLE_ARG_VAR_INOUT(n, trace) &a.length, a.bytes,
#define ZV_TABLE_ARG_CERTIFICATE_OUT(n) &a.length, a.bytes,
#define ZV_TABLE_ARG_KEY_INFO_OUT(n) &a.length, a.bytes,
#define ZV_TABLE_ARG_AUT_SIGNATURE(n) &a.length, a.bytes,
#define ZV_TABLE_ARG_RANDOM_OUT(n) a.bytes,
#define ZV_TABLE_ARG_RANDOM_OUT_EXIT(n) a.bytes,
#define ZV_TABLE_ARG_RANDOM_INOUT(n) a.bytes,
#define ZV_TABLE_ARG_DISPLAY_OUT(n) a.bytes,
#define ZV_TABLE_ARG_TOKEN_OUT(n, by) a.bytes,
#define ZV_TABLE_ARG_BYTE_OUT(n) a.bytes,
#define ZV_TABLE_ARG_U32_OUT(n) &a.u32,
#define ZV_TABLE_ARG_U32_INOUT(n) &a.u32,
#define ZV_TABLE_ARG_RESPONSES(n) a.responses,
#define ZV_TABLE_ARG_PADDING_05()
#define ZV_TABLE_ARG_PADDING(n) 5,

// The lambda captures nothing and so converts to a plain TableCall. The entries HANDLE(n) BYTES(n)
// give the call (handle, 0, a.bytes, length_scec, scec). The void casts keep rows that use neither
// handle nor a free of warnings.
#define ZV_TABLE_ROW(name, lookup, form, op, ...)                                       \
    TableRow{#name, #lookup,                                                            \
             [](void* export_, int handle, TableArgs& a, std::uint32_t* length_scec,    \
                unsigned char* scec) {                                                  \
                 (void)handle;                                                          \
                 (void)a;                                                               \
                 return reinterpret_cast<decltype(&name)>(export_)(                     \
                     ZV_BNKSEAL_FOR_EACH(ZV_TABLE_ARG, __VA_ARGS__) length_scec, scec); \
             }},

// Built from the export table itself, so a new export gets its row here; a new argument kind first
// needs its own ZV_TABLE_ARG_ macro.
inline const TableRow kTableRows[] = {ZV_BNKSEAL_EXPORT_TABLE(ZV_TABLE_ROW)};

}  // namespace zv::bnkseal::testing
