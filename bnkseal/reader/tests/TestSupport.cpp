/*
 * Gives tests a private place to work: temporary folders, an environment that points into them,
 * and a forked child that can run a step with fewer rights. isolateEnvironment() fills g_root and
 * g_profile once per process, and removeRoot() clears the tree at exit; a child forked afterwards
 * inherits the folders, the variables and the record name. Under root, handToUnprivileged() makes
 * a folder usable for the step and belongs before runInChild().
 */
#include "reader/tests/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "reader/SmartcardReader.h"

namespace zv::bnkseal::testing {
namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeTree(const std::string& path) {
    // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
    // keeps the walk from following links out of the tree.
    if (!path.empty()) nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int chownEntry(const char* path, const struct stat*, int, struct FTW*) {
    return lchown(path, unprivilegedUid(), unprivilegedUid());
}

std::string makeTemp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bnkreader-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern itself, so pattern is the finished
    // path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string g_root;
std::string g_profile;

void removeRoot() { removeTree(g_root); }

bool writeAllFd(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

C_Bytelist hex(const std::string& text) {
    C_Bytelist out;
    // -1 means that no first digit is waiting. For "a4", high becomes 10 and the second digit
    // yields 10 << 4 | 4 = A4; a digit left over at the end is an error.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument(text);
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument(text);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    // Set after the stream is closed, so the mode is independent of the umask and may be
    // read-only.
    chmod(path.c_str(), mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

TempDir::TempDir() : m_path(makeTemp()) {}

TempDir::~TempDir() { removeTree(m_path); }

std::string TempDir::file(const std::string& name) const { return m_path + "/" + name; }

std::string TempDir::sub(const std::string& name) const {
    const std::string p = file(name);
    ::mkdir(p.c_str(), 0755);
    return p;
}

EnvGuard::~EnvGuard() {
    // Newest first: with A=0, then set to 1 and to 2, the saved values 0 and 1 are restored as 1,
    // then 0. The flag tells an unset variable from an empty one.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second.first) {
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

void EnvGuard::remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    m_saved.push_back({name, {v != nullptr, v ? v : ""}});
}

void EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
}

void isolateEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_root = makeTemp();
        std::atexit(removeRoot);
        g_profile = g_root + "/profile";
        const std::string runtime = g_root + "/runtime";
        ::mkdir(g_profile.c_str(), 0755);
        ::mkdir(runtime.c_str(), 0700);
        writeFile(g_profile + "/bnk_seal.conf",
                  "[SIGAPI]\nAPI_LOG_LEVEL=3\nAPI_LOG_FILE=trace.log\n"
                  "API_LOG_ENVIRONMENT_FOR_USER=USERPROFILE\n");
        setenv("HOME", g_profile.c_str(), 1);
        setenv("USERPROFILE", g_profile.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        unsetenv("BNK_SEAL_HOME");
        // Shared memory is per user, not per runtime folder: parallel test processes would
        // meet in one init record.
        setInitRecordName(std::string(kInitRecordName) + "-test-" + std::to_string(getpid()));
    });
}

std::string isolatedProfile() {
    isolateEnvironment();
    return g_profile;
}

uid_t unprivilegedUid() {
    if (const passwd* pw = getpwnam("nobody")) return pw->pw_uid;
    return 65534;
}

void handToUnprivileged(const std::string& path) {
    // Giving files away takes root's rights, and without them the child keeps the same user
    // anyway.
    if (geteuid() != 0) return;
    nftw(path.c_str(), chownEntry, 16, FTW_PHYS);
}

std::string runInChild(const std::function<std::string()>& step, bool unprivileged) {
    int fds[2];
    if (pipe(fds) != 0) return "child failed: pipe";
    const pid_t pid = fork();
    if (pid < 0) return "child failed: fork";
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        int code = 0;
        try {
            if (unprivileged && geteuid() == 0) {
                const uid_t uid = unprivilegedUid();
                // The user id goes last, since without root's id the process could no longer
                // change its groups.
                if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
                    result = "child failed: cannot drop rights";
                    code = 1;
                }
            }
            // Only the returned text crosses back; what step changes in memory stays in the child.
            if (code == 0) result = step();
        } catch (const std::exception& e) {
            result = std::string("child failed: ") + e.what();
            code = 1;
        } catch (...) {
            result = "child failed: unknown exception";
            code = 1;
        }
        writeAllFd(fds[1], result);
        ::close(fds[1]);
        // _exit skips the atexit handlers; with exit, the child would run removeRoot and delete
        // folders the parent still uses.
        _exit(code);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reading until end of file needs the parent's write end closed above. It comes before waitpid
    // because a child with more text than the pipe holds blocks until someone reads.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that caught an exception exits normally with code 1, and its message is already in
    // out.
    if (!WIFEXITED(status)) return "child failed: died";
    return out;
}

}  // namespace zv::bnkseal::testing
