/*
 * Loads the utilities library, binds its functions and drives a reader scan. BindTermKit has to
 * succeed before RunReaderScan can look for ports. The scan names the log file, enumerates the
 * ports and passes each port string to examine, which writes lines to the section and a row to the
 * list. The check boxes decide the port class and whether earlier results are dropped. The
 * library's log goes in last, and its file is then removed.
 */
#include "ReaderPage.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Texts.h"
#include "zv/platform/path.h"

namespace zv::termprobe {

namespace p = zv::platform;

namespace {
std::string g_termKitFile;
}  // namespace

void setTermKitFileNameForTesting(std::string file) { g_termKitFile = std::move(file); }

// The override wins while it is not empty. Otherwise the platform's name mapping is asked, with
// libtermkit.so when it has no answer.
std::string TermKitFileName() {
    if (!g_termKitFile.empty()) return g_termKitFile;
    return std::string(p::linuxFileName("TermKit.dll").value_or("libtermkit.so"));
}

bool BindTermKit(TermKitBinding& binding, const std::string& fileName,
                 const LibraryChooser& chooser) {
    if (!binding.loaded()) {
        p::Library library;
        // As Windows looks for a library by name: the program's own folder first, then the
        // system's search.
        const std::string program = p::programPath();
        // A name with a slash is already a path, so it skips the program's folder and is opened as
        // given.
        if (fileName.find('/') == std::string::npos && !program.empty()) {
            library = p::Library::open(
                p::joinPath(std::filesystem::path(program).parent_path().string(), fileName));
        }
        if (!library.isOpen()) library = p::Library::open(fileName);
        // A chosen file that does not load leads to the next question; a missing chooser counts as
        // a cancel. The binding is not touched until a library is open, so cancelling leaves it as
        // it was.
        while (!library.isOpen()) {
            const std::optional<std::string> chosen = chooser ? chooser() : std::nullopt;
            if (!chosen) return false;
            library = p::Library::open(*chosen);
        }
        binding = TermKitBinding{};
        binding.library = std::move(library);
    }
    p::Library& l = binding.library;
    // The lookups run on every call, also for a library loaded earlier. The pointers are good only
    // while binding.library stays open, so they must not outlive it.
    binding.examine = l.function<TmKit_ExamineReaderOnPortEx_t*>("TmKit_ExamineReaderOnPortEx");
    binding.enumerate = l.function<TmKit_EnumerateReaderEx_t*>("TmKit_EnumerateReaderEx");
    binding.getStrParam = l.function<TmKit_RegistryGetStrParam_t*>("TmKit_RegistryGetStrParam");
    binding.setStrParam = l.function<TmKit_RegistrySetStrParam_t*>("TmKit_RegistrySetStrParam");
    binding.portField =
        l.function<TmKit_GetAsStringFromPortName_t*>("TmKit_GetAsStringFromPortName");
    binding.deletePortIndex = l.function<TmKit_DeletePortIndex_t*>("TmKit_DeletePortIndex");
    binding.setDllParam = l.function<TmKit_SetDllParam_t*>("TmKit_SetDllParam");
    return true;
}

void ReaderBoxes::setAll(bool on) {
    all = on;
    pcsc = true;
    serial = on;
    usb = on;
}

void ReaderBoxes::click(Which which) {
    pcsc = which == Pcsc;
    serial = which == Serial;
    usb = which == Usb;
}

// The first box that is on wins, in the order all, PC/SC, USB, serial, so a click made while All
// is on does not narrow the scan. No box on counts as all.
int ReaderBoxes::portClass() const {
    if (all) return TMKIT_CLASS_ALL;
    if (pcsc) return 2;
    if (usb) return 1;
    if (serial) return 0;
    return TMKIT_CLASS_ALL;
}

std::vector<std::string> PortStrings(const char* buffer, std::size_t size) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < size && buffer[at] != '\0') {
        std::size_t end = at;
        while (end < size && buffer[end] != '\0') ++end;
        // The bytes 'A', 0, 'B', 'C' with size 4 give only "A": the second text reaches the end
        // without a zero.
        if (end == size) break;  // no zero before the end: not a whole text
        out.emplace_back(buffer + at, end - at);
        at = end + 1;
    }
    return out;
}

std::string CleanScanLog(std::string log) {
    // Written as i + 1 < size() because size() - 1 would wrap to a huge number for an empty log.
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // turn into dots too.
        if (static_cast<unsigned char>(log[i]) <= 7) log[i] = '.';
    }
    return log;
}

