// Module information and loading: where a module and the program live, the version record each
// of our libraries and programs carries, run-time loading by path, and the one table that maps
// the Windows file names the callers use to ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// The running program's file (/proc/self/exe); empty when it cannot be read.
std::string programPath();

// The file of the loaded module (library or program) that holds address, made absolute;
// empty when no module holds it.
std::string modulePathOf(const void* address);

// The file of the module this copy of the library is linked into: each of our shared
// libraries carries its own copy, so inside libtermkit.so this names libtermkit.so.
std::string ownModulePath();

// What zv_embed_version() puts into a library or program (see cmake/ZvBuild.cmake).
struct VersionRecord {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    std::uint16_t build = 0;
    std::string product;
    std::string description;
    std::string originalFilename;  // the file as built, e.g. "libtermkit.so"
    std::string internalName;      // the build target

    // "major.minor.patch.build"
    std::string fileVersion() const;
};

// The record of the module this copy of the library is linked into; nothing when that module
// embeds none.
std::optional<VersionRecord> ownVersion();

// The record embedded in a library or program file, read from the file without loading it;
// nothing when the file has none or is no well-formed ELF file.
std::optional<VersionRecord> readVersion(const std::string& path);

// A library loaded at run time, unloaded when the object goes.
class Library {
  public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads with all symbols resolved now and kept local to the library. On failure the object
    // is not open and error() tells why.
    static Library open(const std::string& path);
    // The same, with the library's own symbols bound before those of the libraries loaded
    // earlier: a library that exports the names its loader exports calls its own, never the
    // loader's. (Under a sanitizer runtime, which cannot load so, like open().)
    static Library openOwnSymbolsFirst(const std::string& path);
    // Whether the address lies in this library's own file, not in a library it depends on.
    bool holds(const void* address) const;

    bool isOpen() const { return m_handle != nullptr; }
    void close();
    const std::string& error() const { return m_error; }

    // The address of an exported symbol, or null (then error() tells why).
    void* symbol(const char* name);
    template <class F>
    F function(const char* name) {
        return reinterpret_cast<F>(symbol(name));
    }

  private:
    void* m_handle = nullptr;
    std::string m_error;
};

// Our file for a Windows file name ("winscard.dll" -> "libpcsclite.so.1"), compared without
// case; nothing for a name not in the table.
std::optional<std::string_view> linuxFileName(std::string_view windowsName);

}  // namespace zv::platform
