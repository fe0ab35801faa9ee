// The built libtermkit.so as the diagnosis program and the control panel use it: loaded with
// dlopen, its functions looked up by name. Its exports, the forwarding to another CT-API
// library, and the ports and readers of every class it finds: COM ports on pty pairs (the
// machine's serial device map names them), converters served on the driver host's socket, PC/SC
// readers of a private pcscd.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "termkit.h"
#include "zv/platform/device.h"
#include "zv/platform/registry.h"
#include "zv/sim/block_reader.h"
#include "zv/sim/controls.h"
#include "zv/sim/converter_host.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/private_pcscd.h"
#include "zv/testsupport/exports.h"
#include "zv/testsupport/pty.h"

namespace {

namespace reg = zv::platform;
using Names = std::vector<std::string>;

// The list is a run of null-terminated names closed by an empty one. The position moves on by the
// name's length plus one: "COM7" at 0 puts the next name at 5, and a null found there ends the
// loop. The size is tested before the character is read, so a list that fills the vector also ends
// the loop. A name needs its null inside the vector, because the string constructor reads up to
// it.
Names entries(const std::vector<char>& list) {
    Names out;
    for (std::size_t at = 0; at < list.size() && list[at];) {
        out.emplace_back(list.data() + at);
        at += out.back().size() + 1;
    }
    return out;
}

// The library's functions, bound by name as its programs bind them.
struct TermKit {
    // Stays null when SetUp fails before or at dlopen; TearDown tests it before it calls into the
    // library.
    void* handle = nullptr;
    // F is a function type, not a pointer type. The cast checks nothing, so the type given must be
    // the one that belongs to the name. An unknown name gives null, and calling that crashes the
    // test.
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
};

// The environment variables are set before the library is loaded, so that it finds the test's own
// directory from the start. The fixture does not dlclose the handle: within one process the
// library stays mapped between tests and keeps its state, which is why TearDown has to undo the
// forwarding and close the terminal.
class TermKitLibrary : public ::testing::Test {
  protected:
    std::string m_dir;
    TermKit lib;

    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so this must be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/zv-tklib-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        // Must name the same directory that the converter host is started in further down, or the
        // library and the host would not meet.
        setenv("ZV_DRVHOST_DIR", (m_dir + "/drvhost").c_str(), 1);
        // As a program binds it; the global flag is the worst case for a forwarded library.
        lib.handle = dlopen(ZV_TERMKIT_SO, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(lib.handle, nullptr) << dlerror();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so the library may not
        // be there.
        if (lib.handle) {
            // Unloading comes first so that the CT_close after it reaches this library's own core.
            // In the other order the close would go to a library that is still being forwarded to.
            // The results are ignored, since a test may have left nothing to undo.
            lib.fn<TmKit_CTUnload_t>("TmKit_CTUnload")();
            lib.fn<CT_close_t>("CT_close")(1);
        }
        unsetenv("ZV_DRVHOST_DIR");
        std::filesystem::remove_all(m_dir);
    }
    // The value's name is the tty path and its data is the COM name, so the map is read from
    // device to port. The stored length counts the closing null. A failed ASSERT leaves just this
    // helper, and the calling test goes on.
    void putComPort(const std::string& tty, const char* com) {
        reg::HKEY key{};
        ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, reg::kSerialDeviceMapKey,
                                    reg::KEY_ALL_ACCESS, &key),
                  reg::ERROR_SUCCESS);
        reg::regSetValue(key, tty.c_str(), reg::REG_SZ, reinterpret_cast<const uint8_t*>(com),
                         static_cast<uint32_t>(std::strlen(com) + 1));
        reg::regCloseKey(key);
    }
    void putTiming(const char* name, uint32_t value) {
        reg::HKEY key{};
        ASSERT_EQ(
            reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\CT_API\\TIMINGS",
                              reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
        // The DWORD is laid out low byte first, so 100 becomes 64 00 00 00 in hex. The upper two
        // bytes are fixed at zero, so a value has to fit in 16 bits.
        const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0};
        reg::regSetValue(key, name, reg::REG_DWORD, b, 4);
        reg::regCloseKey(key);
    }
    // Asks the library for the class's base name and hands it straight back, as
    // TmKit_EnumeratePorts wants both the class and the name. The vector starts zeroed, so a list
    // that was not written reads as empty.
    Names ports(int portClass) {
        std::vector<char> list(8192);
        EXPECT_EQ(
            lib.fn<TmKit_EnumeratePorts_t>("TmKit_EnumeratePorts")(
                portClass, lib.fn<TmKit_GetBasicPortName_t>("TmKit_GetBasicPortName")(portClass),
                list.data(), static_cast<int>(list.size()), nullptr, 0, 1),
            TMKIT_OK);
        return entries(list);
    }
    Names scan(int portClass) {
        std::vector<char> list(8192);
        // The size is passed both by value and by address. The vector itself keeps its full
        // length, so the closing empty name decides where the list ends, not this variable.
        int size = static_cast<int>(list.size());
        EXPECT_EQ(lib.fn<TmKit_EnumerateReaderEx_t>("TmKit_EnumerateReaderEx")(
                      portClass, list.data(), size, &size, nullptr, nullptr, 0),
                  TMKIT_OK);
        return entries(list);
    }
    // Stores the port string as a numbered port through parameter id 4, examines the reader by
    // that number and deletes the entry again, so the next call starts without it. The result
    // joins return code and reader name, as in "0 ZORVA Systems", so that one comparison covers
    // both.
    std::string examine(const std::string& port) {
        auto setStr = lib.fn<TmKit_RegistrySetStrParam_t>("TmKit_RegistrySetStrParam");
        auto examineEx = lib.fn<TmKit_ExamineReaderOnPortEx_t>("TmKit_ExamineReaderOnPortEx");
        auto remove = lib.fn<TmKit_DeletePortIndex_t>("TmKit_DeletePortIndex");
        EXPECT_EQ(setStr(4, 1111, port.c_str()), TMKIT_OK);
        char name[256], version[256], info[256];
        int type = -1;
        const int rc =
            examineEx(1111, name, sizeof name, version, sizeof version, &type, info, sizeof info);
        remove(1111);
        return std::to_string(rc) + " " + name;
    }
};

