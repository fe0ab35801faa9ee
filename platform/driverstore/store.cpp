/*
 * Chooses a driver package for a device, writes its registry entries and locates the module file
 * of a service. findDriver loads the store's INF files and returns a DriverMatch, which
 * installDriver takes to reopen the INF and write the service keys, the hardware key, the driver
 * key and finally the node's own values. The AddReg helpers are shared by these steps and differ
 * just in the key that HKR stands for. The steps stop at the first error, and what was written
 * before it stays. storeModule works apart from this on an image name, checking file type, owner
 * and write permissions.
 */
#include "zv/driverstore/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zv/driverstore/inf.h"
#include "zv/platform/module.h"
#include "zv/platform/registry.h"

namespace reg = zv::platform;

namespace zv::driverstore {
namespace {

constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorSectionNotFound = ERROR_SECTION_NOT_FOUND;
constexpr const char* kArch = "NTamd64";
constexpr unsigned kAssocService = 0x00000002;  // SPSVCINST_ASSOCSERVICE

std::vector<std::string> infFiles(const std::string& store) {
    std::vector<std::string> out;
    DIR* d = opendir(store.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The length test leaves out a file named just ".inf".
        if (name.size() > 4 && sameText(name.substr(name.size() - 4), ".inf"))
            out.push_back(store + "/" + name);
    }
    closedir(d);
    // readdir gives no useful order, so sorting makes the choice between equal matches repeatable.
    // The order is by bytes, which puts "B.inf" before "a.inf".
    std::sort(out.begin(), out.end());
    return out;
}

// The decorated section that exists: base.NTamd64, base.NT, base.
std::string decorated(const InfFile& inf, const std::string& base) {
    // The most specific name wins. When none exists the plain base is returned, and installDriver
    // then fails with the section-not-found error.
    for (const std::string& s : {base + "." + kArch, base + ".NT", base}) {
        if (inf.section(s)) return s;
    }
    return base;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8. Text without
// a leading number gives 0.
unsigned toNumber(const std::string& s) {
    return static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 0));
}

std::uint32_t setValue(reg::HKEY key, const std::string& name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data) {
    // An empty name is passed as null, the registry's way to address a key's default value.
    return reg::regSetValue(key, name.empty() ? nullptr : name.c_str(), type, data.data(),
                            static_cast<std::uint32_t>(data.size()));
}

// Registry strings count their terminating zero, so "ab" is stored as 3 bytes.
std::vector<std::uint8_t> textBytes(const std::string& s) {
    std::vector<std::uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// One AddReg line: HKR, [subkey], [value], [flags], [value data...].
std::uint32_t addRegLine(const InfLine& line, const std::string& hkrKey) {
    const auto& f = line.fields;
    if (f.empty()) return 0;
    if (!sameText(f[0], "HKR")) return kErrorInvalidData;  // a package writes only its own keys
    const std::string sub = f.size() > 1 ? f[1] : std::string();
    const std::string path = sub.empty() ? hkrKey : hkrKey + "\\" + sub;
    const std::string name = f.size() > 2 ? f[2] : std::string();
    // Missing or empty flags mean 0, which ends in the plain string case at the bottom.
    const unsigned flags = f.size() > 3 && !f[3].empty() ? toNumber(f[3]) : 0;
    reg::HKEY key{};
    // The key is created before the flags are looked at, which is all that a key-only line needs.
    std::uint32_t e =
        reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, path.c_str(), reg::KEY_ALL_ACCESS, &key);
    if (e != reg::ERROR_SUCCESS) return e;
    // Closes the key on each of the many returns below.
    struct Closer {
        reg::HKEY k;
        ~Closer() { reg::regCloseKey(k); }
    } closer{key};
    if (flags & 0x10) return 0;  // FLG_ADDREG_KEYONLY
    if (flags & 0x4) {           // FLG_ADDREG_DELVAL
        // The result is ignored, so deleting a value that does not exist is no failure.
        reg::regDeleteValue(key, name.c_str());
        return 0;
    }
    if (flags & 0x2) {  // FLG_ADDREG_NOCLOBBER
        if (reg::regQueryValue(key, name.c_str(), nullptr, nullptr, nullptr) == reg::ERROR_SUCCESS)
            return 0;
    }
    // The value's data starts at the fifth field and may be absent, which gives an empty list.
    const std::vector<std::string> data(f.size() > 4 ? f.begin() + 4 : f.end(), f.end());
    // Keeps the type bits and drops the behaviour bits tested above: 0x00010003, a DWORD with
    // no-clobber, becomes 0x00010001.
    const unsigned kind = flags & 0xFFFF0001;
    // This has to come before the binary test below, because the DWORD type also has bit 0 set.
    if (kind == 0x00010001) {  // REG_DWORD
        const std::uint32_t v = data.empty() ? 0 : static_cast<std::uint32_t>(toNumber(data[0]));
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &v, 4);
        return setValue(key, name, reg::REG_DWORD, bytes);
    }
    if (kind == 0x00010000) {  // REG_MULTI_SZ
        std::vector<std::uint8_t> bytes;
        for (const auto& s : data) {
            bytes.insert(bytes.end(), s.begin(), s.end());
            bytes.push_back(0);
        }
        // Each string has its own zero and the list ends with one more: "a" and "b" are stored as
        // 61 00 62 00 00.
        bytes.push_back(0);
        return setValue(key, name, reg::REG_MULTI_SZ, bytes);
    }
    if (kind == 0x00020000)
        return setValue(key, name, reg::REG_EXPAND_SZ, textBytes(data.empty() ? "" : data[0]));
    if (kind & 0x1) {  // binary: hex bytes
        std::vector<std::uint8_t> bytes;
        for (const auto& s : data) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(s.c_str(), &end, 16);
            // Each field must be one whole hex number up to FF, so "1F" is taken and "100" is
            // refused. The empty test is needed because strtoul reports no error for empty text.
            if (s.empty() || *end || v > 0xFF) return kErrorInvalidData;
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
        return setValue(key, name, reg::REG_BINARY, bytes);
    }
    return setValue(key, name, reg::REG_SZ, textBytes(data.empty() ? "" : data[0]));
}

