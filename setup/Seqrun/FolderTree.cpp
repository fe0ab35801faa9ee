#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Seqrun.h"
#include "zv/platform/path.h"

namespace seqrun {
namespace {

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Empties the folder open as fd (which this call owns). Only "." and ".." are passed over:
// the order of a listing says nothing about which entry comes first.
bool deleteContents(int fd) {
    struct stat st {};
    // A folder that may not be written keeps its entries: lift that, as the read-only
    // attribute of a file is cleared before it is deleted.
    if (fstat(fd, &st) == 0 && !(st.st_mode & S_IWUSR)) fchmod(fd, st.st_mode | S_IWUSR);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        if (IsDotEntry(e->d_name)) continue;
        struct stat entry {};
        if (fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(entry.st_mode)) {
            const int child =
                openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !deleteContents(child) || unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) {
                ok = false;
                break;
            }
        } else if (unlinkat(fd, e->d_name, 0) != 0) {
            ok = false;
            break;
        }
        // Entries may move while the folder changes: list it from the start again.
        rewinddir(dir);
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool DeleteFolderTree(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!zv::platform::isAbsolutePath(path) || path == "/") return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (!deleteContents(fd)) return false;
    return rmdir(path.c_str()) == 0;
}

}  // namespace seqrun