// Comparing whole sets makes an additional export fail the test just as a missing one does. A new
// public function therefore has to be entered here.
TEST_F(TermKitLibrary, ExportsExactlyTheCtApiAndTheTwentySixUtilities) {
    const std::set<std::string> names = zv::testsupport::exportedNames(ZV_TERMKIT_SO);
    const std::set<std::string> expected = {"CT_close",
                                            "CT_data",
                                            "CT_init",
                                            "TmKit_CTLoad",
                                            "TmKit_CTUnload",
                                            "TmKit_ConfigPortIndex",
                                            "TmKit_ConfigureReaderOnPort",
                                            "TmKit_DeletePortIndex",
                                            "TmKit_DetectProtocollType",
                                            "TmKit_EnumRdrStatic",
                                            "TmKit_EnumeratePorts",
                                            "TmKit_EnumerateReader",
                                            "TmKit_EnumerateReaderEx",
                                            "TmKit_ExamineReaderOnPort",
                                            "TmKit_ExamineReaderOnPortEx",
                                            "TmKit_GetAsStringFromPortName",
                                            "TmKit_GetBasicPortName",
                                            "TmKit_GetDllParam",
                                            "TmKit_GetDllParamName",
                                            "TmKit_GetFromEnumRdrStatic",
                                            "TmKit_GetPnPString",
                                            "TmKit_GetStrFromPortName",
                                            "TmKit_RegistryGetDWParam",
                                            "TmKit_RegistryGetStrParam",
                                            "TmKit_RegistrySetDWParam",
                                            "TmKit_RegistrySetStrParam",
                                            "TmKit_SetAsStringToPortName",
                                            "TmKit_SetDllParam",
                                            "TmKit_SetStrToPortName"};
    EXPECT_EQ(names, expected);
    // Two pairs of names lead to the same address: they count as separate exports but are one
    // function each.
    EXPECT_EQ(dlsym(lib.handle, "TmKit_GetDllParam"), dlsym(lib.handle, "TmKit_GetDllParamName"));
    EXPECT_EQ(dlsym(lib.handle, "TmKit_GetStrFromPortName"),
              dlsym(lib.handle, "TmKit_GetAsStringFromPortName"));
}

