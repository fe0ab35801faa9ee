/*
 * Installs a folder of Java files into the lib/ext folder of the Java runtime it finds. Run checks
 * administrator rights, rebuilds the source path from the arguments, asks JavaHome for the runtime
 * and hands both folders to CopyTree. CopyTree opens the two top folders, and copyFolder then
 * walks the tree through directory descriptors, calling copyFile for each regular file. Failures
 * of single files do not stop the walk or change CopyTree's result, which only tells whether the
 * top folders could be opened or made.
 */
#include "JavaSetup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "zv/platform/path.h"
#include "zv/platform/registry.h"
#include "zv/platform/winsys.h"
#include "zv/setup/tool_ui.h"

namespace p = zv::platform;
using zv::setup::BoxIcon;
using zv::setup::ShowMessage;

namespace jsigsetup {
namespace {

constexpr const char* kJreKey = "SOFTWARE\\JavaSoft\\Java Runtime Environment";
constexpr std::uint32_t kMaxValue = 2048;

constexpr const char* kNoRuntime =
    "FEHLER! \nEs ist keine Java Laufzeit Umgebung (Java runtime environment) installiert! \nBitte "
    "installieren Sie erst eine Java Laufzeit Umgebung (Java Runtime Environment, JRE).";  // 61745
constexpr const char* kInstalled =
    "Die Java Erweiterungen f\u00fcr Bnk Seal API sind jetzt installiert.";          // 61746
constexpr const char* kInstalledTitle = "Java Erweiterungen f\u00fcr Bnk Seal API";  // 61747
constexpr const char* kNoAdmin =
    "FEHLER !\n Sie ben\u00f6tigen Administrator Rechte f\u00fcr diesen Vorgang! ";  // 61748
// A runtime of Java 9 or later has no extension mechanism and refuses to start once its
// lib/ext folder exists.
constexpr const char* kNoExtensions =
    "FEHLER! \nDie installierte Java Laufzeit Umgebung hat keinen Erweiterungsordner (lib/ext) "
    "mehr: die Java Erweiterungen werden dort nicht installiert. \nBitte geben Sie den "
    "Klassenpfad (-classpath) der Anwendung an.";
constexpr const char* kErrorTitle = "Java runtime environment";

// Gives an empty string for a failed query and for a value that is not text, so callers need only
// test for empty.
std::string readText(p::HKEY key, const char* name) {
    std::string text(kMaxValue, '\0');
    std::uint32_t size = kMaxValue, type = 0;
    if (p::regQueryValue(key, name, &type, reinterpret_cast<std::uint8_t*>(text.data()), &size) !=
            0 ||
        (type != p::REG_SZ && type != p::REG_EXPAND_SZ))
        return {};
    // The buffer is still 2048 characters long here; cutting at the first null turns a stored
    // "1.4" into a string of length 3, fit for joining and comparing.
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

// Takes two lookups: CurrentVersion names a subkey, and that subkey holds JavaHome. With version
// "1.4" the second key is kJreKey followed by "\1.4".
std::string registryJavaHome() {
    p::HKEY key{};
    if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, kJreKey, p::KEY_READ, &key) != 0) return {};
    const std::string version = readText(key, "CurrentVersion");
    p::regCloseKey(key);
    // A backslash in the version would make the joined name reach deeper than one subkey, so such
    // a value counts as no runtime.
    if (version.empty() || version.find('\\') != std::string::npos) return {};
    const std::string versionKey = std::string(kJreKey) + "\\" + version;
    if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, versionKey.c_str(), p::KEY_READ, &key) != 0) return {};
    const std::string home = readText(key, "JavaHome");
    p::regCloseKey(key);
    return home;
}

