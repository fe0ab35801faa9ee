/*
 * Builds paths and picks the per-user folders from environment variables, with the password
 * database or a temporary folder behind them. Variables that choose a folder are read through
 * secureEnv(), and the folder functions try their sources in a fixed order until one is usable.
 * Only the runtime folder is also checked on disk and created when needed. openOwnFile() likewise
 * judges a file by what was really opened.
 */
#include "zv/platform/path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zv::platform {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// lstat does not follow links, so a symbolic link to a private folder is refused as well.
bool privateFolder(const std::string& dir) {
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
    std::string out(folder);
    while (out.size() > 1 && isSeparator(out.back())) out.pop_back();
    // Leading separators are already gone from the name, so an empty folder gives a relative path:
    // "" and "/a" join to "a".
    if (out.empty()) return std::string(name);
    if (name.empty()) return out;
    if (out != "/") out += '/';
    out += name;
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> secureEnv(const char* name) {
    const char* v = secure_getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string userProfileDir() {
    // A variable set to nothing arrives as an empty string, not as nullopt, hence the second test.
    if (auto p = secureEnv("USERPROFILE"); p && !p->empty()) return *p;
    if (auto h = secureEnv("HOME"); h && !h->empty()) return *h;
    // getpwuid returns static storage that a later call may overwrite; the return copies the path
    // out of it.
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string userConfigDir() {
    if (auto x = secureEnv("XDG_CONFIG_HOME"); x && isAbsolutePath(*x)) return *x;
    if (auto h = secureEnv("HOME"); h && !h->empty()) return joinPath(*h, ".config");
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
        return joinPath(pw->pw_dir, ".config");
    }
    return "/tmp";
}

std::string userRuntimeDir() {
    if (auto x = secureEnv("XDG_RUNTIME_DIR"); x && isAbsolutePath(*x) && privateFolder(*x))
        return *x;
    const std::string tmp = secureEnv("TMPDIR").value_or("/tmp");
    const std::string dir = joinPath(tmp, "zorva-" + std::to_string(geteuid()));
    // The result is ignored because the folder usually exists already; the check that follows
    // decides whether it will do.
    mkdir(dir.c_str(), 0700);
    if (privateFolder(dir)) return dir;
    // Someone else owns the name: fall back to a folder only we can have made.
    std::string own = joinPath(tmp, "zorva-" + std::to_string(geteuid()) + "-XXXXXX");
    // mkdtemp writes the final name over the X characters in place, so own then holds the real
    // path.
    if (mkdtemp(own.data())) return own;
    return dir;
}

bool isAbsolutePath(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string userDataDir() {
    if (auto x = secureEnv("XDG_DATA_HOME"); x && isAbsolutePath(*x)) return *x;
    if (auto h = secureEnv("HOME"); h && isAbsolutePath(*h)) return joinPath(*h, ".local/share");
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
        return joinPath(pw->pw_dir, ".local/share");
    }
    return "/tmp";
}

int openOwnFile(const std::string& path, int flags, unsigned mode) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Non-blocking for the open only, so that a FIFO planted under the name cannot hang us.
    const int fd =
        ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        // One errno for each refusal, including a failed fstat.
        errno = EPERM;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    // Normal blocking mode returns before the caller sees the descriptor. Emptying needs a
    // descriptor open for writing, so O_TRUNC with O_RDONLY fails here.
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
        // close() may overwrite errno, so the cause is kept across it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace zv::platform
