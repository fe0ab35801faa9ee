// Results and exceptions of the signature API. Card operations answer with a KtResultString,
// [L, 2 bytes big-endian][data][E, 1 byte][error bytes]; the reader layer throws
// C_ReaderException; the session layer parses with C_KtResult and answers C_BnkSealResult.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "reader/Bytelist.h"

namespace zv::bnkseal {

using KtResultString = C_Bytelist;

constexpr int KZKA_R_SIGAPI_OK = 0;

// Error code (scec) 00 01 class detail SW1 SW2: class 00 a failed exchange in step detail,
// 01 a card status other than 90 00 in step detail, 02 a check or user decision of the
// library, 05 no card.
C_Bytelist makeErrorCode(std::uint8_t cls, std::uint8_t detail, std::uint8_t sw1 = 0,
                         std::uint8_t sw2 = 0);

// 00 00 00, or [length][data][00]. Data beyond 65535 bytes cannot be carried and throws
// std::length_error.
KtResultString ktSuccess(const C_Bytelist& data = {});
// [00 00][length][error]. An error beyond 255 bytes throws std::length_error.
KtResultString ktFailure(const C_Bytelist& error);

class C_BnkSealResult {
  public:
    C_BnkSealResult() = default;
    C_BnkSealResult(int code, C_Bytelist scec);
    C_BnkSealResult(int code, const std::uint8_t* error, std::size_t length);
    C_BnkSealResult(const C_BnkSealResult&) = default;
    C_BnkSealResult& operator=(const C_BnkSealResult&) = default;
    virtual ~C_BnkSealResult() = default;

    int getRC() const { return code; }

    int code = KZKA_R_SIGAPI_OK;  // 0 ok, 1 malformed reader result, 2 no card,
                                  // 4 reader or card error, 6 application not active
    C_Bytelist scec;              // empty or an error code
};

class C_BnkSealException : public std::exception, public C_BnkSealResult {
  public:
    explicit C_BnkSealException(const C_BnkSealResult& result);
    C_BnkSealException(int code, C_Bytelist scec);
    C_BnkSealException(const C_BnkSealException&) = default;
    ~C_BnkSealException() override = default;
};

class C_ReaderException : public std::exception {
  public:
    C_ReaderException() = default;
    C_ReaderException(int category, C_Bytelist scec, C_Bytelist sw);
    C_ReaderException(int category, const std::uint8_t* scec, std::size_t length, C_Bytelist sw);
    C_ReaderException(const C_ReaderException&) = default;
    C_ReaderException& operator=(const C_ReaderException&) = default;
    ~C_ReaderException() override = default;

    const C_Bytelist& getICCErrcode() const { return sw; }

    int category = 0;  // 1 reader or card failure, 3 card pulled during keypad entry
    C_Bytelist sw;     // the failed command's status word; 90 00 for host or reader failures
    C_Bytelist scec;   // error code
    std::string text;  // message for the user, empty unless the thrower sets it
    // The data bytes of the refused answer, before its status word: a warning such as 62 82
    // (end of file) still carries data the caller may want.
    C_Bytelist responseData;
};

// The reader cannot be opened (held elsewhere, or the mark could not be made).
class C_OpenReaderException : public C_ReaderException {
  public:
    C_OpenReaderException() = default;
    C_OpenReaderException(const C_OpenReaderException&) = default;
};

// No reader matches.
class C_NoReaderException : public C_ReaderException {
  public:
    C_NoReaderException() = default;
    C_NoReaderException(const C_NoReaderException&) = default;
};

class C_KtResult {
  public:
    // Throws C_BnkSealException (code 1, scec 03) for a string whose lengths don't add up, and
    // std::out_of_range when the error-length byte is missing.
    explicit C_KtResult(const KtResultString& s);

    bool haserror() const { return !error.empty(); }
    // Only meaningful when haserror(): maps the error to the session result.
    void toResult(C_BnkSealResult& out) const;

    C_Bytelist data;
    C_Bytelist error;
};

}  // namespace zv::bnkseal
