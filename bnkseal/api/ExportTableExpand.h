// Expands the rows of the export table: ZV_BNKSEAL_PARAMS(args...) gives the C parameters of a
// row's arguments (each followed by a comma, so length_scec and scec come last), and
// ZV_BNKSEAL_FOR_EACH walks a row's arguments with any macro of the same form.
#pragma once

#include "api/ExportTable.h"

// Turns arguments written as parenthesised lists, such as (HANDLE, card_handle), into C parameters
// by macro expansion alone. A macro name placed in front of such a list becomes a call, and the
// kind is then pasted onto a prefix to pick the macro that writes the parameter. A new kind needs
// a macro here and one with the same ending among the adapters of the table exports, because both
// walks run over the same row.
#define ZV_BNKSEAL_FE_1(m, a) m a
#define ZV_BNKSEAL_FE_2(m, a, ...) m a ZV_BNKSEAL_FE_1(m, __VA_ARGS__)
#define ZV_BNKSEAL_FE_3(m, a, ...) m a ZV_BNKSEAL_FE_2(m, __VA_ARGS__)
#define ZV_BNKSEAL_FE_4(m, a, ...) m a ZV_BNKSEAL_FE_3(m, __VA_ARGS__)
#define ZV_BNKSEAL_FE_5(m, a, ...) m a ZV_BNKSEAL_FE_4(m, __VA_ARGS__)
#define ZV_BNKSEAL_FE_6(m, a, ...) m a ZV_BNKSEAL_FE_5(m, __VA_ARGS__)
#define ZV_BNKSEAL_FE_7(m, a, ...) m a ZV_BNKSEAL_FE_6(m, __VA_ARGS__)
#define ZV_BNKSEAL_FE_8(m, a, ...) m a ZV_BNKSEAL_FE_7(m, __VA_ARGS__)
// The row's arguments push the macro names to the right, so the ninth position holds the name that
// fits their number: with two arguments, positions three to nine hold FE_8 down to FE_2, and FE_2
// is picked. A row takes one to eight arguments; with nine, the ninth argument itself would be
// picked.
#define ZV_BNKSEAL_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
#define ZV_BNKSEAL_FOR_EACH(m, ...)                                                        \
    ZV_BNKSEAL_FE_PICK(__VA_ARGS__, ZV_BNKSEAL_FE_8, ZV_BNKSEAL_FE_7, ZV_BNKSEAL_FE_6,     \
                       ZV_BNKSEAL_FE_5, ZV_BNKSEAL_FE_4, ZV_BNKSEAL_FE_3, ZV_BNKSEAL_FE_2, \
                       ZV_BNKSEAL_FE_1)                                                    \
    (m, __VA_ARGS__)

// ---- The C parameters of each kind ---------------------------------------------------------
#define ZV_BNKSEAL_PARAM(kind, ...) ZV_BNKSEAL_PARAM_##kind(__VA_ARGS__)
#define ZV_BNKSEAL_PARAMS(...) ZV_BNKSEAL_FOR_EACH(ZV_BNKSEAL_PARAM, __VA_ARGS__)

#define ZV_BNKSEAL_PARAM_HANDLE(n) int n,
#define ZV_BNKSEAL_PARAM_CT_HANDLE(n) int n,
#define ZV_BNKSEAL_PARAM_INT(n) int n,
#define ZV_BNKSEAL_PARAM_UNUSED(n) int n,
#define ZV_BNKSEAL_PARAM_LOW_BYTE(n) int n,
// Declares nothing, because the values it names are parameters that other arguments of the row
// declare.
#define ZV_BNKSEAL_PARAM_TRACED_LOW_BYTES(...)
#define ZV_BNKSEAL_PARAM_BYTES(n) int length_##n, const unsigned char *n,
#define ZV_BNKSEAL_PARAM_TEXT(n) const char *n,
// The size is not part of the C type; it reaches only the adapter.
#define ZV_BNKSEAL_PARAM_FIXED_IN(n, size) const unsigned char *n,
#define ZV_BNKSEAL_PARAM_DISPLAY_IN(n) const unsigned char *n,
#define ZV_BNKSEAL_PARAM_CRYPTOGRAM(n) uint32_t length_##n, const unsigned char *n,
// The length parameter has the fixed name count, so a row can hold only one command list.
#define ZV_BNKSEAL_PARAM_COMMANDS(n) uint32_t count, const BnkSealCommand *n,
#define ZV_BNKSEAL_PARAM_VAR_OUT(n, ...) uint32_t *length_##n, unsigned char *n,
#define ZV_BNKSEAL_PARAM_VAR_OUT_SEPARATED(n, trace) uint32_t *length_##n, unsigned char *n,
#define ZV_BNKSEAL_PARAM_VAR_INOUT(n, trace) uint32_t *length_##n, unsigned char *n,
#define ZV_BNKSEAL_PARAM_CERTIFICATE_OUT(n) uint32_t *length_##n, unsigned char *n,
#define ZV_BNKSEAL_PARAM_KEY_INFO_OUT(n) uint32_t *length_##n, unsigned char *n,
#define ZV_BNKSEAL_PARAM_AUT_SIGNATURE(n) uint32_t *length_##n, unsigned char *n,
#define ZV_BNKSEAL_PARAM_RANDOM_OUT(n) unsigned char *n,
#define ZV_BNKSEAL_PARAM_RANDOM_OUT_EXIT(n) unsigned char *n,
#define ZV_BNKSEAL_PARAM_RANDOM_INOUT(n) unsigned char *n,
#define ZV_BNKSEAL_PARAM_DISPLAY_OUT(n) unsigned char *n,
#define ZV_BNKSEAL_PARAM_TOKEN_OUT(n, by) unsigned char *n,
#define ZV_BNKSEAL_PARAM_BYTE_OUT(n) unsigned char *n,
#define ZV_BNKSEAL_PARAM_U32_OUT(n) uint32_t *n,
#define ZV_BNKSEAL_PARAM_U32_INOUT(n) uint32_t *n,
#define ZV_BNKSEAL_PARAM_RESPONSES(n) BnkSealResponse *n,
#define ZV_BNKSEAL_PARAM_PADDING_05()
#define ZV_BNKSEAL_PARAM_PADDING(n) int n,