TEST_F(TermKitLibrary, ForwardsToASecondCtApiLibraryThatNeverCallsBackIntoThisOne) {
    auto load = lib.fn<TmKit_CTLoad_t>("TmKit_CTLoad");
    auto unload = lib.fn<TmKit_CTUnload_t>("TmKit_CTUnload");
    auto init = lib.fn<CT_init_t>("CT_init");
    auto data = lib.fn<CT_data_t>("CT_data");
    auto close = lib.fn<CT_close_t>("CT_close");
    EXPECT_EQ(load(ZV_TESTLIB_SO, 0), TMKIT_OK);
    // RTLD_NOLOAD gives a handle only if the library is already in the process. That proves the
    // load above took effect, and it reaches the same instance whose call record is read below.
    void* other = dlopen(ZV_TESTLIB_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(other, nullptr);
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(other, "TestCalls"));
    EXPECT_EQ(init(3, 4), 0);
    uint8_t command[] = {0x20, 0x13, 0x00, 0x46, 0x00};
    uint8_t dad = 1, sad = 2, answer[16];
    unsigned short length = sizeof answer;
    // The command is five bytes long, which is the 5 of "data 3 5" in the record.
    EXPECT_EQ(data(3, &dad, &sad, sizeof command, command, &length, answer), 0);
    EXPECT_EQ(close(3), 0);
    // Its own CT_close answers its own CT_init: never this library's (that would have forwarded
    // back to it), or, where the loader cannot keep a library's symbols to itself (a sanitizer
    // runtime), the refusal of the call-back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string own = "own close -128;";
#else
    const std::string own = "own close 42;";
#endif
    // The record is read while the second library is still mapped. Its own close stands between
    // init and data because it happens inside the forwarded CT_init.
    EXPECT_EQ(std::string(calls()), "init 3 4;" + own + "data 3 5;close 3;");
    // Gives back the reference taken by the dlopen above, so that the test does not keep the
    // library mapped past the unload.
    dlclose(other);
    EXPECT_EQ(unload(), TMKIT_OK);
    EXPECT_EQ(init(3, 4), -1) << "the own core again: port 4 has no port name that opens";
    EXPECT_EQ(close(3), -1);
}

TEST_F(TermKitLibrary, OnlyTheEntriesALibraryExportsForwardAndOnlyAbsolutePathsLoad) {
    auto load = lib.fn<TmKit_CTLoad_t>("TmKit_CTLoad");
    auto init = lib.fn<CT_init_t>("CT_init");
    auto close = lib.fn<CT_close_t>("CT_close");
    EXPECT_EQ(load(ZV_TESTLIB_INIT_ONLY_SO, 0), TMKIT_OK);
    EXPECT_EQ(init(3, 4), 0);
    // Terminal 3 was opened in the other library, so the own core knows nothing of it and refuses.
    EXPECT_EQ(close(3), -1) << "CT_close is the own core's";
    // A bare file name, this library itself, a file that does not exist and an empty path.
    for (const std::string& path :
         {std::string(std::filesystem::path(ZV_TESTLIB_SO).filename()), std::string(ZV_TERMKIT_SO),
          m_dir + "/missing.so", std::string()}) {
        // The load reports TMKIT_OK for these paths too, so the refusal shows only in CT_init. The
        // -1 also proves that the library loaded before them no longer answers.
        EXPECT_EQ(load(path.c_str(), 1), TMKIT_OK) << path;
        EXPECT_EQ(init(3, 4), -1) << path << ": nothing is forwarded";
    }
}

