#include "zv/platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hive_text.h"
#include "zv/platform/path.h"

namespace zv::platform {
namespace {

enum class Hive { Machine, User };

constexpr std::uint32_t kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// We never write a bigger hive (saveHive refuses to); a bigger file is not ours.
constexpr off_t kMaxHiveFile = kRegMaxHiveText;

const char* rootName(Hive h) {
    return h == Hive::Machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

struct HiveFiles {
    std::string dir;
    std::string file;
    std::string lock;
    mode_t fileMode;  // for a new hive; a replaced hive keeps its mode
    mode_t dirMode;
};

HiveFiles hiveFiles(Hive h) {
    HiveFiles f;
    const bool machine = h == Hive::Machine;
    if (auto dir = secureEnv("ZV_REGISTRY_DIR"); dir && !dir->empty()) {
        f.dir = *dir;
    } else {
        f.dir =
            machine ? std::string("/var/lib/zorva/registry") : joinPath(userConfigDir(), "zorva");
    }
    f.file = joinPath(f.dir, machine ? "machine.reg" : "user.reg");
    f.lock = f.file + ".lock";
    // Everybody reads the machine's settings; a user's stay private.
    f.fileMode = machine ? 0644 : 0600;
    f.dirMode = machine ? 0755 : 0700;
    return f;
}

bool machineReadOnly() {
    const auto v = secureEnv("ZV_REGISTRY_HKLM_READONLY");
    return v && !v->empty() && *v != "0";
}

// Whether this process may change the hive: the folder (or the nearest folder that exists on
// the way to it) must be writable, since a change replaces the file.
bool hiveWritable(Hive h) {
    if (h == Hive::Machine && machineReadOnly()) return false;
    std::string dir = hiveFiles(h).dir;
    for (;;) {
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0) {
            return S_ISDIR(st.st_mode) &&
                   faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        }
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) return faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0;
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
}

bool makeDirs(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash), 0755)) {
        return false;
    }
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

std::uint32_t errnoResult(int e, std::uint32_t otherwise) {
    return (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED : otherwise;
}

// The hive's file lock, held for one call. Readers take it shared; a reader that cannot have
// it (no lock file and no right to make one) still reads safely, since writers only ever
// rename complete files into place.
class HiveLock {
  public:
    HiveLock() = default;
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    ~HiveLock() {
        if (m_fd >= 0) close(m_fd);  // closing drops the lock
    }

    void shared(const HiveFiles& f) {
        m_fd = open(f.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, f.fileMode);
        if (m_fd < 0) m_fd = open(f.lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) lock(LOCK_SH);
    }

    std::uint32_t exclusive(const HiveFiles& f) {
        if (!makeDirs(f.dir, f.dirMode)) return errnoResult(errno, ERROR_CANTWRITE);
        m_fd = open(f.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, f.fileMode);
        if (m_fd < 0) return errnoResult(errno, ERROR_CANTWRITE);
        return lock(LOCK_EX) ? ERROR_SUCCESS : ERROR_CANTWRITE;
    }

  private:
    bool lock(int how) {
        while (flock(m_fd, how) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    int m_fd = -1;
};

// What tells one state of a hive file from another. Our writers never change a hive in place
// (a new file is renamed over it), so the inode alone would do for them; size and times catch a
// file an administrator rewrote in place.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileId of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
               same(ctime, o.ctime);
    }

  private:
    static bool same(const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
};

// The parsed tree of each hive file, kept while the file stays the same, so that a read costs
// one stat instead of reading and parsing the text: every read still checks the file first and
// so sees another process's change at once. The cached file stays open: while it is, its inode
// number cannot be given to a newer file. Own writes drop the entry.
struct HiveCache {
    std::mutex mutex;
    std::string path;
    int fd = -1;
    FileId id;
    std::shared_ptr<const hive::Key> root;

    void dropLocked() {
        if (fd >= 0) close(fd);
        fd = -1;
        path.clear();
        root.reset();
    }
};
HiveCache g_cache[2];

HiveCache& cacheOf(Hive h) { return g_cache[h == Hive::Machine ? 0 : 1]; }

void dropCache(Hive h) {
    HiveCache& c = cacheOf(h);
    std::lock_guard guard(c.mutex);
    c.dropLocked();
}

// File times may come from the kernel's coarse clock. A file changed in the tick we read it may
// change again in that tick without its times showing it, so such a parse is not kept. The
// change time is the one to ask: anybody can set the modification time back.
bool settled(const timespec& ctime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return ctime.tv_sec < now.tv_sec || (ctime.tv_sec == now.tv_sec && ctime.tv_nsec < now.tv_nsec);
}

std::uint32_t readText(int fd, std::string& text) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERROR_CANTREAD;
        if (n == 0) return ERROR_SUCCESS;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxHiveFile)) return ERROR_BADDB;
    }
}

