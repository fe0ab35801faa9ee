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

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);

// Like env(), but nothing in a privileged (set-user-id) process: for variables that name a
// library to load or a file to write.
std::optional<std::string> secureEnv(const char* name);

// The user's profile folder: USERPROFILE when set, else HOME, else the password database's home.
std::string userProfileDir();

// The user's configuration folder: XDG_CONFIG_HOME, else <home>/.config.
std::string userConfigDir();

// The user's private runtime folder (mode 0700) for per-user locks, mutexes and shared memory:
// XDG_RUNTIME_DIR when it is usable, else a folder of our own under the temporary folder.
std::string userRuntimeDir();

bool isAbsolutePath(std::string_view p);

// Opens a file that the process writes for its user (a trace, a log) with open(2) flags: never
// through a symbolic link, never a device, FIFO or folder, and only a file this user owns. A
// missing file is made with mode when flags hold O_CREAT; O_TRUNC empties the file only once
// it has passed these checks. The descriptor (close-on-exec, blocking), or -1 with errno set.
int openOwnFile(const std::string& path, int flags, unsigned mode = 0600);

}  // namespace zv::platform