TEST_F(TermKitLibrary, FindsAndExaminesReadersOfEveryClass) {
    // The probes run on real time: the readers' waits as short as the settings allow.
    for (const char* timing : {"Q7DSRRespActive", "Q7WaitForPnPString", "VedaWaitForPnPString"}) {
        // Written before the scan that uses them. The defaults that params_test.cpp lists for
        // these three are 2000, 1500 and 600.
        putTiming(timing, 100);
    }
    // COM: a block reader and a native reader on pty pairs, named by the serial device map.
    zv::testsupport::PtyPair blockPty, nativePty;
    // Declared before the runners that use their master ends: destruction runs in reverse, so the
    // runners go first.
    ASSERT_TRUE(blockPty.ok() && nativePty.ok());
    zv::sim::PtyReaderRunner blockRunner(blockPty.master(),
                                         std::make_shared<zv::sim::BlockReader>());
    zv::sim::PtyReaderRunner nativeRunner(nativePty.master(),
                                          std::make_shared<zv::sim::NativeReader>());
    putComPort(blockPty.slavePath(), "COM7");
    putComPort(nativePty.slavePath(), "COM8");
    // USB: a native reader behind a converter on the driver host's socket.
    zv::sim::ConverterHost host;
    // Slot 0 is the number at the end of USBVEDA0 in the port list below.
    host.add(0,
             std::make_shared<zv::sim::ConverterModel>(std::make_shared<zv::sim::NativeReader>()));
    ASSERT_TRUE(host.start(m_dir + "/drvhost"));
    // PC/SC: a reader of a private pcscd.
    zv::sim::PrivatePcscd pcscd;
    // Reader, driver and card are in place before the daemon starts, so the scan finds a reader
    // that already holds a card.
    auto reader = pcscd.addReader({"ZORVA CCID Reader", "ZORVA", "CCID", "0001"});
    zv::sim::installCcidDriver(*reader, {}, zv::sim::ByteOrder::LittleEndian, {});
    reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    pcscd.start();

    EXPECT_EQ(ports(0), (Names{"COM7", "COM8"}));
    EXPECT_EQ(ports(1), (Names{"\\\\.\\USBVEDA0"}));
    EXPECT_EQ(ports(2), (Names{pcscd.readerName(0)}));
    const Names found = scan(TMKIT_CLASS_ALL);
    // An ASSERT, because the lines below index four entries. The order they rely on is COM, USB,
    // PC/SC.
    ASSERT_EQ(found.size(), 4u) << ::testing::PrintToString(found);
    // Thirteen characters cover class, port and the next two fields; what follows is left open.
    // The third field tells the readers apart: 1 for the block reader, 2 for the native reader on
    // COM as well as on USB, 3 for PC/SC.
    EXPECT_EQ(found[0].substr(0, 13), "COM;COM7;1;1;");
    EXPECT_EQ(found[1].substr(0, 13), "COM;COM8;2;1;");
    EXPECT_EQ(found[2].substr(0, 21), "USB;\\\\.\\USBVEDA0;2;1;");
    // Five characters for "PCSC;", then the name as pcscd reports it, then three for ";3;".
    EXPECT_EQ(found[3].substr(0, 5 + pcscd.readerName(0).size() + 3),
              "PCSC;" + pcscd.readerName(0) + ";3;");
    // A complete scan entry serves as the port string, so what the scan returns must be accepted
    // back unchanged.
    EXPECT_EQ(examine(found[0]), "0 ZORVA Systems");
    for (std::size_t i = 1; i < found.size(); ++i) {
        EXPECT_EQ(examine(found[i]).substr(0, 2), "0 ") << found[i];
    }
    host.stop();
}

}  // namespace