std::shared_ptr<const hive::Key> emptyHive(Hive h) {
    auto root = std::make_shared<hive::Key>();
    root->name = rootName(h);
    return root;
}

// The cached tree when the file is still the one it was parsed from, else null. Needs no lock:
// a file is only ever replaced whole, so what the stat names is one complete state.
std::shared_ptr<const hive::Key> cachedHive(const HiveFiles& f, Hive h) {
    struct stat st {};
    if (stat(f.file.c_str(), &st) != 0) return nullptr;
    HiveCache& c = cacheOf(h);
    std::lock_guard guard(c.mutex);
    if (c.root && c.path == f.file && c.id == FileId::of(st)) return c.root;
    return nullptr;
}

// The hive's tree as the file holds it now; called under the hive's file lock. A missing file
// is an empty hive.
std::uint32_t loadHive(const HiveFiles& f, Hive h, std::shared_ptr<const hive::Key>* out,
                       mode_t* mode) {
    struct stat st {};
    if (stat(f.file.c_str(), &st) != 0) {
        if (errno != ENOENT) return errnoResult(errno, ERROR_CANTREAD);
        dropCache(h);
        *out = emptyHive(h);
        return ERROR_SUCCESS;
    }
    if (!S_ISREG(st.st_mode)) return ERROR_CANTREAD;
    if (st.st_size > kMaxHiveFile) return ERROR_BADDB;
    if (mode) *mode = st.st_mode & 07777;

    HiveCache& c = cacheOf(h);
    std::lock_guard guard(c.mutex);
    if (c.root && c.path == f.file && c.id == FileId::of(st)) {
        *out = c.root;
        return ERROR_SUCCESS;
    }
    c.dropLocked();
    const int fd = open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return errnoResult(errno, ERROR_CANTREAD);
        *out = emptyHive(h);
        return ERROR_SUCCESS;
    }
    // What was read is this file's content, whatever the path names meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_CANTREAD;
    }
    std::string text;
    std::uint32_t rc = st.st_size > kMaxHiveFile ? ERROR_BADDB : readText(fd, text);
    auto root = std::make_shared<hive::Key>();
    root->name = rootName(h);
    if (rc == ERROR_SUCCESS && !hive::parse(text, rootName(h), *root)) rc = ERROR_BADDB;
    if (rc != ERROR_SUCCESS || !settled(st.st_ctim)) {
        close(fd);
    } else {
        c.path = f.file;
        c.fd = fd;
        c.id = FileId::of(st);
        c.root = root;
    }
    if (rc == ERROR_SUCCESS) *out = std::move(root);
    return rc;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Atomic replace: a complete, synced temporary file in the same folder is renamed over the
// hive, so a reader sees the old file or the new one, and a crash leaves one of them.
std::uint32_t saveHive(const HiveFiles& f, Hive h, const hive::Key& root, mode_t mode) {
    std::string text;
    // A hive the reader would refuse would lose every value in it: such a change is not made.
    if (!hive::serialize(root, rootName(h), kRegMaxHiveText, text)) return ERROR_CANTWRITE;
    std::string tmp = f.file + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errnoResult(errno, ERROR_CANTWRITE);
    const bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(tmp.c_str(), f.file.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERROR_CANTWRITE;
    }
    if (const int dfd = open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ERROR_SUCCESS;
}

// Runs f on the hive as the file holds it now.
template <class F>
std::uint32_t readHive(Hive h, F&& f) {
    const HiveFiles files = hiveFiles(h);
    std::shared_ptr<const hive::Key> root = cachedHive(files, h);
    if (!root) {
        HiveLock lock;
        lock.shared(files);
        if (const std::uint32_t rc = loadHive(files, h, &root, nullptr); rc != ERROR_SUCCESS)
            return rc;
    }
    return f(*root);
}

// Read-modify-write under the exclusive lock; f sets changed when the hive must be saved.
template <class F>
std::uint32_t writeHive(Hive h, F&& f) {
    if (!hiveWritable(h)) return ERROR_ACCESS_DENIED;
    const HiveFiles files = hiveFiles(h);
    HiveLock lock;
    if (const std::uint32_t rc = lock.exclusive(files); rc != ERROR_SUCCESS) return rc;
    std::shared_ptr<const hive::Key> current;
    mode_t mode = files.fileMode;
    if (const std::uint32_t rc = loadHive(files, h, &current, &mode); rc != ERROR_SUCCESS) {
        return rc;
    }
    hive::Key root = *current;
    bool changed = false;
    if (const std::uint32_t rc = f(root, changed); rc != ERROR_SUCCESS || !changed) return rc;
    dropCache(h);
    return saveHive(files, h, root, mode);
}

using Path = std::vector<std::string>;

struct Handle {
    Hive hive;
    Path path;
    std::uint32_t access;
};

std::mutex g_handlesMutex;
std::unordered_map<std::uintptr_t, Handle> g_handles;
std::uintptr_t g_nextHandle = 0x1000;

bool resolve(HKEY key, Handle& out) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        out = {key == HKEY_LOCAL_MACHINE ? Hive::Machine : Hive::User, {}, KEY_ALL_ACCESS};
        return true;
    }
    std::lock_guard guard(g_handlesMutex);
    const auto it = g_handles.find(static_cast<std::uintptr_t>(key));
    if (it == g_handles.end()) return false;
    out = it->second;
    return true;
}

