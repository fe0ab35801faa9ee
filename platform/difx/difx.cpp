/*
 * Keeps driver packages in a store folder: it copies them in, finds them again and removes them.
 * The entry points that take an INF path first have readPackage() turn it into a Package, the
 * INF's text and the plain names of its files, and go no further if that fails. Whether a package
 * is stored is decided by inStore(), which compares the INF text and not the other files.
 * Pre-installing therefore writes the INF last, and uninstalling removes it first. Progress and
 * some of the errors go to one callback shared by the whole process.
 */
#include "zv/platform/difx.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "zv/driverstore/inf.h"
#include "zv/driverstore/store.h"
#include "zv/platform/path.h"
#include "zv/platform/winerror.h"

namespace zv::platform {
namespace {

// Guards the callback and its context as a pair, so that a message never reaches one callback with
// the context of another.
std::mutex g_mutex;
DifxLogCallback g_callback = nullptr;
void* g_context = nullptr;

// The pair is copied under the lock and called after its release, so a callback may itself call
// SetDifxLogCallbackA without blocking on the mutex. A message already under way can still reach
// the old callback just after a change, so its context has to live that long.
void log(int event, std::uint32_t error, const std::string& text) {
    DifxLogCallback callback;
    void* context;
    {
        std::lock_guard guard(g_mutex);
        callback = g_callback;
        context = g_context;
    }
    if (callback) callback(event, error, text.c_str(), context);
}

// "/p/a.inf" gives "/p", "/a.inf" gives "/", and "a.inf" gives ".", so the result can always be
// joined with a file name.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}
std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Backslash and colon are refused along with the slash because INF files are written with Windows
// paths: "C:\x.sys" would be an ordinary file name here.
bool plainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

// Gives nothing when the file cannot be opened, when its last path part is a symbolic link, when
// it is not a regular file, or when it is larger than 16 times the INF limit, 64 MiB. The checks
// use the open descriptor, so they concern the very file that is read.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= driverstore::kMaxInfSize * 16) {
        char buffer[8192];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        if (n < 0) text.clear();
    } else {
        close(fd);
        return std::nullopt;
    }
    close(fd);
    return text;
}

// Written to a temporary file beside it and moved over it: a reader of the store sees the old
// file or the new one, never a part.
std::uint32_t writeFile(const std::string& path, const std::string& bytes) {
    // In the same folder, hence on the same file system, which rename needs to replace the target
    // in one step.
    const std::string temp = path + ".difx-tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return winErrorFromErrno(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked for; the loop goes on from where it stopped.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may change errno.
            const int e = errno;
            close(fd);
            unlink(temp.c_str());
            return winErrorFromErrno(e);
        }
        done += n;
    }
    // The order matters: the rename is reached only after the bytes are synced and the descriptor
    // is closed, so the final name never points at contents still waiting to be written.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        unlink(temp.c_str());
        return winErrorFromErrno(e);
    }
    return ERROR_SUCCESS;
}

struct Package {
    std::string infPath;  // absolute
    std::string infName;
    std::string infText;
    std::vector<std::string> files;  // plain names, in the INF's folder
};

// Fills the package from the INF alone; whether the named files exist is not checked here. After
// an error the package may be partly filled, and callers must not use it.
std::uint32_t readPackage(const char* infPath, Package* package) {
    if (!infPath || !*infPath) return ERROR_INVALID_PARAMETER;
    package->infPath = infPath;
    package->infName = nameOf(package->infPath);
    const auto text = readFile(package->infPath);
    if (!text) return ERROR_FILE_NOT_FOUND;
    package->infText = *text;
    std::uint32_t error = 0;
    const auto inf = driverstore::InfFile::parse(*text, nullptr, &error);
    // The fallback keeps a parse failure without a code from being returned as 0, which is
    // success.
    if (!inf) return error ? error : ERROR_INVALID_PARAMETER;
    std::set<std::string> seen;
    for (const auto& section : inf->sections()) {
        const std::string lower = [&] {
            std::string s = section.name;
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        }();
        // Takes the plain section and those with a suffix after a dot, such as
        // [SourceDisksFiles.amd64], for whatever architecture; [SourceDisksFilesX] is passed over.
        if (lower != "sourcedisksfiles" && lower.rfind("sourcedisksfiles.", 0) != 0) continue;
        for (const auto& line : section.lines) {
            // In "zorccid.sys=1" the name is the key; a line without '=' has it as its first
            // field. A line with neither gives an empty name, which fails the check below.
            const std::string name = line.key              ? *line.key
                                     : line.fields.empty() ? std::string()
                                                           : line.fields.front();
            if (!plainFileName(name)) {
                log(DIFXAPI_ERROR, ERROR_INVALID_PARAMETER, "file name with a folder: " + name);
                return ERROR_INVALID_PARAMETER;
            }
            // A file named in several sections is listed once. Names compare with regard to case,
            // so A.sys and a.sys are two files.
            if (seen.insert(name).second) package->files.push_back(name);
        }
    }
    return ERROR_SUCCESS;
}