// Every AddReg section named in a section's AddReg lines, applied to hkrKey.
std::uint32_t addRegSections(const InfFile& inf, const std::string& section,
                             const std::string& hkrKey) {
    const InfSection* s = inf.section(section);
    // A missing outer section is fine, since parts such as .HW are optional. A section named by an
    // AddReg line must exist.
    if (!s) return 0;
    for (const auto& l : s->lines) {
        if (!l.key || !sameText(*l.key, "AddReg")) continue;
        for (const auto& name : l.fields) {
            const InfSection* regSection = inf.section(name);
            if (!regSection) return kErrorSectionNotFound;
            for (const auto& line : regSection->lines) {
                if (std::uint32_t e = addRegLine(line, hkrKey)) return e;
            }
        }
    }
    return 0;
}

// The image file of a ServiceBinary: a plain name, or one in the drivers folder (%12%).
std::optional<std::string> imageName(std::string binary) {
    // parse leaves %12% as it is when Strings does not define it, so the prefix is compared as
    // literal text. "%12%\zv.sys" becomes "zv.sys".
    for (const char* prefix : {"%12%\\", "%12%/"}) {
        if (binary.size() > std::strlen(prefix) &&
            sameText(binary.substr(0, std::strlen(prefix)), prefix)) {
            binary = binary.substr(std::strlen(prefix));
        }
    }
    // Any separator, percent sign or colon still present means another folder, so
    // "%12%\sub\zv.sys" is refused.
    if (binary.empty() || binary.find_first_of("\\/%:") != std::string::npos || binary == "." ||
        binary == "..") {
        return std::nullopt;
    }
    return binary;
}

