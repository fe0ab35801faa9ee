/*
 * Finds out which file a module was loaded from, reads the version record embedded in a module,
 * and loads libraries at run time. A record is reached in two ways: for the running module through
 * the section bounds the linker provides in memory, for a file by walking its ELF section headers.
 * Both ways end in the same decoder, so they agree on what counts as a record. File offsets and
 * sizes are checked against the file's length before use. Library owns one loader handle, which
 * moves with the object and is released once.
 */
#include "zv/platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>
#include <vector>

// Bounds of the version section of the module this code is linked into; null without one.
extern "C" {
// The linker defines these two names for a section whose name is a valid C identifier. Weak lets a
// module without the section still link, with both addresses null; hidden keeps the reference
// inside this module, away from the section of another loaded one.
extern const unsigned char __start_zv_version[] __attribute__((weak, visibility("hidden")));
extern const unsigned char __stop_zv_version[] __attribute__((weak, visibility("hidden")));
}

namespace zv::platform {
namespace {

// Layout of the record (cmake/ZvVersion.cpp.in).
constexpr char kMagic[8] = "ZVVER01";
// Four 16-bit numbers fill bytes 8 to 15. Each text field then starts where the one before ends:
// 16 + 64 = 80, 80 + 128 = 208, 208 + 64 = 272, and 272 + 64 = 336 is the whole record.
constexpr std::size_t kNumbersAt = 8;
constexpr std::size_t kProductAt = 16, kProductSize = 64;
constexpr std::size_t kDescriptionAt = 80, kDescriptionSize = 128;
constexpr std::size_t kOriginalAt = 208, kOriginalSize = 64;
constexpr std::size_t kInternalAt = 272, kInternalSize = 64;
constexpr std::size_t kRecordSize = 336;
constexpr const char* kSectionName = "zv_version";

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 34 12
// gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// A text that fills its field has no terminating null, so the search for one stops at size.
std::string fixedText(const std::uint8_t* p, std::size_t size) {
    const auto* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, size));
}

// Bytes after the record are ignored. The magic is compared over 8 bytes, seven characters and the
// terminating null.
std::optional<VersionRecord> decodeRecord(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kRecordSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    const std::uint8_t* p = bytes.data();
    VersionRecord r;
    r.major = le16(p + kNumbersAt);
    r.minor = le16(p + kNumbersAt + 2);
    r.patch = le16(p + kNumbersAt + 4);
    r.build = le16(p + kNumbersAt + 6);
    r.product = fixedText(p + kProductAt, kProductSize);
    r.description = fixedText(p + kDescriptionAt, kDescriptionSize);
    r.originalFilename = fixedText(p + kOriginalAt, kOriginalSize);
    r.internalName = fixedText(p + kInternalAt, kInternalSize);
    return r;
}

// Replaces out with size bytes from offset; false when the range leaves the file, exceeds 64 MiB
// or comes up short.
bool readAt(std::ifstream& in, std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize,
            std::vector<std::uint8_t>& out) {
    // The offset is tested first so that the subtraction cannot wrap, and offset + size, which
    // could, is never formed. With a file of 1000 bytes, offset 900 and size 200, 200 > 100
    // refuses the read.
    if (offset > fileSize || size > fileSize - offset || size > (64u << 20)) return false;
    out.resize(size);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(in.gcount()) == size;
}

// ELF64 little-endian, as everything we build is.
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
// A section of this type occupies no bytes in the file, so its offset leads to no content.
constexpr std::uint32_t kShtNobits = 8;

}  // namespace

std::string programPath() {
    std::array<char, PATH_MAX> buf{};
    // readlink adds no terminating null; the text's length comes from n, which is -1 on failure.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string modulePathOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
    // The program's own entry has no file name (the loader reports the name it was started by).
    if (map && (!map->l_name || !*map->l_name)) return programPath();
    if (!info.dli_fname || !*info.dli_fname) return {};
    char resolved[PATH_MAX];
    // Resolves symbolic links and relative names. When the file can no longer be resolved, the
    // loader's own name for it is returned as it is.
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

// Its own address serves as the marker for the module asked about.
std::string ownModulePath() { return modulePathOf(reinterpret_cast<const void*>(&ownModulePath)); }

std::string VersionRecord::fileVersion() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
           std::to_string(build);
}

