// Paths and environment: the one place that joins paths and reads the variables the system's
// settings come from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// Joins a folder and a name with exactly one '/'. A Windows-style '\' separator at the joint is
// taken as a separator too, so that names from stored settings ("\chipterm32.log") join cleanly.
std::string joinPath(std::string_view folder, std::string_view name);

// The value of an environment variable, or nothing when it is unset. Only for variables that
// pick no file (a language, a display).
std::optional<std::string> env(const char* name);

// The one reader of variables that name a file or folder the libraries load, write or clear
// (ZV_REGISTRY_DIR, USERPROFILE, HOME, XDG_*, BNK_SEAL_HOME, ...): like env(), but nothing in
// a privileged (set-user-id or set-group-id) process, which then uses the defaults. Else a
// caller would choose the hive, library or log file that the privileged process uses.
std::optional<std::string> secureEnv(const char* name);

// The user's profile folder: USERPROFILE when set, else HOME, else the password database's home
// of the effective user (always the latter in a privileged process).
std::string userProfileDir();

// The user's configuration folder: XDG_CONFIG_HOME, else <home>/.config.
std::string userConfigDir();

// The user's private runtime folder (mode 0700) for per-user locks, mutexes and shared memory:
// XDG_RUNTIME_DIR when it is usable, else a folder of our own under the temporary folder
// (TMPDIR, else /tmp).
std::string userRuntimeDir();

bool isAbsolutePath(std::string_view p);

// The user's data folder for files our libraries keep per user: XDG_DATA_HOME, else
// <home>/.local/share; the variables are ignored in a privileged process.
std::string userDataDir();

// Opens a file that the process writes for its user (a trace, a log) with open(2) flags: never
// through a symbolic link, never a device, FIFO or folder, and only a file this user owns. A
// missing file is made with mode when flags hold O_CREAT; O_TRUNC empties the file only once
// it has passed these checks. The descriptor (close-on-exec, blocking), or -1 with errno set.
int openOwnFile(const std::string& path, int flags, unsigned mode = 0600);

}  // namespace zv::platform