std::string ScanLogPath() { return p::joinPath(p::userProfileDir(), "ReaderDiagnosis.log"); }

namespace {

std::string field(TermKitBinding& binding, int number, const std::string& port) {
    std::array<char, 256> out{};
    if (binding.portField) binding.portField(number, port.c_str(), out.data(), out.size());
    // Keeps the text inside the array even if the library filled all 256 bytes. Without the
    // function the result is "".
    out.back() = '\0';
    return out.data();
}

// The port string is stored under an index first, because the library examines a reader by index;
// the index is deleted again at the end. A row joins the list even when the examination fails,
// since type and connection are worked out from the port string alone.
void examine(DiagnosisManager& manager, TermKitBinding& binding, const std::string& port,
             std::vector<ReaderListItem>& list) {
    manager.AppendLine(kReaderPage, port);
    if (binding.setStrParam) binding.setStrParam(4, kExaminePortIndex, port.c_str());
    ReaderListItem item;
    if (binding.examine) {
        std::array<char, 256> name{}, version{}, info{};
        int updateKey = -1;
        const int result =
            binding.examine(kExaminePortIndex, name.data(), name.size(), version.data(),
                            version.size(), &updateKey, info.data(), info.size());
        name.back() = version.back() = info.back() = '\0';
        item.reader = name.data();
        if (result == TMKIT_OK) {
            // AppendText leaves the line open and the AppendLine after it writes the zero, so name
            // and value become one line of the section.
            manager.AppendText(kReaderPage, "\tTerminal=");
            manager.AppendLine(kReaderPage, name.data());
            manager.AppendText(kReaderPage, "\tSoftwareVersion=");
            manager.AppendLine(kReaderPage, version.data());
            manager.AppendLine(kReaderPage, "\tUpdateKey=" + std::to_string(updateKey));
            manager.AppendText(kReaderPage, "\tHWInfo=");
            manager.AppendLine(kReaderPage, info.data());
        } else {
            manager.AppendLine(kReaderPage, "\tTerminal= could not be examined");
        }
    }
    item.type = field(binding, 0, port);
    item.connection = field(binding, 1, port);
    list.push_back(std::move(item));
    if (binding.deletePortIndex) binding.deletePortIndex(kExaminePortIndex);
}

void addScanLog(DiagnosisManager& manager, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream s;
    s << in.rdbuf();
    in.close();
    manager.AppendLine(kReaderPage, "\r\n" + std::string(56, '/') + "\r\n// scan log\t\n");
    manager.AppendLine(kReaderPage, CleanScanLog(s.str()));
    // Removed once it is in the section, so the next scan does not add the same text again.
    std::remove(path.c_str());
}

}  // namespace

void RunReaderScan(DiagnosisManager& manager, TermKitBinding& binding, const ReaderBoxes& boxes,
                   const ReaderScanContext& context, std::vector<ReaderListItem>& list) {
    if (binding.loaded()) {
        if (binding.setDllParam) {
            // Must come before enumerate, so that the scan logs to the file addScanLog reads
            // afterwards.
            binding.setDllParam("LogFileName", context.logPath.c_str());
            binding.setDllParam("PortScanTimeoutMSec", "25000");
        }
        if (binding.enumerate) {
            if (boxes.all) {
                list.clear();
                manager.Clear(kReaderPage);
            }
            constexpr int kListSize = 32000;
            std::vector<char> ports(kListSize, '\0');
            int size = kListSize;
            const int result = binding.enumerate(
                boxes.portClass(), ports.data(), kListSize, &size, context.window,
                context.title.c_str(), TMKIT_SCAN_PROGRESS | TMKIT_SCAN_DEVICE | TMKIT_SCAN_LOG);
            if (result == TMKIT_OK) {
                // The buffer was zero-filled: what the library wrote ends at an empty text.
                const std::vector<std::string> found = PortStrings(ports.data(), ports.size());
                for (const std::string& port : found) examine(manager, binding, port, list);
                if (found.empty()) {
                    manager.AppendLine(kReaderPage, text(ids::NoReaderFound));
                    list.push_back({text(ids::NoReaderFound), {}, {}});
                }
            }
        }
    }
    addScanLog(manager, context.logPath);
}

}  // namespace zv::termprobe
