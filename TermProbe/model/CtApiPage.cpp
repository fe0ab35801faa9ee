/*
 * Finds CT-API libraries on the chosen drives and writes their paths and version values into the
 * section and the tree. ListDriveRecords makes the list that the Select functions mark and
 * RunCtApiSearch reads. The search turns each selected drive into a folder, lists the directories
 * below it, filters their files by name and reads the version values of each hit. It runs in the
 * caller's thread, so the pump hook is called between steps, and the cancelled hook is asked
 * before each selected drive and each file.
 */
#include "CtApiPage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "FileVersion.h"
#include "Texts.h"
#include "zv/platform/path.h"
#include "zv/platform/sysinfo.h"

namespace zv::termprobe {

namespace p = zv::platform;

std::vector<DriveRecord> ListDriveRecords() {
    std::vector<DriveRecord> records;
    // Room for 26 roots as the page asks for them.
    std::array<char, 105> roots{};
    // A root such as "C:\" takes 3 characters and a zero, so 26 of them and the closing zero need
    // 26 * 4 + 1 = 105. The array starts zeroed, so a call that writes nothing gives an empty
    // list.
    p::logicalDriveStrings(roots.data(), roots.size());
    for (const char* r = roots.data(); *r && r < roots.data() + roots.size();
         r += std::strlen(r) + 1) {
        DriveRecord record;
        record.root = r;
        record.type = p::driveType(record.root);
        record.selected = record.type == p::DRIVE_FIXED;
        records.push_back(std::move(record));
    }
    return records;
}

void SelectAllDrives(std::vector<DriveRecord>& drives) {
    for (DriveRecord& d : drives) d.selected = true;
}

void SelectNoDrive(std::vector<DriveRecord>& drives) {
    for (DriveRecord& d : drives) d.selected = false;
}

// Sets the flag on each record, so a drive ticked by hand is cleared when it is not fixed.
// ListDriveRecords starts with the same choice; keep both alike.
void SelectRecommendedDrives(std::vector<DriveRecord>& drives) {
    for (DriveRecord& d : drives) d.selected = d.type == p::DRIVE_FIXED;
}

namespace {

bool startsWithNoCase(std::string_view text, std::string_view head) {
    if (text.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(head[i])))
            return false;
    }
    return true;
}

bool endsWithNoCase(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           startsWithNoCase(text.substr(text.size() - tail.size()), tail);
}

// Names of the entries of a folder that pass keep, in name order (as NTFS lists them).
template <class Keep>
std::vector<std::string> entries(const std::string& folder, Keep keep) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened counts as empty, so the search goes on past it.
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (keep(name)) names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void collect(const std::string& folder, dev_t device, std::vector<std::string>& out) {
    const std::vector<std::string> names = entries(folder, [](std::string_view) { return true; });
    for (const std::string& name : names) {
        const std::string path = p::joinPath(folder, name);
        struct stat st {};
        // lstat looks at a link itself, so a linked directory fails S_ISDIR and is left out;
        // another st_dev means a mount point. Without these tests the recursion could loop or
        // leave the drive.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device) continue;
        out.push_back(path);
        collect(path, device, out);
    }
}

}  // namespace

bool IsCtApiFileName(std::string_view name) {
    if (startsWithNoCase(name, "ct") && endsWithNoCase(name, ".dll")) return name.size() >= 6;
    if (!name.starts_with("libct")) return false;
    // The first ".so" counts: "libctapi.so.1.2" leaves ".1.2" and passes, "libctapi.so1" fails for
    // want of the dot, and "libct.sound.so" fails on the "u" behind its first ".so".
    const std::size_t so = name.find(".so");
    if (so == std::string_view::npos) return false;
    // Behind ".so" only a version: ".1", ".1.2".
    const std::string_view rest = name.substr(so + 3);
    if (rest.empty()) return true;
    if (rest.front() != '.') return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return c == '.' || std::isdigit(static_cast<unsigned char>(c));
    });
}

bool OnSkipList(std::string_view name) {
    return name == "ctl3d32.dll" || name == "ctl3dv2.dll" || name == "ctl3d.dll";
}

