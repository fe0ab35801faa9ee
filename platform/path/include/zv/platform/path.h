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

// The user's data folder for files our libraries keep per user: XDG_DATA_HOME, else
// <home>/.local/share; the variables are ignored in a privileged process.
std::string userDataDir();

}  // namespace zv::platform