HKEY newHandle(Handle h) {
    std::lock_guard guard(g_handlesMutex);
    const std::uintptr_t id = g_nextHandle++;
    g_handles.emplace(id, std::move(h));
    return HKEY{id};
}

// Splits "a\b\c" into its names. A trailing '\' is tolerated; empty names are not.
std::uint32_t splitPath(const char* subKey, Path& out) {
    out.clear();
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::string_view s(subKey);
    if (s.back() == '\\') s.remove_suffix(1);
    for (;;) {
        const std::size_t sep = s.find('\\');
        const std::string_view name = s.substr(0, sep);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        if (!hive::validKeyName(name)) return ERROR_INVALID_PARAMETER;
        out.emplace_back(name);
        if (sep == std::string_view::npos) return ERROR_SUCCESS;
        s.remove_prefix(sep + 1);
    }
}

const hive::Key* findPath(const hive::Key& root, const Path& path) {
    const hive::Key* k = &root;
    for (const std::string& name : path) {
        k = hive::findSubkey(*k, name);
        if (!k) return nullptr;
    }
    return k;
}

hive::Key* findPath(hive::Key& root, const Path& path) {
    return const_cast<hive::Key*>(findPath(static_cast<const hive::Key&>(root), path));
}

std::string_view nameOf(const char* name) { return name ? std::string_view(name) : ""; }

