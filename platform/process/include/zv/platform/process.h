// Starting programs, as the installation tools need it: always with an argument vector
// (posix_spawn, never a shell), so that no text a caller passes can change which program runs or
// what it is told beyond its own arguments; and the Windows command-line rules, for tools whose
// callers hand them one command line to start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

struct StartOptions {
    // The child's working folder; empty: the caller's.
    std::string workingDir;
    // A program name without '/' is looked up in PATH (as CreateProcess searches for one);
    // false: only a path names the program.
    bool searchPath = true;
    // The child runs at the lowest priority (nice 19), as an idle-priority process does.
    bool idlePriority = false;
    // runProcessOutput collects the child's standard error with its output.
    bool errorToOutput = false;
};

// Starts argv[0] with argv; *pid gets the child. ERROR_SUCCESS, ERROR_INVALID_PARAMETER for an
// empty vector or an empty program name, else the Windows code of the spawn error
// (ERROR_FILE_NOT_FOUND for a program that is not there, ERROR_ACCESS_DENIED, ...).
std::uint32_t startProcess(const std::vector<std::string>& argv, const StartOptions& options,
                           pid_t* pid);

// Waits without limit for a child started here; its exit code, or nothing when it ended on a
// signal or cannot be waited for.
std::optional<int> waitProcess(pid_t pid);

// startProcess and waitProcess together: the exit code, or nothing when the program could not be
// started (*error, optional, tells why) or did not exit normally.
std::optional<int> runProcess(const std::vector<std::string>& argv, const StartOptions& options,
                              std::uint32_t* error = nullptr);

// Like runProcess, with the child's standard output collected into *output (at most maxOutput
// bytes are kept; the rest is read and dropped, so the child never blocks on a full pipe).
std::optional<int> runProcessOutput(const std::vector<std::string>& argv,
                                    const StartOptions& options, std::string* output,
                                    std::uint32_t* error = nullptr,
                                    std::size_t maxOutput = 64 * 1024);

// ---- Windows command lines ------------------------------------------------------------------

// The arguments of a command line by the rules Windows programs split their command line by:
// the program name runs to the next blank, or inside quotes to the next quote; further arguments
// are separated by blanks and tabs, quotes group, 2n backslashes before a quote are n backslashes
// and the quote groups, 2n+1 are n backslashes and a literal quote, other backslashes are
// literal; "" inside quotes is a literal quote.
std::vector<std::string> splitCommandLine(std::string_view line);

// One argument quoted so that splitCommandLine gives it back unchanged.
std::string quoteArgument(std::string_view argument);

// The command line of these arguments (each quoted where needed), joined by blanks.
std::string joinCommandLine(const std::vector<std::string>& arguments);

}  // namespace zv::platform