std::string storeFolder() { return driverstore::defaultStore(); }

// The same name is not enough: an INF with other text is another package. storePath may be null
// and is set only on success.
bool inStore(const Package& package, std::string* storePath) {
    const std::string path = joinPath(storeFolder(), package.infName);
    const auto text = readFile(path);
    if (!text || *text != package.infText) return false;
    if (storePath) *storePath = path;
    return true;
}

}  // namespace

void SetDifxLogCallbackA(DifxLogCallback callback, void* context) {
    std::lock_guard guard(g_mutex);
    g_callback = callback;
    g_context = context;
}

std::uint32_t DriverPackagePreinstallA(const char* infPath, std::uint32_t) {
    Package package;
    if (const std::uint32_t e = readPackage(infPath, &package)) return e;
    const std::string store = storeFolder();
    // Makes the last folder of the path only, so its parent must exist; a store already there is
    // no error.
    if (mkdir(store.c_str(), 0755) != 0 && errno != EEXIST) return winErrorFromErrno(errno);
    // The files first, the INF last: the package counts as stored only once all of it is.
    const std::string source = folderOf(package.infPath);
    for (const std::string& file : package.files) {
        const auto bytes = readFile(joinPath(source, file));
        if (!bytes) {
            log(DIFXAPI_ERROR, ERROR_FILE_NOT_FOUND, "missing package file " + file);
            return ERROR_FILE_NOT_FOUND;
        }
        if (const std::uint32_t e = writeFile(joinPath(store, file), *bytes)) return e;
        log(DIFXAPI_INFO, 0, "copied " + file);
    }
    if (const std::uint32_t e = writeFile(joinPath(store, package.infName), package.infText))
        return e;
    log(DIFXAPI_SUCCESS, 0, "pre-installed " + package.infName);
    return ERROR_SUCCESS;
}

std::uint32_t DriverPackageInstallA(const char* infPath, std::uint32_t flags, const void*,
                                    int* needReboot) {
    // Nothing here asks for a restart, and the caller may pass null when it does not care.
    if (needReboot) *needReboot = 0;
    return DriverPackagePreinstallA(infPath, flags);
}

std::uint32_t DriverPackageUninstallA(const char* infPath, std::uint32_t, const void*,
                                      int* needReboot) {
    if (needReboot) *needReboot = 0;
    Package package;
    // The caller's own INF must still be readable, for it tells which files belong to the package.
    if (const std::uint32_t e = readPackage(infPath, &package)) return e;
    std::string stored;
    if (!inStore(package, &stored)) return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;
    // Before the scan below, or the package's own INF would be found there and mark its files as
    // used.
    if (unlink(stored.c_str()) != 0) return winErrorFromErrno(errno);
    // Files that another package of the store names stay.
    std::set<std::string> used;
    const std::string store = storeFolder();
    if (DIR* d = opendir(store.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // At least one character must stand before the ending, in any case of letters: "a.INF"
            // counts, ".inf" does not.
            if (name.size() < 5 || strcasecmp(name.c_str() + name.size() - 4, ".inf") != 0)
                continue;
            Package other;
            if (readPackage(joinPath(store, name).c_str(), &other) == ERROR_SUCCESS)
                used.insert(other.files.begin(), other.files.end());
        }
        closedir(d);
    }
    for (const std::string& file : package.files) {
        // The result is ignored, so a file already gone does not fail the uninstall.
        if (!used.count(file)) unlink(joinPath(store, file).c_str());
    }
    log(DIFXAPI_SUCCESS, 0, "uninstalled " + package.infName);
    return ERROR_SUCCESS;
}

// Meant to be called twice: first with a null storePath to learn the size, then with a buffer of
// it. A stored path of 20 characters needs 21 bytes.
std::uint32_t DriverPackageGetPathA(const char* infPath, char* storePath, std::uint32_t* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    Package package;
    if (const std::uint32_t e = readPackage(infPath, &package)) return e;
    std::string stored;
    if (!inStore(package, &stored)) return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;
    const auto needed = static_cast<std::uint32_t>(stored.size() + 1);
    if (!storePath || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(storePath, stored.c_str(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

}  // namespace zv::platform
