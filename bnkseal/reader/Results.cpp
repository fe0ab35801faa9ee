/*
 * Packs the outcome of a card operation into one byte string and takes it apart again. ktSuccess
 * and ktFailure write the string and refuse content too long for its length field; C_KtResult
 * splits it, and toResult turns the error bytes into a session code. The result and exception
 * constructors just store what they get, taking a null pointer or a zero length as an empty error.
 */
#include "reader/Results.h"

#include <stdexcept>
#include <utility>

namespace zv::bnkseal {

C_Bytelist makeErrorCode(std::uint8_t cls, std::uint8_t detail, std::uint8_t sw1,
                         std::uint8_t sw2) {
    return bytes({0x00, 0x01, cls, detail, sw1, sw2});
}

KtResultString ktSuccess(const C_Bytelist& data) {
    if (data.size() > 0xFFFF) throw std::length_error("KtResultString: data too long");
    KtResultString out;
    out.reserve(3 + data.size());
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()), 2);
    out += data;
    out += std::uint8_t{0x00};
    return out;
}

KtResultString ktFailure(const C_Bytelist& error) {
    if (error.size() > 0xFF) throw std::length_error("KtResultString: error code too long");
    KtResultString out = bytes({0x00, 0x00, static_cast<std::uint8_t>(error.size())});
    out += error;
    return out;
}

C_BnkSealResult::C_BnkSealResult(int code_, C_Bytelist scec_)
    : code(code_), scec(std::move(scec_)) {}

C_BnkSealResult::C_BnkSealResult(int code_, const std::uint8_t* error, std::size_t length)
    : code(code_), scec(error && length ? C_Bytelist(error, length) : C_Bytelist{}) {}

C_BnkSealException::C_BnkSealException(const C_BnkSealResult& result) : C_BnkSealResult(result) {}

C_BnkSealException::C_BnkSealException(int code_, C_Bytelist scec_)
    : C_BnkSealResult(code_, std::move(scec_)) {}

C_ReaderException::C_ReaderException(int category_, C_Bytelist scec_, C_Bytelist sw_)
    : category(category_), sw(std::move(sw_)), scec(std::move(scec_)) {}

C_ReaderException::C_ReaderException(int category_, const std::uint8_t* scec_, std::size_t length,
                                     C_Bytelist sw_)
    : category(category_),
      sw(std::move(sw_)),
      scec(scec_ && length ? C_Bytelist(scec_, length) : C_Bytelist{}) {}

namespace {

[[noreturn]] void malformed() { throw C_BnkSealException(1, bytes({0x03})); }

}  // namespace

// For 00 02 AA BB 00 the data length is 2, data becomes AA BB, and the error length is read at
// index 4; being 0, it leaves error empty.
C_KtResult::C_KtResult(const KtResultString& s) {
    if (s.size() < 3) malformed();
    const std::size_t dataLength = (std::size_t{s[0]} << 8) | s[1];
    if (s.size() - 2 < dataLength) malformed();
    data = s.substr(2, dataLength);
    const std::size_t errorAt = 2 + dataLength;
    // Reached by 00 01 AA: the data fits, but the string ends where the error length should be.
    if (errorAt >= s.size()) throw std::out_of_range("KtResultString: no error length byte");
    const std::size_t errorLength = s[errorAt];
    if (errorLength > 0) {
        // Takes everything up to the end, so missing and surplus error bytes both show as a length
        // mismatch.
        error = s.substr(errorAt + 1);
        if (error.size() != errorLength) {
            error.clear();
            malformed();
        }
    }
}

void C_KtResult::toResult(C_BnkSealResult& out) const {
    struct Row {
        std::uint8_t error[6];
        int code;
    };
    // Rows match on all six bytes. 00 01 02 02 00 00 therefore finds none and becomes code 4 with
    // its bytes kept in scec, as would an empty error.
    static constexpr Row kRows[] = {
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {{0x00, 0x01, 0x02, 0x00, 0x00, 0x01}, 6},
        {{0x00, 0x01, 0x05, 0x00, 0x00, 0x00}, 2},
    };
    for (const Row& row : kRows) {
        if (error == C_Bytelist(row.error, 6)) {
            out.code = row.code;
            out.scec.clear();
            return;
        }
    }
    out.code = 4;
    out.scec = error;
}

}  // namespace zv::bnkseal
