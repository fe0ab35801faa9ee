/*
 * Loads a control-panel applet as a shared library and takes it through one session.
 * runHostProgram checks the arguments, then the user's rights if asked to, finds the file and
 * passes it to hostApplet, which exchanges the CPL messages with the applet's entry. Each stage
 * reports failure as a result code with a text, and the first failure among the checks ends the
 * run before any applet code is loaded.
 */
#include "zv/platform/cplhost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "zv/platform/cpl.h"

namespace zv::platform::cplhost {

namespace {

// Stored in lower case because the argument is lowered before the comparison, so any spelling of
// the case is accepted.
constexpr std::string_view kRunDll = "shell32.dll,control_rundll";

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char above 127 can have; hence the
    // step through unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool endsWithCpl(std::string_view name) {
    // The name must be longer than the extension, so ".cpl" alone is refused.
    return name.size() > 4 && lower(name.substr(name.size() - 4)) == ".cpl";
}

std::string unquoted(std::string_view text) {
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Lets unique_ptr release the handle on every return path of hostApplet.
struct ModuleCloser {
    void operator()(void* module) const { dlclose(module); }
};

// CPLINFO in the 32-bit layout (icon, name, information, data), sized for the 64-bit one too;
// the data lies at the same place in NEWCPLINFO (size, flags, help context, data).
constexpr std::size_t kCplInfoSize = 24;
// Three 4-byte fields come before the data in either record: 3 * 4 = 12.
constexpr std::size_t kDataOffset = 12;

// The applet's data for CPL_DBLCLK and CPL_STOP: from NEWCPLINFO when the applet filled it,
// else from CPLINFO.
std::intptr_t inquire(CplEntry entry, std::int32_t applet) {
    // Zeroed first, so an applet that answers 0 without filling the record yields data 0 and not
    // stray bytes.
    std::array<std::uint8_t, kCplInfoSize> info{};
    std::intptr_t data = 0;
    if (entry(nullptr, CPL_INQUIRE, applet, reinterpret_cast<std::intptr_t>(info.data())) == 0)
        data = le32(info.data() + kDataOffset);
    // The size word can only read 244 if the applet wrote it. One that answers 0 to a message it
    // does not know leaves it at zero, and the data from CPLINFO stands.
    std::array<std::uint8_t, kNewCplInfoSize> record{};
    if (entry(nullptr, CPL_NEWINQUIRE, applet, reinterpret_cast<std::intptr_t>(record.data())) ==
            0 &&
        le32(record.data()) == kNewCplInfoSize)
        data = le32(record.data() + kDataOffset);
    return data;
}

}  // namespace

// Accepts the applet alone, or the RunDLL entry followed by the applet. On failure ok is not set,
// and error holds the text for the user.
Parsed parseArguments(std::span<const std::string> args) {
    Parsed out;
    // Tested before the count, so a wrong entry name gets its own message. The size test comes
    // first because args[0] needs an argument to exist.
    if (args.size() == 2 && lower(args[0]) != kRunDll) {
        out.error = "unknown entry \"" + args[0] + "\": expected shell32.dll,Control_RunDLL";
        return out;
    }
    if (args.empty() || args.size() > 2) {
        out.error = "expected: [shell32.dll,Control_RunDLL] \"<applet>.cpl\"";
        return out;
    }
    // The applet is the last argument in both accepted forms.
    out.applet = unquoted(args.back());
    if (!endsWithCpl(out.applet)) {
        out.error = "\"" + out.applet + "\" is no control-panel applet (*.cpl)";
        out.applet.clear();
        return out;
    }
    out.ok = true;
    return out;
}

std::string resolveApplet(const std::string& name, const std::string& programFolder) {
    // A name with a slash is already a path and is used as given. A bare name is looked for beside
    // the program first.
    if (name.find('/') != std::string::npos) return name;
    if (!programFolder.empty()) {
        const std::string beside = programFolder + "/" + name;
        // This tests only that the file exists; whether it can be loaded is left to dlopen, which
        // gives the reason if not.
        if (access(beside.c_str(), F_OK) == 0) return beside;
    }
    return name;  // dlopen searches its own paths for a bare name, never the working folder
}

Hosted hostApplet(const std::string& file) {
    // The applet's code stays mapped after CPL_EXIT: the GUI toolkit may still hold objects the
    // applet made (deferred deletions, icons, styles) and would call into an unmapped module.
    std::unique_ptr<void, ModuleCloser> module(
        dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!module) {
        const char* why = dlerror();
        return {HostResult::NotLoaded,
                "cannot load the applet \"" + file + "\"" + (why ? std::string(": ") + why : "")};
    }
    const auto entry = reinterpret_cast<CplEntry>(dlsym(module.get(), "CPlApplet"));
    if (!entry) return {HostResult::NoEntry, "\"" + file + "\" has no entry CPlApplet"};

    // An applet that refuses CPL_INIT gets no further message, not even CPL_EXIT.
    if (entry(nullptr, CPL_INIT, 0, 0) == 0)
        return {HostResult::InitFailed, "the applet \"" + file + "\" refused to start"};
    const std::int32_t count = entry(nullptr, CPL_GETCOUNT, 0, 0);
    Hosted out;
    if (count <= 0) {
        out = {HostResult::NoApplet, "\"" + file + "\" holds no applet"};
    } else {
        std::vector<std::intptr_t> data;
        // Each applet is asked for its data before one is opened, and the value is kept by index
        // because CPL_STOP has to pass it again.
        for (std::int32_t i = 0; i < count; ++i) data.push_back(inquire(entry, i));
        // Only the first applet is opened, however many the file holds. A failure is noted in out
        // without returning, so that the CPL_STOP and CPL_EXIT messages still follow.
        if (entry(nullptr, CPL_DBLCLK, 0, data[0]) != 0)
            out = {HostResult::OpenFailed, "the applet \"" + file + "\" could not be opened"};
        for (std::int32_t i = 0; i < count; ++i) entry(nullptr, CPL_STOP, i, data[i]);
    }
    // Sent whenever CPL_INIT succeeded, even if the file holds no applet or the first one did not
    // open.
    entry(nullptr, CPL_EXIT, 0, 0);
    return out;
}

Hosted elevationCheck(uid_t effectiveUser) {
    // User 0 is root. The empty result counts as Done, which is what runHostProgram tests for.
    if (effectiveUser == 0) return {};
    return {HostResult::NotElevated,
            "this applet needs administrator rights: start it as root; no elevation tool is "
            "available here"};
}

Hosted runHostProgram(std::span<const std::string> args, const std::string& programPath,
                      bool elevatedOnly, uid_t effectiveUser) {
    const Parsed parsed = parseArguments(args);
    if (!parsed.ok) return {HostResult::BadArguments, parsed.error};
    // Rights are checked after the arguments and before loading, so a malformed call is reported
    // as such to any user, and without root the applet's code is not loaded.
    if (elevatedOnly) {
        Hosted check = elevationCheck(effectiveUser);
        if (check.result != HostResult::Done) return check;
    }
    // "/opt/x/host" gives the folder "/opt/x". A path without a slash gives an empty folder, and
    // resolveApplet then skips the search beside the program.
    const std::size_t slash = programPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : programPath.substr(0, slash);
    return hostApplet(resolveApplet(parsed.applet, folder));
}

}  // namespace zv::platform::cplhost
