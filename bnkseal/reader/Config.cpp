/*
 * Finds the configuration file, creates it with default text if there is none, and loads the log
 * and reader settings from it. The constructor starts evaluateConfigFile, which picks a path
 * through locateConfigFile and passes it to readKeys; that one fetches each key with getConfVar.
 * The shared folder in BNK_SEAL_HOME comes first, the user's profile second, and fixed defaults
 * apply when neither gives a file. Problems with the file go to the debug output and do not reach
 * the caller; running out of memory does.
 */
#include "reader/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <fstream>
#include <new>

#include "reader/TraceLog.h"
#include "zv/platform/path.h"

namespace zv::bnkseal {
namespace {

constexpr const char* kProfileVariable = "USERPROFILE";

// atoi without its undefined overflow: blanks, a sign, digits; 0 when no number starts the text.
int toLevel(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Wide enough for one step past the limit: v is at most INT_MAX before it is multiplied by
    // ten. "99999999999" ends as 2147483647, with a minus sign as -2147483647, and " 3x" gives 3.
    long long v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT_MAX) {
            v = INT_MAX;
            break;
        }
    }
    return static_cast<int>(negative ? -v : v);
}

bool readableFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Asked of the open descriptor, so the answer concerns the very file that was opened. A
    // directory can be opened for reading too, and is turned down here.
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
        // interruption by a signal is no failure and is tried again.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// USERPROFILE is not read as a variable here but stands for the profile folder the platform
// reports. An empty result means no folder, and locateConfigFile answers it with kNoFolder.
std::string folderFromEnvironment(const std::string& variable) {
    if (variable == kProfileVariable) return zv::platform::userProfileDir();
    if (variable.empty()) return {};
    return zv::platform::secureEnv(variable.c_str()).value_or("");
}

// Both kinds of slash are refused, and ".." wherever it stands, so "bnksealapi.log" passes while
// "../x.log" and also "a..b" do not.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name.find_first_of("/\\") == std::string::npos &&
           name.find("..") == std::string::npos;
}

// Reads the file from the start on every call and returns the first match. The key must fill the
// line exactly up to the first '=', without blanks: "API_LOG_LEVEL=3" has it at 13, the length of
// the key, and gives "3". The value is the rest of the line, further '=' and blanks included, and
// may be empty. A key that is not found throws, which readKeys takes as the sign to use a default.
std::string getConfVar(const std::string& file, const std::string& section,
                       const std::string& key) {
    std::ifstream in(file);
    if (!in) throw gConfVarException("ERROR: Unable to open config. file!");
    bool matching = false;
    std::string line;
    while (std::getline(in, line)) {
        // A file written on Windows keeps its CR before our line feed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.size() >= 2 && line.back() == ']') {
            // Later sections do not end the match: keys after [SIGAPI] all count.
            if (line.compare(1, line.size() - 2, section) == 0) matching = true;
            continue;
        }
        if (!matching) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        if (line.compare(0, eq, key) == 0 && eq == key.size()) return line.substr(eq + 1);
    }
    throw gConfVarException("ERROR: (" + file + "):[" + section + "]:" + key +
                            " does not exist in config. file!");
}

C_Config::C_Config() { evaluateConfigFile(); }

// Appends to text. The KT lines begin with ';' and getConfVar skips them, so a new file leaves the
// reader settings at the defaults in readKeys.
void C_Config::defaultConfigText(std::string& text) {
    static constexpr const char* kLines[] = {
        "; BNK-SEAL-API configuration file",
        "",
        "",
        "",
        "; SIG-API configuration",
        "[SIGAPI]",
        ";",
        "; Logging",
        "; 0 - no Logging",
        "; 1 - API in- and output",
        "; 2 - KT commands and reponse (including transparent icc commands)",
        "; 3 - 1 and 2",
        "API_LOG_LEVEL=0",
        "API_LOG_FILE=bnksealapi.log",
        "API_LOG_ENVIRONMENT_FOR_USER=USERPROFILE",
        ";",
        "; KT parameters",
        "; KT_NAME=VEDA Advanced",
        "; KT_TYPE=USB",
        "; KT_CSAPWD=NONSTD",
        "; KT_TRANSPARENT_MODE=TRUE",
    };
    for (std::size_t i = 0; i < std::size(kLines); ++i) {
        if (i > 0) text += '\n';
        text += kLines[i];
    }
}