std::uint32_t addService(const InfFile& inf, const InfLine& line, std::string* assoc) {
    // The fields are the service name, the flags and the service's install section. These checks
    // all come before the key is created, so a malformed line leaves no service key behind.
    if (line.fields.size() < 3 || line.fields[0].empty()) return kErrorInvalidData;
    const std::string& name = line.fields[0];
    // The name becomes one key directly under Services; a separator would place it elsewhere.
    if (name.find_first_of("\\/") != std::string::npos) return kErrorInvalidData;
    const unsigned flags = toNumber(line.fields[1]);
    const std::string& section = line.fields[2];
    if (!inf.section(section)) return kErrorSectionNotFound;
    const auto binary = inf.value(section, "ServiceBinary");
    if (!binary) return kErrorInvalidData;
    const auto image = imageName(*binary);
    if (!image) return kErrorInvalidData;
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
    reg::HKEY k{};
    std::uint32_t e =
        reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &k);
    if (e != reg::ERROR_SUCCESS) return e;
    // Copies one number from the INF. The fallback applies when the INF lacks the key, not when
    // its text is no number, which gives 0.
    auto dword = [&](const char* value, const char* infKey, std::uint32_t fallback) {
        const auto v = inf.value(section, infKey);
        const std::uint32_t n = v ? static_cast<std::uint32_t>(toNumber(*v)) : fallback;
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &n, 4);
        return setValue(k, value, reg::REG_DWORD, bytes);
    };
    e = dword("Type", "ServiceType", 1);
    // Each step runs only if the ones before it succeeded, and all paths still reach the
    // regCloseKey below.
    if (!e) e = dword("Start", "StartType", 3);
    if (!e) e = dword("ErrorControl", "ErrorControl", 1);
    if (!e) e = setValue(k, "ImagePath", reg::REG_SZ, textBytes(*image));
    if (!e) {
        if (auto display = inf.value(section, "DisplayName"))
            e = setValue(k, "DisplayName", reg::REG_SZ, textBytes(*display));
    }
    reg::regCloseKey(k);
    if (e) return e;
    // For the service's own AddReg lines HKR is the service key. addRegLine opens it by path, so k
    // can be closed already.
    if ((e = addRegSections(inf, section, key))) return e;
    // Reported after all writes succeeded. If several services carry this flag, the last one is
    // named.
    if (flags & kAssocService) *assoc = name;
    return 0;
}

}  // namespace

std::string defaultStore() {
    // The path must be absolute, so the store cannot depend on the current directory; a relative
    // setting is ignored.
    if (const char* s = secure_getenv("ZV_DRIVER_STORE"); s && *s == '/') return s;
    return "/usr/lib/zorva/driverstore";
}

