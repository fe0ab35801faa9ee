/*
 * Checks module paths, version records, library loading and the file name table against two real
 * modules: the test program itself and a small library loaded from ZV_TESTLIB_PATH. Each of the
 * two carries its own copy of the module code, so the same question asked inside the library and
 * in the program must give different answers. Malformed files are made by cutting or patching a
 * copy of the good library, so that each case departs from a readable file in one respect.
 */
#include "zv/platform/module.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using namespace zv::platform;

namespace {

// The expected paths go through realpath as the tested ones do, so a build directory reached
// through a link does not fail the comparison.
std::string canonical(const char* path) {
    char buf[PATH_MAX];
    return realpath(path, buf) ? buf : path;
}

// A file that cannot be opened gives an empty vector, which the size check in the caller catches.
std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Module, PathsOfTheProgramAndOfALoadedLibrary) {
    EXPECT_EQ(programPath(), canonical("/proc/self/exe"));
    EXPECT_EQ(ownModulePath(), programPath());  // this copy is linked into the test program

    Library lib = Library::open(ZV_TESTLIB_PATH);
    ASSERT_TRUE(lib.isOpen()) << lib.error();
    auto ownPath = lib.function<const char* (*)()>("zvTestOwnPath");
    ASSERT_NE(ownPath, nullptr) << lib.error();
    // The call runs inside the library, so its copy of ownModulePath must name the library; the
    // next line asks the same from outside through the function's address.
    EXPECT_EQ(std::string(ownPath()), canonical(ZV_TESTLIB_PATH));
    EXPECT_EQ(modulePathOf(reinterpret_cast<const void*>(ownPath)), canonical(ZV_TESTLIB_PATH));
    // Null lies in no loaded module.
    EXPECT_EQ(modulePathOf(nullptr), "");
}

TEST(Module, VersionRecordsAreEmbeddedPerModule) {
    auto own = ownVersion();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->description, "Module tests");
    EXPECT_EQ(own->internalName, "module_tests");
    EXPECT_EQ(own->originalFilename, "module_tests");
    EXPECT_EQ(own->product, "ZORVA Systems chip-card terminal support");
    // Compared with the record's own numbers, so a new version needs no change here.
    EXPECT_EQ(own->fileVersion(), std::to_string(own->major) + "." + std::to_string(own->minor) +
                                      "." + std::to_string(own->patch) + "." +
                                      std::to_string(own->build));

    Library lib = Library::open(ZV_TESTLIB_PATH);
    ASSERT_TRUE(lib.isOpen());
    auto describe = lib.function<const char* (*)()>("zvTestOwnDescription");
    ASSERT_NE(describe, nullptr);
    const std::string file = std::filesystem::path(ZV_TESTLIB_PATH).filename();
    // The library builds this text from its own record. It matches only when library and program
    // were built with the same version numbers.
    EXPECT_EQ(std::string(describe()), "Module test library " + own->fileVersion() + " " + file);

    // Read from the files without loading them, as the tools report file versions.
    auto fromFile = readVersion(ZV_TESTLIB_PATH);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->description, "Module test library");
    EXPECT_EQ(fromFile->originalFilename, file);
    EXPECT_EQ(fromFile->fileVersion(), own->fileVersion());
    auto program = readVersion(programPath());
    ASSERT_TRUE(program);
    EXPECT_EQ(program->internalName, "module_tests");
}

