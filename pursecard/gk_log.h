// The transaction log: a text file of the terminal's transaction records (reply tags 62 and 63)
// between START and ENDE lines, which the user hands to the card-issuing bank on a complaint.
//
// Where it lives: the machine-wide value LogfileName of HKLM\SOFTWARE\ZORVA Systems\GK_API when
// it holds an absolute path shorter than 256 bytes; else beside the library, named like it with
// ".log" as extension. Where the process cannot write beside the library (an installed system)
// that file lives under the same name in the user's data folder (<XDG data>/zorva), as a
// current Windows redirects such writes into a per-user store; the machine-wide value only ever
// names the path beside the library. Files are made 0600, folders 0700; lines end CR LF and the
// header is Windows-1252.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gk_reply.h"

namespace gk {

inline constexpr const char* kLogKey = "SOFTWARE\\ZORVA Systems\\GK_API";
inline constexpr const char* kLogValue = "LogfileName";
inline constexpr size_t kLogPathRoom = 256;  // a path needs fewer bytes than this

struct LogPlace {
    std::string modulePath;   // the library's own file
    std::string userDataDir;  // the per-user folder for a log that cannot go beside the library
    // Whether the process may write the file at path (or create it there); empty: the file
    // system's answer.
    std::function<bool(const std::string& path)> canWrite;
};

// The library's file with ".log" for the extension after the last '.' of its name.
std::string DefaultLogPath(std::string_view modulePath);

// The path a LogfileName value names, or nothing when the value cannot be used (missing, not
// absolute, too long). The value's bytes end at the first zero byte or after at most
// kLogPathRoom bytes.
std::optional<std::string> ConfiguredLogPath(std::optional<std::string_view> value);

// The file the log is written to, with the registry: the configured path or the default; the
// default is stored as the value when the value is missing or reset is set (never the
// per-user path).
std::string ComputeLogLocation(const LogPlace& place, bool reset);

// Set-up at load: finds or creates the file (a new file gets the header). False, after a
// message box, when it can be neither created nor opened.
bool SetUpLog(const LogPlace& place);
// The file in use since the set-up (empty before).
std::string LogPath();

// The 11 header lines as they are stored.
std::string LogHeader();

// The lines one exchange adds, built before they are written in one append, so that the lines of
// two processes never interleave.
class LogRecord {
  public:
    // The START line: a read of the card data whose reply has data or a final record.
    void start();
    // The values of a tag as one line of hexadecimal bytes.
    void values(const uint8_t* value, size_t length);
    // The ENDE line.
    void end();
    // Appends the lines to the log file, creating it (without header) when it went; a file that
    // cannot be opened is skipped.
    void write() const;

    const std::string& text() const { return m_text; }

  private:
    std::string m_text;
};

// The lines of one exchange's reply (instruction byte, split reply over body, status word)
// before the output is filled; true when the reply ends the transaction.
bool RecordReply(LogRecord* record, uint8_t ins, const uint8_t* body, const Reply& reply,
                 uint8_t sw1, uint8_t sw2, bool withStart);

}  // namespace gk
