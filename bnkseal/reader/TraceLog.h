// The signature API's trace: one line per event, appended by open, write and close so that
// several processes can share a file and every line survives a crash. Lines carry local time,
// process and thread id, a class text and a text.
//
// The trace never holds a secret: PIN and password commands go through toApduTrace (or
// toSecretApduTrace for commands built by the caller), and data that begins with an activation
// ID through toHexTraceWithoutActivationId.
#pragma once

#include <cstddef>
#include <string>

#include "reader/Bytelist.h"

namespace zv::bnkseal {

class C_TraceLog {
  public:
    static constexpr int kLevelApi = 1;  // API calls in and out
    static constexpr int kLevelKT = 2;   // reader and card commands and responses

    C_TraceLog() = default;  // traces nothing
    // The file goes beside a shared configuration file the process may write (BNK_SEAL_HOME),
    // else into the folder of userVariable (the profile when that is empty or unset). A file
    // name that is not a plain name is replaced by the default one; an empty one traces nothing.
    C_TraceLog(const std::string& fileName, int mask, const std::string& userVariable);

    void log(const std::string& cls, const std::string& text, int bit) const;
    void logKT(const std::string& cls, const std::string& text) const;
    void logAPI(const std::string& cls, const std::string& text) const;
    // An empty line, first thing in every exported call.
    void writeSeparator() const;

    const std::string& path() const { return m_path; }
    int mask() const { return m_mask; }

  private:
    void append(const std::string& line) const;

    std::string m_path;
    int m_mask = 0;
};

// A copy of the process-wide trace, taken by the card operations for each line they write.
C_TraceLog getTraceLog();

// printf into at most 3071 characters, to the system's debug channel: for errors that happen
// before a trace exists.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into a buffer of bufferSize bytes: longer texts are cut, as the trace lines of the card
// operations are.
std::string formatTrace(std::size_t bufferSize, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

std::string concatStrings(const std::string& a, const std::string& b);

// The trace form of an APDU, with the data of VERIFY, CHANGE REFERENCE DATA and RESET RETRY
// COUNTER (whatever the class byte) shown as "** ".
std::string toApduTrace(const C_Bytelist& apdu);
// The header bytes only: for PIN and password commands that the caller built.
std::string toSecretApduTrace(const C_Bytelist& apdu);
// An answer whose data is secret (a deciphered plaintext): its status word and length only.
std::string toSecretAnswerTrace(const C_Bytelist& response);
// Trace form with the leading 4-byte activation ID shown as "** ".
std::string toHexTraceWithoutActivationId(const C_Bytelist& s);

}  // namespace zv::bnkseal