// Copies a name into a caller's buffer of *size bytes (NUL included).
std::uint32_t copyName(const std::string& name, char* buffer, std::uint32_t* size) {
    if (!buffer || !size) return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *size) {
        *size = static_cast<std::uint32_t>(name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *size = static_cast<std::uint32_t>(name.size());
    return ERROR_SUCCESS;
}

std::uint32_t copyData(const hive::Value& v, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) {
    if (type) *type = v.type;
    const auto needed = static_cast<std::uint32_t>(v.data.size());
    if (!data) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    if (!size) return ERROR_INVALID_PARAMETER;
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, v.data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

void merge(hive::Key& into, const hive::Key& from) {
    for (const hive::Value& v : from.values) {
        if (hive::Value* old = hive::findValue(into, v.name)) {
            old->type = v.type;
            old->data = v.data;
        } else {
            into.values.push_back(v);
        }
    }
    for (const hive::Key& sub : from.subkeys) merge(hive::addSubkey(into, sub.name), sub);
}

Path joined(const Path& a, const Path& b) {
    Path p = a;
    p.insert(p.end(), b.begin(), b.end());
    return p;
}

}  // namespace

std::uint32_t regOpenKey(HKEY parent, const char* subKey, std::uint32_t access, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = HKEY{};
    Handle p;
    if (!resolve(parent, p)) return ERROR_INVALID_HANDLE;
    Path sub;
    if (const std::uint32_t rc = splitPath(subKey, sub); rc != ERROR_SUCCESS) return rc;
    Handle h{p.hive, joined(p.path, sub), access};
    if (h.path.size() > kRegMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    const std::uint32_t rc = readHive(h.hive, [&](const hive::Key& root) {
        if (!findPath(root, p.path)) return ERROR_KEY_DELETED;
        if (!findPath(root, h.path)) return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if ((access & kWriteRights) && !hiveWritable(h.hive)) return ERROR_ACCESS_DENIED;
    *result = newHandle(std::move(h));
    return ERROR_SUCCESS;
}

std::uint32_t regCreateKey(HKEY parent, const char* subKey, std::uint32_t access, HKEY* result,
                           std::uint32_t* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = HKEY{};
    Handle p;
    if (!resolve(parent, p)) return ERROR_INVALID_HANDLE;
    Path sub;
    if (const std::uint32_t rc = splitPath(subKey, sub); rc != ERROR_SUCCESS) return rc;
    if (p.path.size() + sub.size() > kRegMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    if (!hiveWritable(p.hive) || !(p.access & KEY_CREATE_SUB_KEY)) {
        // Without the right to make keys, only an existing key can be had.
        const std::uint32_t rc = regOpenKey(parent, subKey, access, result);
        if (rc == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
        if (rc == ERROR_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return rc;
    }
    Handle h{p.hive, joined(p.path, sub), access};
    // A key that is there already is only opened, without the exclusive lock: settings are
    // opened this way on every use.
    const std::uint32_t existing = readHive(h.hive, [&](const hive::Key& root) {
        return findPath(root, h.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (existing == ERROR_SUCCESS) {
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        *result = newHandle(std::move(h));
        return ERROR_SUCCESS;
    }
    bool created = false;
    const std::uint32_t rc = writeHive(h.hive, [&](hive::Key& root, bool& changed) {
        hive::Key* k = findPath(root, p.path);
        if (!k) return ERROR_KEY_DELETED;
        for (const std::string& name : sub) {
            hive::Key* next = hive::findSubkey(*k, name);
            if (!next) {
                next = &hive::addSubkey(*k, name);
                created = changed = true;
            }
            k = next;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = newHandle(std::move(h));
    return ERROR_SUCCESS;
}

std::uint32_t regCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    std::lock_guard guard(g_handlesMutex);
    return g_handles.erase(static_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

std::uint32_t regQueryValue(HKEY key, const char* name, std::uint32_t* type, std::uint8_t* data,
                            std::uint32_t* size) {
    Handle h;
    if (!resolve(key, h)) return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    return readHive(h.hive, [&](const hive::Key& root) {
        const hive::Key* k = findPath(root, h.path);
        if (!k) return ERROR_KEY_DELETED;
        const hive::Value* v = hive::findValue(*k, nameOf(name));
        if (!v) return ERROR_FILE_NOT_FOUND;
        return copyData(*v, type, data, size);
    });
}

std::uint32_t regSetValue(HKEY key, const char* name, std::uint32_t type, const std::uint8_t* data,
                          std::uint32_t size) {
    Handle h;
    if (!resolve(key, h)) return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string_view n = nameOf(name);
    if (!hive::validValueName(n) || size > kRegMaxValueSize || (!data && size)) {
        return ERROR_INVALID_PARAMETER;
    }
    return writeHive(h.hive, [&](hive::Key& root, bool& changed) {
        hive::Key* k = findPath(root, h.path);
        if (!k) return ERROR_KEY_DELETED;
        hive::Value* v = hive::findValue(*k, n);
        if (!v) {
            k->values.push_back(hive::Value{std::string(n), 0, {}});
            v = &k->values.back();
        }
        v->type = type;
        v->data.assign(data, data + size);
        changed = true;
        return ERROR_SUCCESS;
    });
}

std::uint32_t regDeleteValue(HKEY key, const char* name) {
    Handle h;
    if (!resolve(key, h)) return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return writeHive(h.hive, [&](hive::Key& root, bool& changed) {
        hive::Key* k = findPath(root, h.path);
        if (!k) return ERROR_KEY_DELETED;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (hive::namesEqual(it->name, nameOf(name))) {
                k->values.erase(it);
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

namespace {

// Removes parent\sub; with leavesOnly, a key that has subkeys stays (ERROR_ACCESS_DENIED).
std::uint32_t deleteKey(HKEY parent, const char* subKey, bool leavesOnly) {
    Handle p;
    if (!resolve(parent, p)) return ERROR_INVALID_HANDLE;
    Path sub;
    if (const std::uint32_t rc = splitPath(subKey, sub); rc != ERROR_SUCCESS) return rc;
    if (sub.empty() && leavesOnly) return ERROR_INVALID_PARAMETER;
    if (sub.empty() && !(p.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return writeHive(p.hive, [&](hive::Key& root, bool& changed) {
        hive::Key* k = findPath(root, p.path);
        if (!k) return ERROR_KEY_DELETED;
        if (sub.empty()) {
            changed = !k->values.empty() || !k->subkeys.empty();
            k->values.clear();
            k->subkeys.clear();
            return ERROR_SUCCESS;
        }
        const Path above(sub.begin(), sub.end() - 1);
        hive::Key* owner = findPath(*k, above);
        hive::Key* target = owner ? hive::findSubkey(*owner, sub.back()) : nullptr;
        if (!target) return ERROR_FILE_NOT_FOUND;
        if (leavesOnly && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
        owner->subkeys.erase(owner->subkeys.begin() + (target - owner->subkeys.data()));
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

std::uint32_t regDeleteKey(HKEY parent, const char* subKey) {
    return deleteKey(parent, subKey, true);
}

std::uint32_t regDeleteTree(HKEY key, const char* subKey) { return deleteKey(key, subKey, false); }

std::uint32_t regEnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize) {
    Handle h;
    if (!resolve(key, h)) return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    return readHive(h.hive, [&](const hive::Key& root) {
        const hive::Key* k = findPath(root, h.path);
        if (!k) return ERROR_KEY_DELETED;
        if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        return copyName(k->subkeys[index].name, name, nameSize);
    });
}

std::uint32_t regEnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize,
                           std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize) {
    Handle h;
    if (!resolve(key, h)) return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    return readHive(h.hive, [&](const hive::Key& root) {
        const hive::Key* k = findPath(root, h.path);
        if (!k) return ERROR_KEY_DELETED;
        if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
        const hive::Value& v = k->values[index];
        const std::uint32_t nameRc = copyName(v.name, name, nameSize);
        const std::uint32_t dataRc = copyData(v, type, data, dataSize);
        return nameRc != ERROR_SUCCESS ? nameRc : dataRc;
    });
}

std::uint32_t regQueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLen,
                              std::uint32_t* values, std::uint32_t* maxValueNameLen,
                              std::uint32_t* maxValueLen) {
    Handle h;
    if (!resolve(key, h)) return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    return readHive(h.hive, [&](const hive::Key& root) {
        const hive::Key* k = findPath(root, h.path);
        if (!k) return ERROR_KEY_DELETED;
        std::size_t maxSub = 0, maxName = 0, maxData = 0;
        for (const hive::Key& s : k->subkeys) maxSub = std::max(maxSub, s.name.size());
        for (const hive::Value& v : k->values) {
            maxName = std::max(maxName, v.name.size());
            maxData = std::max(maxData, v.data.size());
        }
        if (subKeys) *subKeys = static_cast<std::uint32_t>(k->subkeys.size());
        if (maxSubKeyLen) *maxSubKeyLen = static_cast<std::uint32_t>(maxSub);
        if (values) *values = static_cast<std::uint32_t>(k->values.size());
        if (maxValueNameLen) *maxValueNameLen = static_cast<std::uint32_t>(maxName);
        if (maxValueLen) *maxValueLen = static_cast<std::uint32_t>(maxData);
        return ERROR_SUCCESS;
    });
}

std::uint32_t regCopyTree(HKEY source, const char* subKey, HKEY destination) {
    Handle src, dst;
    if (!resolve(source, src) || !resolve(destination, dst)) return ERROR_INVALID_HANDLE;
    if ((src.access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)) !=
            (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS) ||
        (dst.access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) !=
            (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) {
        return ERROR_ACCESS_DENIED;
    }
    Path sub;
    if (const std::uint32_t rc = splitPath(subKey, sub); rc != ERROR_SUCCESS) return rc;
    // Take the source as one snapshot and let go of its lock before the destination's, so two
    // copies in opposite directions cannot deadlock.
    hive::Key snapshot;
    std::uint32_t rc = readHive(src.hive, [&](const hive::Key& root) {
        const hive::Key* k = findPath(root, src.path);
        if (!k) return ERROR_KEY_DELETED;
        k = findPath(*k, sub);
        if (!k) return ERROR_FILE_NOT_FOUND;
        snapshot = *k;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    // The copy may not take a key below the deepest level there may be.
    if (dst.path.size() + hive::depthBelow(snapshot) > kRegMaxKeyDepth) return ERROR_CANTWRITE;
    return writeHive(dst.hive, [&](hive::Key& root, bool& changed) {
        hive::Key* k = findPath(root, dst.path);
        if (!k) return ERROR_KEY_DELETED;
        merge(*k, snapshot);
        changed = true;
        return ERROR_SUCCESS;
    });
}

std::string regHivePath(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return hiveFiles(Hive::Machine).file;
    if (root == HKEY_CURRENT_USER) return hiveFiles(Hive::User).file;
    return {};
}

}  // namespace zv::platform
