/*
 * Carries out one installer action chosen by its arguments. Run joins the arguments into one line
 * and compares it first with the whole words, then with the five-letter prefixes CMDLN and DELIN;
 * anything else is started as a program. The registry actions report 0 even when they fail, after
 * a message box in the case of the driver package, so a caller cannot tell failure from the exit
 * value.
 */
#include "Seqrun.h"

#include <unistd.h>

#include "zv/platform/clock.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"
#include "zv/platform/process.h"
#include "zv/platform/registry.h"
#include "zv/setup/tool_ui.h"

namespace p = zv::platform;

namespace seqrun {
namespace {

constexpr const char* kZorvaKey = "SOFTWARE\\ZORVA Systems\\";
constexpr std::uint32_t kMaxDriversPath = 2048;

bool startsWith(const std::string& s, const char* prefix, bool ignoreCase) {
    const std::string_view want(prefix);
    if (s.size() < want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        char a = s[i], b = want[i];
        if (ignoreCase) {
            a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
            b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
        }
        if (a != b) return false;
    }
    return true;
}

// For {"a", "b", "c"} and from = 1 the result is "b c"; a from past the end gives an empty string.
std::string joined(const std::vector<std::string>& args, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < args.size(); ++i) out += (i > from ? " " : "") + args[i];
    return out;
}

int WriteHasRebooted() {
    p::HKEY key{};
    if (p::regCreateKey(p::HKEY_LOCAL_MACHINE, "Software\\ZORVA Systems", p::KEY_SET_VALUE, &key))
        return 0;
    // Two bytes: the stored size of a REG_SZ value includes its terminator.
    static const std::uint8_t kOne[] = {'1', 0};
    p::regSetValue(key, "HasRebooted", p::REG_SZ, kOne, sizeof kOne);
    p::regCloseKey(key);
    return 0;
}

// The CCID package through the device-console tool in the installer's drivers folder; the tool
// is deleted afterwards.
int Preinstall_Ptk_DriversCMD() {
    p::HKEY key{};
    std::uint32_t e = p::regOpenKey(p::HKEY_LOCAL_MACHINE, kZorvaKey, p::KEY_QUERY_VALUE, &key);
    if (e != 0) {
        zv::setup::ShowMessage(zv::setup::SystemErrorText(e), "Error",
                               zv::setup::BoxIcon::Information);
        return 0;
    }
    std::string folder(kMaxDriversPath, '\0');
    std::uint32_t size = kMaxDriversPath, type = 0;
    e = p::regQueryValue(key, "ptkDriversPath", &type,
                         reinterpret_cast<std::uint8_t*>(folder.data()), &size);
    p::regCloseKey(key);
    // A value of another type is no path, so it is reported as if it were absent.
    if (e == 0 && type != p::REG_SZ && type != p::REG_EXPAND_SZ) e = p::ERROR_FILE_NOT_FOUND;
    if (e != 0) {
        zv::setup::ShowMessage(zv::setup::SystemErrorText(e), "MessageBuffer",
                               zv::setup::BoxIcon::Information);
        return 0;
    }
    // The buffer is 2048 characters long whatever was read; cutting at the first zero leaves the
    // path alone, without padding or stored terminator.
    folder.resize(std::char_traits<char>::length(folder.c_str()));
    // The folder must be a folder of its own: a relative one would depend on where we run.
    if (!p::isAbsolutePath(folder) || access(folder.c_str(), X_OK) != 0) {
        zv::setup::ShowMessage(zv::setup::SystemErrorText(p::ERROR_BAD_PATHNAME), "Error",
                               zv::setup::BoxIcon::Information);
        return 0;
    }
    const std::string tool =
        p::joinPath(folder, std::string(p::linuxFileName("devconp.exe").value_or("devconp.exe")));
    p::StartOptions options;
    options.workingDir = folder;
    options.searchPath = false;
    p::runProcess({tool, "preinstall", "zorccid.inf"}, options);
    // Waits a second before each try and gives up after the fifth, so a tool that cannot be
    // deleted delays the end by about 5 seconds and is left behind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        p::currentClock().sleepFor(std::chrono::milliseconds(1000));
        if (unlink(tool.c_str()) == 0) break;
    }
    return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
    const std::string line = joined(args);
    if (line == "HasRebooted") return WriteHasRebooted();
    if (line == "TEST") {
        zv::setup::ShowMessage("TEST   :-) \n", "TEST");
        return 0;
    }
    if (line == "PRECCID") return Preinstall_Ptk_DriversCMD();
    // Text may follow the verb directly: "CMDLN/bin/ls" leaves "/bin/ls". The bound keeps substr
    // from throwing when the first argument has fewer than 5 characters.
    const std::string afterVerb =
        args.empty() ? std::string() : args[0].substr(std::min<std::size_t>(5, args[0].size()));
    if (startsWith(line, "CMDLN", false)) {
        // The rest is run as a program with its arguments, never by a command interpreter, so
        // no text of it can add a second command, a redirection or a pipe.
        std::vector<std::string> argv = p::splitCommandLine(afterVerb);
        // Only the rest of the first argument is split; later ones stay whole, blanks included.
        // The prefix contains no blank, so a match proves that args[0] exists and begin() + 1 is
        // valid.
        argv.insert(argv.end(), args.begin() + 1, args.end());
        if (!argv.empty()) p::runProcess(argv, {});
        return 0;
    }
    if (startsWith(line, "DELIN", true)) {
        std::string folder = afterVerb;
        // Puts an unquoted path with blanks together again: "DELIN/opt/my" and "app" give "/opt/my
        // app". With a bare "DELIN" no leading blank is added.
        if (args.size() > 1) folder += (folder.empty() ? "" : " ") + joined(args, 1);
        // The length test keeps a single quote mark from counting as both the opening and the
        // closing one.
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        // Relative paths, an empty one and "/" are refused there. The result is not passed on.
        DeleteFolderTree(folder);
        return 0;
    }
    std::uint32_t error = 0;
    // -1 means no arguments, or a run that gave 0 together with an error code. The program's own
    // exit value is not passed on: a run that gives 3 still ends in 0.
    if (args.empty() || (!p::runProcess(args, {}, &error) && error != 0)) return -1;
    return 0;
}

}  // namespace seqrun