bool C_Config::isWritable(const std::string& path) {
    // Tries the real opening instead of reading permission bits. O_APPEND without O_TRUNC leaves
    // the contents as they are.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Leaves path empty unless the result is kFound or kCreated, so callers have to look at the result
// before they use it.
int C_Config::locateConfigFile(const std::string& variable, std::string& path) {
    path.clear();
    const std::string folder = folderFromEnvironment(variable);
    if (folder.empty()) return kNoFolder;
    const std::string candidate = zv::platform::joinPath(folder, kFileName);
    if (readableFile(candidate)) {
        path = candidate;
        return kFound;
    }
    // Create, never truncate: a file we cannot read is someone's settings, not ours to replace.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST && readableFile(candidate)) {  // another process was quicker
            path = candidate;
            return kFound;
        }
        return kUnavailable;
    }
    std::string text;
    defaultConfigText(text);
    const bool written = writeAll(fd, text);
    // The close comes first in the condition so that it happens even after a failed write, and its
    // own error counts, since some write errors show up there. A half-written file is removed;
    // otherwise the next start would find it and take it for the user's settings.
    if (::close(fd) != 0 || !written) {
        ::unlink(candidate.c_str());
        return kUnavailable;
    }
    path = candidate;
    return kCreated;
}

// For the case that no file can be found or created. The values agree with the fallbacks in
// readKeys, and a change in one place needs the other. The log level and log file are not touched.
void C_Config::setDefaults() {
    m_readerName.clear();
    m_csaPwdMode = "STD";
    m_readerType = "USB";
    m_transparentMode = "TRUE";
    m_userEnvironment = kProfileVariable;
}

void C_Config::evaluateConfigFile() {
    try {
        std::string path;
        bool userEnvironmentRead = false;
        const int r = locateConfigFile("BNK_SEAL_HOME", path);
        // A missing variable and an unusable folder are treated alike: both lead on to the
        // profile.
        if (r == kUnavailable || r == kNoFolder) {
            const int r2 = locateConfigFile(kProfileVariable, path);
            if (r2 == kUnavailable || r2 == kNoFolder) {
                setDefaults();
                return;
            }
        } else if (!isWritable(path)) {
            // The shared file is read-only for us: use the user's own copy.
            try {
                m_userEnvironment = getConfVar(path, kSection, "API_LOG_ENVIRONMENT_FOR_USER");
            } catch (const gConfVarException&) {
                m_userEnvironment = kProfileVariable;
            }
            // Keeps readKeys from reading this key again. A copy just created for the user names
            // USERPROFILE and would override the variable the shared file chose.
            userEnvironmentRead = true;
            std::string own;
            const int r3 = locateConfigFile(m_userEnvironment, own);
            if (r3 == kFound || r3 == kCreated) {
                path = own;
            } else if (m_userEnvironment != kProfileVariable) {
                m_userEnvironment = kProfileVariable;
                const int r4 = locateConfigFile(kProfileVariable, own);
                if (r4 == kFound || r4 == kCreated) path = own;
            }
        }
        readKeys(path, userEnvironmentRead);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        debugPrintf("%s\n", e.what());
    } catch (...) {
        debugPrintf(
            "<-- C_Config::evaluateConfigFile() **Error NO exception was thrown - very bad\n");
    }
}

void C_Config::readKeys(const std::string& path, bool userEnvironmentRead) {
    // Every key that is missing takes its own default; a missing one never hides the others.
    auto read = [&](const char* key, auto&& apply, auto&& fallback, bool report = false) {
        // Exactly one of the two callbacks sets the member, unless another exception passes
        // through. Absence is reported for the log keys; the others may be left out without a
        // word.
        try {
            apply(getConfVar(path, kSection, key));
        } catch (const gConfVarException& e) {
            if (report) debugPrintf("%s\n", e.what());
            fallback();
        }
    };
    read(
        "API_LOG_LEVEL", [&](const std::string& v) { m_logLevel = toLevel(v); },
        [&] { m_logLevel = 0; }, true);
    read(
        "API_LOG_FILE",
        [&](const std::string& v) {
            // An empty value is taken over as it is and equals a missing key. A value with a path
            // in it falls back to the default name, so the setting chooses a name and not a
            // folder.
            if (v.empty() || isPlainFileName(v)) {
                m_logFile = v;
            } else {
                debugPrintf("API_LOG_FILE must be a file name, not a path: using %s\n",
                            kDefaultLogFile);
                m_logFile = kDefaultLogFile;
            }
        },
        [&] { m_logFile.clear(); }, true);
    if (!userEnvironmentRead) {
        read(
            "API_LOG_ENVIRONMENT_FOR_USER", [&](const std::string& v) { m_userEnvironment = v; },
            [&] { m_userEnvironment = kProfileVariable; });
    }
    read(
        "KT_NAME", [&](const std::string& v) { m_readerName = v; }, [&] { m_readerName.clear(); });
    read(
        "KT_CSAPWD", [&](const std::string& v) { m_csaPwdMode = v; },
        [&] { m_csaPwdMode = "STD"; });
    read(
        "KT_TYPE", [&](const std::string& v) { m_readerType = v; }, [&] { m_readerType = "USB"; });
    read(
        "KT_TRANSPARENT_MODE", [&](const std::string& v) { m_transparentMode = v; },
        [&] { m_transparentMode = "TRUE"; });
}

}  // namespace zv::bnkseal
