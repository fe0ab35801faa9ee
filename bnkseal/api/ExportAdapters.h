// The adapters that make a row of the export table (ExportTable.h) into a C export: the kinds
// of argument with their C parameters, their checks before and after the session call and
// their copy-out, and runExport, which runs a row's arguments through the export frame and
// calls the row's one session operation.
//
// Each kind is a small struct with these steps, in the order the frame runs them:
//   prepare(call)         after the entry line, before the lookup (nothing by default)
//   valid()               the caller's pointers and lengths (a failure: 3 / 00 02)
//   before(call, session) checks that need the session; a value ends the export
//   session()             the values the session operation takes, as a tuple of references
//   after(call, result)   checks and copy-out after the call; a value ends the export
// The steps of all arguments run in the arguments' order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/ExportFrame.h"
#include "bnkseal/bnk_seal.h"
#include "reader/TraceLog.h"

namespace zv::bnkseal::api {

// A row whose family is not built yet.
struct NotBuilt {};
inline constexpr NotBuilt NOT_BUILT{};

using Early = std::optional<int>;

struct ArgBase {
    void prepare(ExportCall&) {}
    bool valid() const { return true; }
    Early before(ExportCall&, C_BnkSeal*) { return {}; }
    std::tuple<> session() { return {}; }
    Early after(ExportCall&, const C_BnkSealResult&) { return {}; }
};

// ---- Handles and plain values --------------------------------------------------------------

// The card handle of the lookup: the session operation does not take it.
struct HandleArg : ArgBase {
    int handle;
    explicit HandleArg(int h) : handle(h) {}
};
// A terminal handle that a static session operation takes.
struct CtHandleArg : ArgBase {
    int handle;
    explicit CtHandleArg(int h) : handle(h) {}
    std::tuple<int&> session() { return {handle}; }
};
struct IntArg : ArgBase {
    int value;
    explicit IntArg(int v) : value(v) {}
    std::tuple<int&> session() { return {value}; }
};
// An argument the export takes and does not use.
struct UnusedArg : ArgBase {
    explicit UnusedArg(int) {}
};
// An int passed on as a one-byte string of its low byte.
struct LowByteArg : ArgBase {
    C_Bytelist value;
    explicit LowByteArg(int v) : value(1, static_cast<std::uint8_t>(v & 0xFF)) {}
    std::tuple<C_Bytelist&> session() { return {value}; }
};
// Traces of arguments before the lookup: "BNKSEAL_API in <name>" and the low byte as text.
struct TracedLowBytesArg : ArgBase {
    std::vector<std::pair<const char*, int>> values;
    void prepare(ExportCall& call);
};

// ---- Inputs ------------------------------------------------------------------------------------

// A byte string: a length that is not negative, and bytes unless it is 0.
struct BytesArg : ArgBase {
    int length;
    const unsigned char* bytes;
    C_Bytelist value;
    BytesArg(int l, const unsigned char* b) : length(l), bytes(b) {}
    bool valid() const { return validInput(length, bytes); }
    std::tuple<C_Bytelist&> session() {
        value = inputBytes(length, bytes);
        return {value};
    }
};
// A zero-terminated text.
struct TextArg : ArgBase {
    const char* text;
    std::string value;
    explicit TextArg(const char* t) : text(t) {}
    bool valid() const { return text != nullptr; }
    std::tuple<std::string&> session() {
        value = text;
        return {value};
    }
};
// A field of a fixed size, read whole.
template <std::size_t N>
struct FixedInArg : ArgBase {
    const unsigned char* field;
    C_Bytelist value;
    explicit FixedInArg(const unsigned char* f) : field(f) {}
    bool valid() const { return field != nullptr; }
    std::tuple<C_Bytelist&> session() {
        value.assign(field, N);
        return {value};
    }
};
// The 8 bytes of a display message, blanks from the first zero byte on. The blanks go into a
// copy: the caller's buffer may be a constant.
struct DisplayInArg : ArgBase {
    const unsigned char* field;
    C_Bytelist value;
    explicit DisplayInArg(const unsigned char* f) : field(f) {}
    bool valid() const { return field != nullptr; }
    std::tuple<C_Bytelist&> session();
};
// The decryption's cryptogram: exactly the key's length and at most 254 bytes, checked before
// any command; the result is traced after the call.
struct CryptogramArg : ArgBase {
    std::uint32_t length;
    const unsigned char* bytes;
    C_Bytelist value;
    CryptogramArg(std::uint32_t l, const unsigned char* b) : length(l), bytes(b) {}
    bool valid() const { return length == 0 || bytes != nullptr; }
    Early before(ExportCall& call, C_BnkSeal* session);
    std::tuple<C_Bytelist&> session() {
        value.assign(bytes, length);
        return {value};
    }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// A list of card commands, each a BnkSealCommand.
struct CommandsArg : ArgBase {
    std::uint32_t count;
    const BnkSealCommand* commands;
    std::vector<C_Bytelist> value;
    CommandsArg(std::uint32_t n, const BnkSealCommand* c) : count(n), commands(c) {}
    bool valid() const;
    std::tuple<std::vector<C_Bytelist>&> session();
};

// ---- Outputs -------------------------------------------------------------------------------

// A variable-length output: too long for the capacity gives the needed length and 3 / 00 01
// (after the row's trace line, when it has one), nothing copied.
struct VarOutArg : ArgBase {
    std::uint32_t* length;
    unsigned char* buffer;
    const char* tooSmallTrace;
    bool separatorBeforeExit = false;
    C_Bytelist value;
    VarOutArg(std::uint32_t* l, unsigned char* b, const char* trace = nullptr)
        : length(l), buffer(b), tooSmallTrace(trace) {}
    bool valid() const { return length != nullptr; }
    std::tuple<C_Bytelist&> session() { return {value}; }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// The variable-length output that traces and ends the call with a separator before its exit
// line when it is too long.
VarOutArg separated(VarOutArg arg);
// A variable-length output whose buffer's bytes are the operation's initial value.
struct VarInOutArg : VarOutArg {
    VarInOutArg(std::uint32_t* l, unsigned char* b, const char* trace) : VarOutArg(l, b, trace) {}
    bool valid() const { return length != nullptr && (*length == 0 || buffer != nullptr); }
    std::tuple<C_Bytelist&> session() {
        value.assign(buffer, *length);
        return {value};
    }
};
// A certificate: its result traced, then the variable-length rule with the export's own text.
struct CertificateOutArg : VarOutArg {
    using VarOutArg::VarOutArg;
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// The key information: the caller's buffer zeroed up to its capacity before anything else,
// the value copied only on success.
struct KeyInfoOutArg : VarOutArg {
    using VarOutArg::VarOutArg;
    void prepare(ExportCall&);
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// A random of 8 bytes, copied on success; of another length 3 / 00 01 (quiet: without an exit
// line and separator, unless withExitLine).
struct RandomOutArg : ArgBase {
    unsigned char* field;
    bool withExitLine;
    C_Bytelist value;
    RandomOutArg(unsigned char* f, bool exitLine) : field(f), withExitLine(exitLine) {}
    bool valid() const { return field != nullptr; }
    std::tuple<C_Bytelist&> session() { return {value}; }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// A token of exactly the length of the data given, copied on success.
struct TokenOutArg : ArgBase {
    unsigned char* field;
    int expected;
    C_Bytelist value;
    TokenOutArg(unsigned char* f, int length) : field(f), expected(length) {}
    bool valid() const { return expected <= 0 || field != nullptr; }
    std::tuple<C_Bytelist&> session() { return {value}; }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// An 8-byte random that the operation starts from and replaces.
struct RandomInOutArg : ArgBase {
    unsigned char* field;
    C_Bytelist value;
    explicit RandomInOutArg(unsigned char* f) : field(f) {}
    bool valid() const { return field != nullptr; }
    std::tuple<C_Bytelist&> session() {
        value.assign(field, 8);
        return {value};
    }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// The 8 bytes of the display message out: the message, then blanks from its first zero byte.
struct DisplayOutArg : ArgBase {
    unsigned char* field;
    C_Bytelist value;
    explicit DisplayOutArg(unsigned char* f) : field(f) {}
    bool valid() const { return field != nullptr; }
    std::tuple<C_Bytelist&> session() { return {value}; }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};
// One byte, an unsigned 32-bit value or an in/out state the session operation writes itself.
template <typename T>
struct PointerArg : ArgBase {
    T* pointer;
    explicit PointerArg(T* p) : pointer(p) {}
    bool valid() const { return pointer != nullptr; }
    std::tuple<T*&> session() { return {pointer}; }
};
using ByteOutArg = PointerArg<std::uint8_t>;
using U32OutArg = PointerArg<std::uint32_t>;
struct U32InOutArg : ArgBase {
    std::uint32_t* pointer;
    explicit U32InOutArg(std::uint32_t* p) : pointer(p) {}
    bool valid() const { return pointer != nullptr; }
    std::tuple<std::uint32_t&> session() { return {*pointer}; }
};
// The responses of a command list, one BnkSealResponse each; one over 256 bytes stops the
// copy with 3 / 00 01 (its length field set, the earlier ones kept).
struct ResponsesArg : ArgBase {
    BnkSealResponse* responses;
    std::vector<C_Bytelist> value;
    explicit ResponsesArg(BnkSealResponse* r) : responses(r) {}
    bool valid() const { return responses != nullptr; }
    std::tuple<std::vector<C_Bytelist>&> session() { return {value}; }
    Early after(ExportCall& call, const C_BnkSealResult& result);
};

// ---- Padding search of the client-server authentication ---------------------------------------

// The padding the card must support, the fixed 05 or the caller's; not supported: 3 / 00 03
// in the success form, no command.
struct PaddingArg : ArgBase {
    int padding;
    bool fixed;
    PaddingArg(int p, bool isFixed) : padding(p), fixed(isFixed) {}
    Early before(ExportCall& call, C_BnkSeal* session);
    std::tuple<int&> session() { return {padding}; }
};
// The fixed padding 05: the operation does not take it.
struct FixedPaddingArg : PaddingArg {
    FixedPaddingArg() : PaddingArg(5, true) {}
    std::tuple<> session() { return {}; }
};
// The authentication's signature: a buffer that holds the authentication key's modulus, checked
// before the call (too small: 3 / 00 01 and the modulus length), then the variable-length rule.
struct AutSignatureArg : VarOutArg {
    using VarOutArg::VarOutArg;
    Early before(ExportCall& call, C_BnkSeal* session);
};

// ---- The run of a row ------------------------------------------------------------------------

constexpr Lookup lookupOf(Lookup l) { return l; }

template <typename... A>
int handleOf(const A&... a) {
    int h = 0;
    (
        [&](const auto& arg) {
            using T = std::decay_t<decltype(arg)>;
            if constexpr (std::is_same_v<T, HandleArg> || std::is_same_v<T, CtHandleArg>) {
                h = arg.handle;
            }
        }(a),
        ...);
    return h;
}

// A row's trace of a family not built yet and its refusal.
int refuseNotBuilt(ExportCall& call);

template <typename Op, typename... A>
int runExport(const ExportRule& rule, Op op, std::uint32_t* lengthScec, unsigned char* scec,
              A... args) noexcept {
    const int handle = handleOf(args...);
    return exportCall(
        rule, handle, lengthScec, scec,
        [&](ExportCall& call, C_BnkSeal* session) -> int {
            if (!(args.valid() && ...)) return call.refuseInput();
            if constexpr (std::is_same_v<Op, NotBuilt>) {
                return refuseNotBuilt(call);
            } else {
                Early early;
                ((early ? void() : void(early = args.before(call, session))), ...);
                if (early) return *early;
                auto values = std::tuple_cat(args.session()...);
                const C_BnkSealResult result = std::apply(
                    [&](auto&... v) {
                        if constexpr (std::is_member_function_pointer_v<Op>) {
                            return (session->*op)(v...);
                        } else {
                            return op(v...);
                        }
                    },
                    values);
                ((early ? void() : void(early = args.after(call, result))), ...);
                if (early) return *early;
                return call.finish(result);
            }
        },
        [&](ExportCall& call) { (args.prepare(call), ...); });
}

}  // namespace zv::bnkseal::api