TEST(Module, FilesWithoutARecordOrMalformedGiveNothing) {
    EXPECT_FALSE(readVersion("/nonexistent/libnothing.so"));
    EXPECT_FALSE(readVersion("/bin/sh"));  // an ELF file of someone else: no record

    const std::vector<char> good = fileBytes(ZV_TESTLIB_PATH);
    // Makes sure that the cut to 64 bytes really removes something and that the patched header
    // fields exist.
    ASSERT_GT(good.size(), 1024u);
    char tmpl[] = "/tmp/zv-elf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The patches are little-endian and aim at header fields that readVersion checks: fe ff at
    // 0x3E gives name table index 65534, which must be below the section count, and the eight
    // bytes at 0x28 give a table offset of 0xffffffffffff, far past the end. A file of 64 bytes
    // passes the header read but has no room left for the section table.
    struct Case {
        const char* name;
        std::size_t keep;                 // bytes of the good file kept
        std::size_t patchAt;              // where to overwrite ...
        std::vector<unsigned char> with;  // ... with these bytes
    } const cases[] = {
        {"empty", 0, 0, {}},
        {"header only", 64, 0, {}},
        {"cut in the middle", good.size() / 2, 0, {}},
        {"section table far away", good.size(), 0x28, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
        {"section count huge", good.size(), 0x3C, {0xff, 0xff}},
        {"name table index out of range", good.size(), 0x3E, {0xfe, 0xff}},
        {"32-bit class", good.size(), 4, {1}},
        {"not ELF", good.size(), 0, {'M', 'Z'}},
    };
    for (const auto& c : cases) {
        std::vector<char> bytes(good.begin(), good.begin() + static_cast<long>(c.keep));
        // The second condition keeps a patch inside the bytes that were kept.
        for (std::size_t i = 0; i < c.with.size() && c.patchAt + i < bytes.size(); ++i) {
            bytes[c.patchAt + i] = static_cast<char>(c.with[i]);
        }
        const std::string path = dir + "/case.so";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before readVersion opens it. Opening for output also empties the file left by
        // the previous case.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
        EXPECT_FALSE(readVersion(path)) << c.name;
    }
    std::filesystem::remove_all(dir);
}

TEST(Module, LoadFailuresSayWhy) {
    Library missing = Library::open("/nonexistent/libmissing.so");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_NE(missing.error().find("libmissing.so"), std::string::npos);
    // With no handle, symbol() returns null before it reaches dlsym.
    EXPECT_EQ(missing.symbol("CT_init"), nullptr);
    EXPECT_FALSE(Library::open("").isOpen());

    Library lib = Library::open(ZV_TESTLIB_PATH);
    ASSERT_TRUE(lib.isOpen());
    EXPECT_EQ(lib.symbol("CT_init"), nullptr);
    // The text must name the symbol, whether it comes from the loader or from the fallback.
    EXPECT_NE(lib.error().find("CT_init"), std::string::npos);
    Library moved = std::move(lib);
    // Reading the moved-from object is intended: the move constructor promises it a null handle,
    // and the library stays loaded through the new owner.
    EXPECT_FALSE(lib.isOpen());
    EXPECT_NE(moved.symbol("zvTestOwnPath"), nullptr);
}

// Mixed case must match, while a missing extension, a full path, an empty name and a trailing
// space must not, since names are compared whole.
TEST(Module, WindowsFileNamesMapToOursWithoutCase) {
    struct Case {
        const char* windows;
        const char* ours;  // null: not in the table
    } const cases[] = {
        {"chipterm32.dll", "libchipterm32.so"},
        {"CHIPTERM32.DLL", "libchipterm32.so"},
        {"TermKit.dll", "libtermkit.so"},
        {"winscard.dll", "libpcsclite.so.1"},
        {"BnkSealApi.dll", "libbnksealapi.so"},
        {"ZVLStdDlg.dll", "libzvlstddlg.so"},
        {"pursecard.dll", "libpursecard.so"},
        {"zorccex.sys", "libzorccex.so"},
        {"ChiptermPanel.cpl", "libchiptermpanel.so"},
        {"ShutDown.exe", "zvshutdown"},
        {"termkit", nullptr},
        {"C:\\Windows\\winscard.dll", nullptr},
        {"", nullptr},
        {"termkit.dll ", nullptr},
    };
    for (const auto& c : cases) {
        auto got = linuxFileName(c.windows);
        if (c.ours) {
            // Stops the test before an empty optional would be dereferenced below.
            ASSERT_TRUE(got) << c.windows;
            EXPECT_EQ(*got, c.ours);
        } else {
            EXPECT_FALSE(got) << c.windows;
        }
    }
}

namespace {

// Symbol lookup through a handle also searches the library's dependencies, so a found address
// alone does not prove whose it is; holds() decides that by file.
TEST(Module, ALibraryLoadedOwnSymbolsFirstHoldsOnlyItsOwnAddresses) {
    using zv::platform::Library;
    Library lib = Library::openOwnSymbolsFirst(ZV_TESTLIB_PATH);
    ASSERT_TRUE(lib.isOpen()) << lib.error();
    void* own = lib.symbol("zvTestOwnPath");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(lib.holds(own));
    // An address of the program, and one of a library the test library depends on.
    EXPECT_FALSE(lib.holds(reinterpret_cast<const void*>(&zv::platform::programPath)));
    EXPECT_FALSE(lib.holds(reinterpret_cast<const void*>(&std::strlen)));
    EXPECT_FALSE(lib.holds(nullptr));
    EXPECT_FALSE(Library::openOwnSymbolsFirst("").isOpen());
    // An object that was never opened holds nothing, not even an address that is valid in a loaded
    // library.
    EXPECT_FALSE(Library{}.holds(own));
}

}  // namespace