std::optional<VersionRecord> ownVersion() {
    const std::uint8_t* begin = __start_zv_version;
    const std::uint8_t* end = __stop_zv_version;
    // Null bounds mean that nothing in this module defined the section.
    if (!begin || !end || end <= begin) return std::nullopt;
    return decodeRecord(
        std::span<const std::uint8_t>(begin, static_cast<std::size_t>(end - begin)));
}

std::optional<VersionRecord> readVersion(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    // tellg gives -1 on failure, so this covers both an unseekable and an empty file.
    if (end <= 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(end);

    std::vector<std::uint8_t> h;
    if (!readAt(in, 0, kElfHeaderSize, fileSize, h)) return std::nullopt;
    // The literal is split because the E would otherwise be read as another digit of the hex
    // escape. Byte 4 must say 64-bit and byte 5 little-endian, since the offsets below hold for
    // that layout only.
    if (std::memcmp(h.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        h[4] != 2 || h[5] != 1) {
        return std::nullopt;
    }
    const std::uint64_t shoff = le64(&h[0x28]);
    const std::uint16_t shentsize = le16(&h[0x3A]);
    const std::uint16_t shnum = le16(&h[0x3C]);
    const std::uint16_t shstrndx = le16(&h[0x3E]);
    // Keeps section(shstrndx) inside the table read next, and makes the fixed 64-byte step between
    // entries valid.
    if (shentsize != kSectionHeaderSize || shnum == 0 || shstrndx >= shnum) return std::nullopt;

    std::vector<std::uint8_t> sh;
    // The largest possible table, 65535 * 64 = 4194240 bytes, stays below the limit in readAt.
    if (!readAt(in, shoff, std::uint64_t{shnum} * kSectionHeaderSize, fileSize, sh)) {
        return std::nullopt;
    }
    auto section = [&](std::size_t i) { return sh.data() + i * kSectionHeaderSize; };
    std::vector<std::uint8_t> names;
    const std::uint8_t* strtab = section(shstrndx);
    // In a section header, 0x18 holds the file offset of the content and 0x20 its size.
    if (!readAt(in, le64(strtab + 0x18), le64(strtab + 0x20), fileSize, names)) {
        return std::nullopt;
    }
    const std::string_view wanted = kSectionName;
    for (std::size_t i = 0; i < shnum; ++i) {
        const std::uint8_t* s = section(i);
        const std::uint32_t nameAt = le32(s);
        if (nameAt >= names.size()) continue;
        const auto* name = reinterpret_cast<const char*>(names.data() + nameAt);
        // The name table need not end in a null, so the search for one is bounded by what is left
        // of it.
        if (std::string_view(name, strnlen(name, names.size() - nameAt)) != wanted) continue;
        if (le32(s + 4) == kShtNobits) return std::nullopt;
        std::vector<std::uint8_t> bytes;
        const std::uint64_t size = le64(s + 0x20);
        // A longer section is cut to one record; a shorter one is read whole and then refused by
        // decodeRecord. The first section of this name decides, and later ones are not looked at.
        if (!readAt(in, le64(s + 0x18), std::min<std::uint64_t>(size, kRecordSize), fileSize,
                    bytes)) {
            return std::nullopt;
        }
        return decodeRecord(bytes);
    }
    return std::nullopt;
}

// ---- Library ------------------------------------------------------------------------------

Library::~Library() { close(); }

// The source is left with a null handle, so its destructor does not unload the library that now
// belongs here.
Library::Library(Library&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error)) {}

Library& Library::operator=(Library&& other) noexcept {
    // Without this test, a self-assignment would unload the library and lose the handle.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_error = std::move(other.m_error);
    }
    return *this;
}

Library Library::open(const std::string& path) {
    Library lib;
    // glibc takes an empty name as the main program, so dlopen would succeed without loading a
    // library.
    if (path.empty()) {
        lib.m_error = "no library name";
        return lib;
    }
    lib.m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.m_handle) {
        const char* e = dlerror();
        lib.m_error = e ? e : "cannot load " + path;
    }
    return lib;
}