std::vector<std::string> CollectDirectories(const std::string& folder) {
    std::vector<std::string> out;
    struct stat st {};
    // stat follows links here, so the start folder itself may be a link; its device number is the
    // one the whole walk is held to.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    collect(folder, st.st_dev, out);
    return out;
}

bool RunCtApiSearch(DiagnosisManager& manager, const std::vector<DriveRecord>& drives,
                    TreeSink& tree, const CtApiSearchHooks& hooks) {
    const auto pump = [&] {
        if (hooks.pump) hooks.pump();
    };
    const auto cancelled = [&] { return hooks.cancelled && hooks.cancelled(); };

    std::string roots;
    int lastSelected = -1;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (!drives[i].selected) continue;
        if (!roots.empty()) roots += ", ";
        roots += drives[i].root;
        lastSelected = static_cast<int>(i);
    }
    // Returning before Clear and the started hook keeps the old section text and leaves no started
    // call without its finished call.
    if (lastSelected < 0) return false;

    pump();
    if (hooks.started) hooks.started();

    manager.Clear(kCtApiPage);
    // None of these three appends writes a zero, so the heading, the roots ("C:\, D:\") and the
    // line end form one text with the line appended next.
    manager.AppendText(kCtApiPage, text(ids::ScannedDrives));
    manager.AppendText(kCtApiPage, roots);
    manager.AppendText(kCtApiPage, "\r\n");

    const std::string systemDir = p::systemDirectory();
    const std::string windowsDir = p::windowsDirectory();
    bool systemSeen = false;
    bool windowsSeen = false;
    bool searched = false;
    int reported = 0;

    const int n = static_cast<int>(drives.size());
    for (int i = 0; i < n; ++i) {
        const DriveRecord& drive = drives[i];
        // Unselected drives advance the progress too: with three drives the calls give 0, 33 and
        // 66.
        if (hooks.progress) hooks.progress(drive.root, i * 100 / n);
        pump();
        if (!drive.selected) continue;
        if (cancelled()) break;
        searched = true;

        std::vector<std::string> folders;
        if (std::optional<std::string> root = p::driveFolder(drive.root)) {
            folders = CollectDirectories(*root);
        }
        // Done at the last selected drive, because only then is it known whether an earlier one
        // covered these folders. Only the folder itself is added, not its subdirectories.
        if (i == lastSelected) {
            // The system's own folders are searched even when their drive was left out.
            for (const auto& [folder, seen] :
                 {std::pair{systemDir, systemSeen}, std::pair{windowsDir, windowsSeen}}) {
                if (seen || folder.empty()) continue;
                if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                    folders.push_back(folder);
            }
        }

        for (const std::string& folder : folders) {
            pump();
            if (folder == systemDir) systemSeen = true;
            if (folder == windowsDir) windowsSeen = true;
            // The name is tested first to spare a stat per file. stat follows links, so a link to
            // a library is listed as well.
            const std::vector<std::string> files = entries(folder, [&](std::string_view name) {
                if (!IsCtApiFileName(name)) return false;
                struct stat st {};
                return stat(p::joinPath(folder, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
            });
            for (const std::string& name : files) {
                pump();
                const std::string path = p::joinPath(folder, name);
                if (cancelled()) break;
                pump();
                if (OnSkipList(name)) continue;
                const int item = tree.insert(-1, path);
                manager.AppendLine(kCtApiPage, path);
                ++reported;
                for (int v = 0; v < kVersionValueCount; ++v) {
                    const std::string value = fileVersionValue(path, v, kVersionNameValue, 260);
                    if (value.empty()) continue;
                    tree.insert(item, value);
                    manager.AppendText(kCtApiPage, "\t");
                    manager.AppendLine(kCtApiPage, value);
                }
            }
        }
    }

    // A cancel before the first selected drive leaves searched false, so nothing is claimed about
    // drives not looked at.
    if (reported == 0 && searched) {
        manager.AppendLine(kCtApiPage, text(ids::NoCtApiFound));
        tree.insert(-1, text(ids::NoCtApiFound));
    }
    if (hooks.finished) hooks.finished();
    return true;
}

}  // namespace zv::termprobe