std::optional<DriverMatch> findDriver(const std::string& store,
                                      const std::vector<std::string>& ids) {
    // The files are parsed once here, not once per id. infs and paths run in parallel, so index i
    // names the same file in both.
    std::vector<std::unique_ptr<InfFile>> infs;
    std::vector<std::string> paths;
    for (const auto& path : infFiles(store)) {
        if (auto f = InfFile::open(path)) {  // a malformed INF binds nothing
            infs.push_back(std::move(f));
            paths.push_back(path);
        }
    }
    // Ids form the outer loop, so a more specific id beats file order: if a.inf matches the second
    // id and b.inf the first, b.inf is chosen.
    for (const auto& id : ids) {
        for (std::size_t i = 0; i < infs.size(); ++i) {
            const InfFile& inf = *infs[i];
            const InfSection* mfg = inf.section("Manufacturer");
            if (!mfg) continue;
            for (const auto& m : mfg->lines) {
                if (m.fields.empty()) continue;
                std::string models = m.fields[0];
                // The fields after the models name list its decorations. The decorated section is
                // used when it is both listed and present, otherwise the plain one. The comparison
                // is exact, so a decoration with a version suffix does not count.
                for (std::size_t t = 1; t < m.fields.size(); ++t) {
                    if (sameText(m.fields[t], kArch) && inf.section(models + "." + kArch)) {
                        models += std::string(".") + kArch;
                        break;
                    }
                }
                const InfSection* ms = inf.section(models);
                if (!ms) continue;
                for (const auto& model : ms->lines) {
                    if (model.fields.size() < 2) continue;
                    // Field 0 is the install section, and the ids follow from field 1.
                    for (std::size_t h = 1; h < model.fields.size(); ++h) {
                        if (!sameText(model.fields[h], id)) continue;
                        DriverMatch match;
                        match.infPath = paths[i];
                        match.manufacturer = m.key.value_or(m.fields[0]);
                        match.description = model.key.value_or(std::string());
                        match.installSection = decorated(inf, model.fields[0]);
                        match.matchedId = id;
                        match.className = inf.value("Version", "Class").value_or(std::string());
                        match.classGuid = inf.value("Version", "ClassGuid").value_or(std::string());
                        return match;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

std::uint32_t installDriver(const DriverMatch& match, const std::string& nodeKey,
                            std::string* service) {
    std::uint32_t error = 0;
    auto inf = InfFile::open(match.infPath, nullptr, &error);
    if (!inf) return error ? error : kErrorInvalidData;
    const std::string& install = match.installSection;
    // The match may name a section that does not exist, because decorated falls back to the plain
    // name.
    if (!inf->section(install)) return kErrorSectionNotFound;

    // Services first: a package whose service cannot be installed leaves the node unbound.
    std::string assoc;
    // The suffix goes after the decoration, as in "Install.NTamd64.Services".
    if (const InfSection* svc = inf->section(install + ".Services")) {
        for (const auto& l : svc->lines) {
            if (!l.key || !sameText(*l.key, "AddService")) continue;
            if ((error = addService(*inf, l, &assoc))) return error;
        }
    }
    const std::string hw = nodeKey + "\\Device Parameters";
    reg::HKEY k{};
    // Created even when the package has no .HW section, so an installed node has this key.
    if ((error = reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, hw.c_str(), reg::KEY_ALL_ACCESS, &k)))
        return error;
    reg::regCloseKey(k);
    if ((error = addRegSections(*inf, install + ".HW", hw))) return error;

    // The driver (software) key: Control\Class\<guid>\<nnnn>.
    std::string driverKey;
    if (!match.classGuid.empty()) {
        const std::string classKey =
            "SYSTEM\\CurrentControlSet\\Control\\Class\\" + match.classGuid;
        // Takes the first four-digit number whose key does not open: with 0000 to 0002 present,
        // the new key is 0003.
        for (int n = 0; n < 10000; ++n) {
            char inst[8];
            std::snprintf(inst, sizeof inst, "%04d", n);
            reg::HKEY probe{};
            const std::string candidate = classKey + "\\" + inst;
            if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, candidate.c_str(), reg::KEY_READ,
                                &probe) == reg::ERROR_SUCCESS) {
                reg::regCloseKey(probe);
                continue;
            }
            // The node stores this path relative to Control\Class, while candidate is the full
            // path under HKLM.
            driverKey = match.classGuid + "\\" + inst;
            if ((error = reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, candidate.c_str(),
                                           reg::KEY_ALL_ACCESS, &probe)))
                return error;
            reg::regCloseKey(probe);
            if ((error = addRegSections(*inf, install + ".CoInstallers", candidate))) return error;
            // Runs after .CoInstallers on the same key, so where both set a value the install
            // section's version stays, unless its line says no-clobber.
            if ((error = addRegSections(*inf, install, candidate))) return error;
            break;
        }
    }

    // The node's own values come last, so an error in an earlier step leaves it without a new
    // Service value.
    if ((error =
             reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, nodeKey.c_str(), reg::KEY_ALL_ACCESS, &k)))
        return error;
    struct Closer {
        reg::HKEY k;
        ~Closer() { reg::regCloseKey(k); }
    } closer{k};
    const std::pair<const char*, std::string> values[] = {
        {"DeviceDesc", match.description}, {"Mfg", match.manufacturer}, {"Class", match.className},
        {"ClassGUID", match.classGuid},    {"Driver", driverKey},       {"Service", assoc},
    };
    for (const auto& [name, text] : values) {
        // An empty text is not written, and a value already on the node stays. A package without a
        // class GUID, for example, writes no Driver value.
        if (text.empty()) continue;
        if ((error = setValue(k, name, reg::REG_SZ, textBytes(text)))) return error;
    }
    if (service) *service = assoc;
    return 0;
}

std::optional<std::string> storeModule(const std::string& store, const std::string& image,
                                       std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // An empty name is refused here too, with the same message.
    if (image.empty() || image.find_first_of("\\/") != std::string::npos) {
        return refuse("the image name " + image + " has a directory part");
    }
    const auto file = zv::platform::linuxFileName(image);
    if (!file) return refuse("no module is known for " + image);
    const std::string path = store + "/" + std::string(*file);
    struct stat dir {
    }, st{};
    // stat follows links, so the store itself may be a link to a folder. The module is checked
    // with lstat, and a link in its place is refused as not regular.
    if (stat(store.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        return refuse("no driver store at " + store);
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(path + " is no module file");
    const uid_t me = geteuid();
    // The folder matters as much as the file, since whoever can write to it could replace the
    // module.
    for (const struct stat* s : {&dir, &st}) {
        // The owner must be root or the effective user, and group and others must lack write
        // permission: mode 0644 passes, 0664 does not.
        if ((s->st_uid != 0 && s->st_uid != me) || (s->st_mode & (S_IWGRP | S_IWOTH))) {
            return refuse(path + " or its store may be written by others");
        }
    }
    return path;
}

}  // namespace zv::driverstore