Library Library::openOwnSymbolsFirst(const std::string& path) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer runtime puts its own malloc and the like in front through the global lookup
    // order, which deep binding would reverse for this library.
    return open(path);
#else
    Library lib;
    if (path.empty()) {
        lib.m_error = "no library name";
        return lib;
    }
    lib.m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib.m_handle) {
        const char* e = dlerror();
        lib.m_error = e ? e : "cannot load " + path;
    }
    return lib;
#endif
}

bool Library::holds(const void* address) const {
    if (!m_handle || !address) return false;
    link_map* map = nullptr;
    Dl_info info{};
    if (dlinfo(m_handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    if (dladdr(address, &info) == 0 || !info.dli_fname) return false;
    std::error_code ec;
    // Both names are brought to canonical form, so that a link or a relative path compares equal
    // to the file it leads to. A path error counts as not held.
    const auto own = std::filesystem::weakly_canonical(map->l_name, ec);
    if (ec) return false;
    const auto holder = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return !ec && own == holder;
}

// Pointers obtained from symbol() must not be used afterwards. A repeated call finds a null handle
// and does nothing, so the destructor may follow an explicit close.
void Library::close() {
    if (m_handle) dlclose(m_handle);
    m_handle = nullptr;
}

void* Library::symbol(const char* name) {
    if (!m_handle) {
        m_error = "library not loaded";
        return nullptr;
    }
    // Drops an error left by an earlier call, so that the text fetched below belongs to this
    // lookup. A successful lookup leaves m_error as it was.
    dlerror();
    void* p = dlsym(m_handle, name);
    if (!p) {
        const char* e = dlerror();
        m_error = e ? e : std::string("no symbol ") + name;
    }
    return p;
}

// ---- file names ---------------------------------------------------------------------------

namespace {

// The views point to string literals, so a name returned by linuxFileName stays valid for the
// whole run.
struct FileName {
    std::string_view windows;
    std::string_view ours;
};

// Every module the system names by its Windows file. Programs keep their names in lower case;
// the reboot tool gets a prefix so that it never shadows the system's shutdown.
constexpr FileName kFileNames[] = {
    {"chipterm32.dll", "libchipterm32.so"},
    {"termkit.dll", "libtermkit.so"},
    {"winscard.dll", "libpcsclite.so.1"},
    {"bnksealapi.dll", "libbnksealapi.so"},
    {"zvlstddlg.dll", "libzvlstddlg.so"},
    {"pursecard.dll", "libpursecard.so"},
    {"chiptermpanel.cpl", "libchiptermpanel.so"},
    {"devprep.dll", "libdevprep.so"},
    {"portprobe2.dll", "libportprobe2.so"},
    {"servprep.dll", "libservprep.so"},
    {"setupcleaner.dll", "libsetupcleaner.so"},
    {"zorccid.sys", "libzorccid.so"},
    {"zorccex.sys", "libzorccex.so"},
    {"vrdbus.sys", "libvrdbus.so"},
    {"zorvdusb.sys", "libzorvdusb.so"},
    {"zorq7usb.sys", "libzorq7usb.so"},
    {"zorveda2k.sys", "libzorveda2k.so"},
    // The driver host's test drivers.
    {"zvkdtest.sys", "libzvkdtest.so"},
    {"zvkdbus.sys", "libzvkdbus.so"},
    {"zvkdfail.sys", "libzvkdfail.so"},
    {"termprobe.exe", "termprobe"},
    {"refit98.exe", "refit98"},
    {"bridge98.exe", "bridge98"},
    {"zordfucheck.exe", "zordfucheck"},
    {"seqrun.exe", "seqrun"},
    {"shutdown.exe", "zvshutdown"},
    {"jsigsetup.exe", "jsigsetup"},
    // The device-console tool the setup step runner starts; not ours.
    {"devconp.exe", "devconp"},
};

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The whole name must match: a directory in front or a trailing space finds nothing.
std::optional<std::string_view> linuxFileName(std::string_view windowsName) {
    for (const auto& f : kFileNames) {
        if (sameIgnoringCase(f.windows, windowsName)) return f.ours;
    }
    return std::nullopt;
}

}  // namespace zv::platform
