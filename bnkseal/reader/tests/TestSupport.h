// Helpers for the tests of the signature API: byte strings from hex, temporary folders,
// environment guards, and running a step in a forked child without root's rights.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "reader/Bytelist.h"

namespace zv::bnkseal::testing {

// "00 a4 04 0c" (blanks optional) to bytes; throws std::invalid_argument on anything else.
C_Bytelist hex(const std::string& text);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
bool fileExists(const std::string& path);
mode_t fileMode(const std::string& path);
// Names in a folder, without "." and "..".
std::vector<std::string> listFolder(const std::string& path);

// A fresh folder, removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const;
    // A subfolder, made when missing.
    std::string sub(const std::string& name) const;

  private:
    std::string m_path;
};

// Sets and unsets environment variables; restores them all at the end of the scope.
class EnvGuard {
  public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// Once per process: points HOME, USERPROFILE and XDG_RUNTIME_DIR at private temporary folders
// (removed at exit), unsets BNK_SEAL_HOME and gives the init record a name of the process's own,
// so that no test reads or writes the real user's files or another test's record. The profile
// gets a configuration that traces everything into "trace.log".
void isolateEnvironment();
std::string isolatedProfile();

// The user id a child runs as when the tests run as root: file permissions only bind others.
uid_t unprivilegedUid();
// Gives a folder tree to the unprivileged user, so that a child can use it.
void handToUnprivileged(const std::string& path);

// Runs step in a forked child, as the unprivileged user when the tests run as root, and returns
// the text it returns (or "child failed: ..." when it died or threw).
std::string runInChild(const std::function<std::string()>& step, bool unprivileged = true);

}  // namespace zv::bnkseal::testing
