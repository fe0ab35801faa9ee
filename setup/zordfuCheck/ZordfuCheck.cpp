/*
 * Runs one driver-package verb on one INF file through DIFxAPI. Run makes the path absolute, takes
 * the verb from the second character of the first argument and sets the log callback around the
 * call. For the verb 'g', checkStore asks whether the package has a path in the driver store, and
 * WriteDriverCheck records 1 or 0 in the registry views of the architecture. Run returns 0 for
 * fewer than two arguments and 1 otherwise, so the answer of a check is read from the registry,
 * not from the exit code.
 */
#include "ZordfuCheck.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "zv/platform/difx.h"
#include "zv/platform/registry.h"

namespace p = zv::platform;

namespace zordfucheck {
namespace {

constexpr const char* kChecksKey = "SOFTWARE\\ZORVA Systems\\DRIVERchecks";
// The 32-bit view of HKLM\SOFTWARE on a 64-bit system.
constexpr const char* kChecksKey32 = "SOFTWARE\\WOW6432Node\\ZORVA Systems\\DRIVERchecks";
constexpr std::size_t kMaxPath = 260;

// While this is null, BuildArchitecture answers from the pointer size.
ArchitectureSource g_architecture = nullptr;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// DIFxAPI's messages are not wanted here.
void DifxLogSink(int, std::uint32_t, const char*, void*) {}

int writeIn(const char* key, const std::string& value, const std::string& text) {
    p::HKEY k{};
    if (p::regCreateKey(p::HKEY_LOCAL_MACHINE, key,
                        p::KEY_READ | p::KEY_CREATE_SUB_KEY | p::KEY_SET_VALUE, &k) != 0)
        return -1;
    // The length counts the terminating NUL, which REG_SZ data include: "1" is stored as two
    // bytes.
    const std::uint32_t e = p::regSetValue(k, value.c_str(), p::REG_SZ,
                                           reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                           static_cast<std::uint32_t>(text.size() + 1));
    p::regCloseKey(k);
    return e == 0 ? 0 : -1;
}

void checkStore(const std::string& fullPath, const std::string& infArgument,
                const std::string& architecture) {
    std::uint32_t size = 0;
    // A null buffer asks for the size. If the call reports one, the second call gets a buffer of
    // exactly that size; any other outcome is tried again with a fixed buffer, and e holds the
    // result of the last call.
    std::uint32_t e = p::DriverPackageGetPathA(fullPath.c_str(), nullptr, &size);
    if (e == p::ERROR_INSUFFICIENT_BUFFER && size > 0) {
        std::vector<char> buffer(size);
        e = p::DriverPackageGetPathA(fullPath.c_str(), buffer.data(), &size);
    } else {
        char local[kMaxPath];
        size = sizeof local;
        e = p::DriverPackageGetPathA(fullPath.c_str(), local, &size);
    }
    const std::string path = lower(fullPath);
    // The name defaults to the argument as typed, cut to 259 characters. The two known INF names
    // are looked for in the lowercased full path, so ZORCCID.INF gives CcidInstallation.
    std::string value = infArgument.substr(0, kMaxPath - 1);
    if (path.find("zordfu.inf") != std::string::npos)
        value = "DfuInstallation";
    else if (path.find("zorccid.inf") != std::string::npos)
        value = "CcidInstallation";
    WriteDriverCheck(architecture, value, e == 0 ? "1" : "0");
}

}  // namespace

std::string BuildArchitecture() {
    // A 64-bit build is never under WoW64; a 32-bit one here always runs on a 64-bit system.
    if (g_architecture) return g_architecture();
    return sizeof(void*) == 8 ? "x64" : "WoW64";
}

void SetArchitectureSource(ArchitectureSource source) { g_architecture = source; }

int WriteDriverCheck(const std::string& architecture, const std::string& value,
                     const std::string& text) {
    if (architecture == "x86") return writeIn(kChecksKey, value, text);
    if (architecture == "x64" || architecture == "WoW64") {
        writeIn(kChecksKey, value, text);
        return writeIn(kChecksKey32, value, text);
    }
    return -1;
}

int Run(const std::vector<std::string>& args) {
    if (args.size() < 2) return 0;
    // The first character is not looked at, so "-g" and "/G" both give 'g'. A one-character
    // argument gives '\0', which ends in the default case.
    const char verb = args[0].size() >= 2
                          ? static_cast<char>(std::tolower(static_cast<unsigned char>(args[0][1])))
                          : '\0';
    std::error_code ec;
    const std::string full = std::filesystem::absolute(args[1], ec).lexically_normal().string();
    // A path that does not fit the system's path buffer names no file.
    if (ec || full.size() >= kMaxPath) return 1;
    std::uint32_t flags = 0;
    // Further arguments are decimal numbers or-ed together: "8" and "16" give 24. Text that is no
    // number adds no bits, as atol returns 0 for it.
    for (std::size_t i = 2; i < args.size(); ++i)
        flags |= static_cast<std::uint32_t>(std::atol(args[i].c_str()));
    const std::string architecture = BuildArchitecture();
    int reboot = 0;
    p::SetDifxLogCallbackA(DifxLogSink, nullptr);
    switch (verb) {
        case 'p':
            p::DriverPackagePreinstallA(full.c_str(), flags);
            break;
        case 'i':
            p::DriverPackageInstallA(full.c_str(), flags | 7, nullptr, &reboot);
            break;
        case 'u':
            // Under WoW64 the uninstall call is left out, and the run still returns 1.
            if (architecture == "x86" || architecture == "x64")
                p::DriverPackageUninstallA(full.c_str(), flags | 0x22, nullptr, &reboot);
            break;
        case 'g':
            checkStore(full, args[1], architecture);
            break;
        default:
            break;
    }
    p::SetDifxLogCallbackA(nullptr, nullptr);
    return 1;
}

}  // namespace zordfucheck