// stat follows links, so a link to a folder counts as a folder.
bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes to a hidden temporary name in the target folder and renames it over the real one; for
// a.jar that is .a.jar.jsig-tmp. Returns true only once the rename has succeeded.
bool copyFile(int fromDir, const char* name, int toDir) {
    // copyFolder has already checked the entry's type, but it may have changed since; O_NOFOLLOW
    // makes the open fail if it is now a link.
    const int in = openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    fstat(in, &st);
    // Replaced whole: the old file goes only once the new one is complete.
    const std::string temp = std::string(".") + name + ".jsig-tmp";
    const int out =
        openat(toDir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buffer[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, n) == n;
    // read ends the loop with 0 at the end of the file and -1 on an error, so a partly read file
    // is not taken as complete.
    ok = ok && n == 0;
    // Closed before the rename because close can still report a write error, which must keep the
    // old file in place.
    if (out >= 0) ok = close(out) == 0 && ok;
    close(in);
    // Both names are in the same folder, so the rename replaces an existing file in one step.
    if (ok) ok = renameat(toDir, temp.c_str(), toDir, name) == 0;
    if (!ok) unlinkat(toDir, temp.c_str(), 0);
    return ok;
}

// Copies the entries of fromDir into the folder name of toParent (made when a file goes there).
void copyFolder(int fromDir, int toParent, const char* name, bool made) {
    // From here the stream owns fromDir, and closedir at the end closes it; only when fdopendir
    // fails must it be closed by hand.
    DIR* dir = fdopendir(fromDir);
    if (!dir) {
        close(fromDir);
        return;
    }
    // Stays -1 until an entry needs the target folder; an empty source folder never calls
    // target(), so nothing is made for it.
    int toDir = -1;
    auto target = [&]() {
        if (toDir < 0) {
            // The result of mkdirat is not needed: a folder that already exists is fine, and the
            // openat below decides whether it can be used.
            if (!made) mkdirat(toParent, name, 0755);
            toDir = openat(toParent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        return toDir;
    };
    while (dirent* e = readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        struct stat st {};
        // Looks at the entry itself and not at what a link points to, so a link is neither a
        // regular file nor a folder below and is passed over.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if (target() >= 0) copyFile(dirfd(dir), e->d_name, toDir);
        } else if (S_ISDIR(st.st_mode)) {
            // copyFolder takes over this descriptor, which is why it is closed here only when that
            // call is not made.
            const int child =
                openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            // A subfolder is made only for what it holds, as xcopy /S leaves empty ones out.
            if (target() >= 0)
                copyFolder(child, toDir, e->d_name, false);
            else
                close(child);
        }
    }
    closedir(dir);
    if (toDir >= 0) close(toDir);
}

}  // namespace

// A home named in the registry is returned without a check that it exists, and JAVA_HOME is then
// not tried; Run tests the folder itself.
std::string JavaHome() {
    if (std::string home = registryJavaHome(); !home.empty()) return home;
    if (auto v = p::secureEnv("JAVA_HOME"); v && p::isAbsolutePath(*v) && isFolder(*v)) return *v;
    char real[PATH_MAX];
    if (realpath("/usr/lib/jvm/default-java", real)) return real;
    return {};
}

bool CopyTree(const std::string& source, const std::string& target) {
    const int from = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from < 0) return false;
    std::string parent = target, name = ".";
    // Makes one level only, so the parent of target must exist. EEXIST also covers a plain file of
    // that name, which O_DIRECTORY in the open below turns away.
    if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
        close(from);
        return false;
    }
    const int to = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (to < 0) {
        close(from);
        return false;
    }
    // The name "." makes copyFolder open the target itself, and true tells it not to make it. It
    // also closes from, so only to is left to close here.
    copyFolder(from, to, name.c_str(), true);
    close(to);
    return true;
}

// Returns 0 after a copy and also after the messages for missing rights or a missing runtime; -1
// stands for a bad source, a runtime without an extension folder or a failed CopyTree.
int Run(const std::vector<std::string>& args) {
    if (!p::isAdministrator()) {
        ShowMessage(kNoAdmin, kErrorTitle, BoxIcon::Error);
        return 0;
    }
    std::string source;
    // Joins the arguments with single spaces, so an unquoted "/tmp/Pkg dir/java" that arrived as
    // two arguments becomes one path again.
    for (std::size_t i = 0; i < args.size(); ++i) source += (i ? " " : "") + args[i];
    if (!source.empty() && source.front() == '"') {
        source.erase(0, 1);
        if (!source.empty()) source.pop_back();
    }
    // Only one outer pair of quotes is removed above; a quote still left inside means the text is
    // not a single folder name.
    if (source.find('"') != std::string::npos) return -1;

    const std::string home = JavaHome();
    if (home.empty() || !isFolder(home)) {
        ShowMessage(kNoRuntime, kErrorTitle, BoxIcon::Error);
        return 0;
    }
    const std::string ext = p::joinPath(p::joinPath(home, "lib"), "ext");
    // lib/modules marks a runtime of Java 9 or later. An older runtime that merely lacks lib/ext
    // passes, and CopyTree makes the folder.
    if (!isFolder(ext) &&
        access(p::joinPath(p::joinPath(home, "lib"), "modules").c_str(), F_OK) == 0) {
        ShowMessage(kNoExtensions, kErrorTitle, BoxIcon::Error);
        return -1;
    }
    // The copy is made here, file by file: no command interpreter sees the folder names.
    if (!isFolder(source) || !CopyTree(source, ext)) return -1;
    ShowMessage(kInstalled, kInstalledTitle, BoxIcon::Information);
    return 0;
}

}  // namespace jsigsetup
