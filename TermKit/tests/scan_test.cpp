// The reader scan: which port strings are probed and which are listed (on scripted probes), how
// the list is cut for the caller, its progress window, cancel and scan log; then real probes on
// simulated readers of every class, a probe that hangs, the examination of what was found and a
// reader's configuration.
#include <algorithm>
#include <cstring>
#include <map>

#include "PortTypes.h"
#include "TraceLog.h"
#include "scripted_helper_fixture.h"
#include "settings_fixture.h"
#include "termkit_fixture.h"
#include "zv/platform/dialog.h"
#include "zv/sim/block_reader.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"

namespace {

using namespace tktest;
using std::chrono::milliseconds;

// ---- Scripted probes -------------------------------------------------------------------------

// The probe's answers by "device;type", and what it saw.
struct Script {
    // Keys are the device text, a semicolon and the type, such as "COM1;1"; a key without an entry
    // makes the probe answer with a default ProbeResult.
    std::map<std::string, tmkit::ProbeResult> answers;
    Names probed;
    // Grows in step with probed: element i holds the options, by name, that were in force during
    // probe i.
    std::vector<std::map<std::string, uint32_t>> options;
};
// The probe is a plain function and gets no context, so it finds the running test's script here.
// SetUp sets this before a scan can start; TearDown of the base class removes the probe function
// before the script member is destroyed.
Script* g_script = nullptr;

// Stands in for the real probe. It reads back the port string the scan stored under the given
// index, records it with the options in force and answers from the script. The time limit is
// ignored.
tmkit::ProbeResult scripted(uint16_t port, milliseconds) {
    char name[512];
    RegistryGetPortName(port, name, sizeof name);
    char device[256];
    char type[16];
    // Fields are counted from 0, so "COM;COM1;1;1;" gives device COM1 and type 1, and the key
    // becomes "COM1;1".
    PortNameGetField(1, name, device, sizeof device);
    PortNameGetField(2, name, type, sizeof type);
    const std::string key = std::string(device) + ";" + type;
    g_script->probed.push_back(key);
    // What the helper reported so far (a cancel) is in before the probe ends.
    zv::platform::syncDialogHelper();
    std::map<std::string, uint32_t> seen;
    for (int o : {OptionGetPortType, OptionSetPortType, OptionDefaultPortType,
                  OptionDefaultProtocollType, OptionUseOnlyDefaultProtocoll}) {
        // Preset to a value that the checks do not expect, so an option the call leaves unwritten
        // cannot pass for 0.
        uint32_t v = 99;
        RegistryGetOption(o, &v);
        seen[kOptionTable[o].name] = v;
    }
    g_script->options.push_back(seen);
    const auto it = g_script->answers.find(key);
    return it == g_script->answers.end() ? tmkit::ProbeResult{} : it->second;
}

class ScanScripted : public TermKitTest {
  protected:
    // A member, so each test starts with no answers and no recorded probes.
    Script script;
    void SetUp() override {
        // The base class goes first: it points the registry and the profile folder to a private
        // directory, which the later calls then use.
        TermKitTest::SetUp();
        g_script = &script;
        tmkit::SetProbeFunction(scripted);
        // Two lines with a gap between them: the scan has to offer COM1 and COM3 and must not
        // assume that the numbers are consecutive.
        for (int n : {1, 3}) {
            ASSERT_TRUE(zv::platform::plugMemorySerialLine(
                n, std::make_shared<zv::platform::MemorySerialLine>()));
        }
    }
    // The text "scan" is the title that the window test and the trace test look for. The buffer's
    // length and *size are separate limits: size holds the room on entry and the list's length
    // after a successful scan.
    int scan(int portClass, std::vector<char>& buffer, int* size, int flags = 0) {
        return TmKit_EnumerateReaderEx(portClass, buffer.data(), static_cast<int>(buffer.size()),
                                       size, nullptr, "scan", flags);
    }
};

// Both answers put the reader on the list; they differ in that a match also ends the probing of
// further types on that device.
constexpr tmkit::ProbeResult kMatched{true, true, false};
constexpr tmkit::ProbeResult kAnswered{true, false, false};

// COM1 matches at type 1, so its type 2 is skipped. COM3 only answers at type 1, so type 2 is
// tried as well, and both of its entries are listed.
TEST_F(ScanScripted, AMatchOnADeviceEndsItsProbesAnOtherAnswerDoesNot) {
    script.answers = {{"COM1;1", kMatched}, {"COM3;1", kAnswered}, {"COM3;2", kMatched}};
    // Filled with 'x' so that the zeros found later must have been written by the scan.
    std::vector<char> buffer(1024, 'x');
    int size = static_cast<int>(buffer.size());
    ASSERT_EQ(scan(PORT_COM, buffer, &size), TMKIT_OK);
    // Types 0 and 4 are never probed; COM1's type 2 is not after its match.
    EXPECT_EQ(script.probed, (Names{"COM1;1", "COM3;1", "COM3;2"}));
    EXPECT_EQ(entries(buffer.data(), buffer.size()),
              (Names{"COM;COM1;1;1;serial reader at COM1: Q7/Veda Pro",
                     "COM;COM3;1;1;serial reader at COM3: Q7/Veda Pro",
                     "COM;COM3;2;1;serial reader at COM3: Veda/LumiVEX/DYAD"}));
    // Starts at 1 for the empty text that ends the list; each entry adds its characters and its
    // own zero. Here that is 1 + 48 + 48 + 54 = 151.
    std::size_t length = 1;
    for (const std::string& e : entries(buffer.data(), buffer.size())) length += e.size() + 1;
    EXPECT_EQ(static_cast<std::size_t>(size), length);
    // CT_init of a probe takes exactly the port string and its type, and stores nothing.
    for (std::size_t i = 0; i < script.options.size(); ++i) {
        EXPECT_EQ(script.options[i]["GetPortType"], 0u);
        EXPECT_EQ(script.options[i]["SetPortType"], 2u);
        EXPECT_EQ(script.options[i]["UseOnlyDefaultProtocoll"], 1u);
        EXPECT_EQ(script.options[i]["DefaultPortType"], 0u);
    }
    // The third probe is "COM3;2", so the default protocol has to be that string's type, 2.
    EXPECT_EQ(script.options[2]["DefaultProtocollType"], 2u);
    // Nothing of it is left in the settings: no options written, no port 99.
    for (const char* o : {"GetPortType", "SetPortType", "DefaultPortType", "DefaultProtocollType",
                          "UseOnlyDefaultProtocoll"}) {
        // The value has to be absent, not just 0: a leftover entry would change how later CT_init
        // calls of the same settings behave.
        EXPECT_EQ(zvtest::dwordAt(zv::platform::HKEY_LOCAL_MACHINE, kSettingsKey, o), std::nullopt)
            << o;
    }
    EXPECT_EQ(portName(99), "");
    EXPECT_EQ(zvtest::textAt(zv::platform::HKEY_LOCAL_MACHINE, kSettingsKey, "Port99"),
              std::nullopt);
}

TEST_F(ScanScripted, ClassesWithoutReadersGiveAnEmptyList) {
    std::vector<char> buffer(64, 'x');
    // Class numbers without readers are no error: the scan succeeds, and size 1 counts the single
    // zero of an empty list.
    for (int c : {3, 5, -1}) {
        int size = 64;
        EXPECT_EQ(scan(c, buffer, &size), TMKIT_OK) << c;
        EXPECT_EQ(size, 1);
        EXPECT_EQ(buffer[0], '\0');
    }
    EXPECT_TRUE(script.probed.empty());
}

TEST_F(ScanScripted, TheListIsCutToWhatTheCallerHasRoomFor) {
    script.answers = {{"COM1;1", kAnswered}};  // 48 bytes and the final zero
    // In each row, buffer is the length passed and size the in/out value, where nullopt passes a
    // null pointer. The smaller of the two is the limit. A list that is cut reports one byte less
    // than the limit, so 10 gives 9 and 20 gives 19, while a limit of 0 gives 0.
    struct Case {
        const char* name;
        std::size_t buffer;
        std::optional<int> size;
        int result;
        int delivered;
    } const cases[] = {
        {"room for all", 64, 64, TMKIT_OK, 49},
        {"exactly", 64, 49, TMKIT_OK, 49},
        {"size 10", 64, 10, TMKIT_BUFFER_TOO_SMALL, 9},
        {"size 0", 64, 0, TMKIT_BUFFER_TOO_SMALL, 0},
        {"a buffer smaller than its size", 20, 64, TMKIT_BUFFER_TOO_SMALL, 19},
        {"no size: the buffer's", 30, std::nullopt, TMKIT_BUFFER_TOO_SMALL, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes more than the call is told about; the first of them is checked below for an
        // overrun.
        std::vector<char> buffer(c.buffer + 8, 'x');
        int size = c.size.value_or(0);
        EXPECT_EQ(TmKit_EnumerateReaderEx(PORT_COM, buffer.data(), static_cast<int>(c.buffer),
                                          c.size ? &size : nullptr, nullptr, nullptr, 0),
                  c.result);
        if (c.size) {
            EXPECT_EQ(size, c.delivered);
        }
        // With nothing delivered there is no last byte, and the index 0 - 1 would wrap around to a
        // huge number.
        if (c.delivered > 0) {
            EXPECT_EQ(buffer[static_cast<std::size_t>(c.delivered) - 1], '\0');
        }
        EXPECT_EQ(buffer[c.buffer], 'x') << "nothing past the caller's buffer";
    }
    // Only the length.
    int size = 64;
    // A null buffer is a length query: the result is OK although nothing is copied. The entry has
    // 47 characters, so with its zero and the list's final zero the length is 49.
    EXPECT_EQ(TmKit_EnumerateReaderEx(PORT_COM, nullptr, 0, &size, nullptr, nullptr, 0), TMKIT_OK);
    EXPECT_EQ(size, 49);
}

TEST_F(ScanScripted, TheProgressWindowFollowsThePortsAndItsCancelEndsTheScan) {
    script.answers = {{"COM1;1", kAnswered}};
    {
        // Lives in its own block so that this dialog environment is gone before the second one,
        // with its scripted cancel, is set up.
        zvtest::DialogEnvironment env;
        std::vector<char> buffer(256);
        int size = 256;
        ASSERT_EQ(scan(PORT_COM, buffer, &size,
                       TMKIT_SCAN_PROGRESS | TMKIT_SCAN_DEVICE | TMKIT_SCAN_CANCEL),
                  TMKIT_OK);
        const auto lines = env.synced();
        // Takes the window's id from the first line: the text from position 5, just after "OPEN ",
        // up to the next space. The expected lines are built with it because the id is not fixed.
        const std::string id = lines[0].substr(5, lines[0].find(' ', 5) - 5);
        auto has = [&](const std::string& l) {
            return std::find(lines.begin(), lines.end(), l) != lines.end();
        };
        EXPECT_EQ(lines[0], "OPEN " + id + " progress");
        EXPECT_TRUE(has("SET " + id + " title scan"));
        EXPECT_TRUE(has("SET " + id + " cancelVisible 1"));
        EXPECT_TRUE(has("SET " + id + " device COM1"));
        EXPECT_TRUE(has("SET " + id + " device COM3"));
        EXPECT_TRUE(has("SET " + id + " pos 12")) << "100 / 8 port strings per step";
        EXPECT_TRUE(has("SET " + id + " pos 100"));
        EXPECT_EQ(lines.back(), "CLOSE " + id);
    }
    // This environment answers the opening of the window with a cancel, so the scan is stopped at
    // its very start.
    zvtest::DialogEnvironment env({"OPEN cancel"});
    std::vector<char> buffer(256, 'x');
    int size = 256;
    script.probed.clear();
    EXPECT_EQ(scan(TMKIT_CLASS_ALL, buffer, &size, TMKIT_SCAN_PROGRESS | TMKIT_SCAN_CANCEL),
              TMKIT_CANCELLED);
    // After a cancel the size keeps its input value and must not be read as a list length; only
    // the buffer is turned into an empty list.
    EXPECT_EQ(size, 256) << "nothing delivered";
    EXPECT_EQ(buffer[0], '\0');
    // The cancel is in by the end of the first probe (which syncs the helper), or already
    // before it when the helper was quick.
    EXPECT_LE(script.probed.size(), 1u) << "the probes after the cancel are not made";
    // The temporary port has to be removed on the cancelled path too, not only after a full scan.
    EXPECT_EQ(portName(99), "");
}

TEST_F(ScanScripted, WithoutAWindowTheProgressGoesToTheTrace) {
    // With no window available, the same flags must still report title, device and percentage, now
    // as trace lines.
    zvtest::DialogEnvironment env(zvtest::DialogEnvironment::Peer::Headless);
    // Level and file name are set before LogCreate, so that they are in place when the log is
    // started.
    RegistrySetLogLevel(1);
    RegistrySetLogfileName((m_dir + "/trace.log").c_str(), 300);
    LogCreate(nullptr, nullptr);
    std::vector<char> buffer(256);
    int size = 256;
    ASSERT_EQ(scan(PORT_COM, buffer, &size, TMKIT_SCAN_PROGRESS | TMKIT_SCAN_DEVICE), TMKIT_OK);
    const std::string t = file(m_dir + "/trace.log");
    EXPECT_NE(t.find("//(progress): scan"), std::string::npos) << t;
    EXPECT_NE(t.find("//(progress): COM3"), std::string::npos);
    EXPECT_NE(t.find("//(progress): 12 %"), std::string::npos);
    EXPECT_NE(t.find("//(progress): 100 %"), std::string::npos);
    // The string is traced as it is probed, with its last field still empty; the descriptive name
    // appears only in the list entries.
    EXPECT_NE(t.find("//(TmKit_EnumerateReaderEx): scanning on COM;COM1;1;1;"), std::string::npos);
}

TEST_F(ScanScripted, TheScanLogTakesEveryLineWhileTheSettingsStayAsTheyWere) {
    script.answers = {{"COM3;2", kMatched}};
    // Written straight to the registry, so the check at the end can tell whether the scan log's
    // own settings leaked into the stored ones.
    zvtest::putDword(zv::platform::HKEY_LOCAL_MACHINE, kSettingsKey, "LogLevel", 1);
    const std::string own = m_dir + "/scan.log";
    // The call is expected to return TMKIT_UNSUPPORTED although the value takes effect: the scan
    // log is read back from this very file below. The same holds for the other SetDllParam calls
    // in these tests.
    ASSERT_EQ(TmKit_SetDllParam("LogFileName", own.c_str()), TMKIT_UNSUPPORTED);
    std::vector<char> buffer(256);
    int size = 256;
    ASSERT_EQ(scan(PORT_COM, buffer, &size, TMKIT_SCAN_LOG), TMKIT_OK);
    const std::string t = file(own);
    EXPECT_NE(t.find("//(TmKit_EnumerateReaderEx): entering at  "), std::string::npos) << t;
    // Both outcomes are logged: COM1 with type 1 has no scripted answer, while COM3 with type 2
    // matches and appears with its full list entry.
    EXPECT_NE(t.find("no reader detected on COM;COM1;1;1;"), std::string::npos);
    EXPECT_NE(t.find("reader COM;COM3;2;1;serial reader at COM3: Veda/LumiVEX/DYAD detected"),
              std::string::npos);
    EXPECT_EQ(zvtest::dwordAt(zv::platform::HKEY_LOCAL_MACHINE, kSettingsKey, "LogLevel"), 1u);
    // The scan log's file name must not end up as the stored name of the normal trace.
    EXPECT_NE(zvtest::textAt(zv::platform::HKEY_LOCAL_MACHINE, kSettingsKey, "LogfileName"), own);
}

TEST_F(ScanScripted, TheDefaultScanLogLiesInTheProfileFolder) {
    std::vector<char> buffer(256);
    int size = 256;
    // The readers do not matter here, only that a scan with the log flag creates the file. The
    // fixture makes m_dir the profile folder, so the default name resolves to a file in it.
    ASSERT_EQ(scan(PORT_NONE, buffer, &size, TMKIT_SCAN_LOG), TMKIT_OK);
    EXPECT_EQ(tmkit::DllParamText(tmkit::ParamLogFileName), m_dir + "/TermKit.log");
    EXPECT_NE(file(m_dir + "/TermKit.log").find("entering at"), std::string::npos);
}

TEST_F(ScanScripted, TheStaticListKeepsTheLastScan) {
    script.answers = {{"COM1;1", kMatched}, {"COM3;1", kMatched}};
    // Returns the number of entries, not a result code; the entries are then fetched one at a time
    // by index, starting at 0.
    EXPECT_EQ(TmKit_EnumRdrStatic(PORT_COM, 0, nullptr), 2);
    const std::string first = "COM;COM1;1;1;serial reader at COM1: Q7/Veda Pro";
    std::vector<char> buffer(first.size() + 1);
    // One byte short: the 47 characters would fit, but not the zero after them.
    EXPECT_EQ(TmKit_GetFromEnumRdrStatic(0, buffer.data(), static_cast<int>(first.size())),
              TMKIT_BUFFER_TOO_SMALL);
    EXPECT_EQ(TmKit_GetFromEnumRdrStatic(0, buffer.data(), static_cast<int>(buffer.size())),
              TMKIT_OK);
    EXPECT_EQ(std::string(buffer.data()), first);
    // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(TmKit_GetFromEnumRdrStatic(2, buffer.data(), 64), TMKIT_NOT_FOUND);
    EXPECT_EQ(TmKit_GetFromEnumRdrStatic(-1, buffer.data(), 64), TMKIT_NOT_FOUND);
    // Index 1 exists, so here it is the null buffer that leads to TMKIT_NOT_FOUND.
    EXPECT_EQ(TmKit_GetFromEnumRdrStatic(1, nullptr, 64), TMKIT_NOT_FOUND);
    // An empty scan replaces the earlier list as well, so index 0, which was valid before, is not
    // found any more.
    EXPECT_EQ(TmKit_EnumRdrStatic(7, 0, nullptr), 0);
    EXPECT_EQ(TmKit_GetFromEnumRdrStatic(0, buffer.data(), 64), TMKIT_NOT_FOUND);
}

// ---- Real probes ---------------------------------------------------------------------------

class Scan : public TermKitTest {
  protected:
    // Shared so that a test can put the reader on a line and still use it afterwards. This one is
    // found with type 1, the native one with type 2; no scripted probe is installed, so the real
    // one runs.
    std::shared_ptr<zv::sim::BlockReader> block = std::make_shared<zv::sim::BlockReader>();
    std::shared_ptr<zv::sim::NativeReader> native = std::make_shared<zv::sim::NativeReader>();
};

TEST_F(Scan, FindsTheReadersOfEveryClassAndExaminesThem) {
    comReader(2, block);
    comReader(4, native);
    converter(0, std::make_shared<zv::sim::NativeReader>());
    std::vector<char> buffer(4096);
    // One variable serves twice in the call: by value as the buffer's length and by address as the
    // in/out size.
    int size = static_cast<int>(buffer.size());
    ASSERT_EQ(
        TmKit_EnumerateReaderEx(TMKIT_CLASS_ALL, buffer.data(), size, &size, nullptr, nullptr, 0),
        TMKIT_OK);
    const Names found = entries(buffer.data(), buffer.size());
    // The list runs through the classes in the order COM, USB, PC/SC. Converter 0 shows up as the
    // device USBVEDA0.
    EXPECT_EQ(found, (Names{"COM;COM2;1;1;serial reader at COM2: Q7/Veda Pro",
                            "COM;COM4;2;1;serial reader at COM4: Veda/LumiVEX/DYAD",
                            "USB;\\\\.\\USBVEDA0;2;1;USB reader \\\\.\\USBVEDA0: Veda/LumiVEX/DYAD",
                            "PCSC;Fake Reader 00 00;3;1;reader via PCSC Fake Reader 00 00: "
                            "transparent"}));
    // As the diagnosis program does: each one as port index 1111, examined, removed again.
    std::vector<std::string> names;
    for (const std::string& p : found) {
        ASSERT_EQ(TmKit_RegistrySetStrParam(4, 1111, p.c_str()), TMKIT_OK);
        char name[256], version[256], info[256];
        int type = 0;
        const int rc = TmKit_ExamineReaderOnPortEx(1111, name, sizeof name, version, sizeof version,
                                                   &type, info, sizeof info);
        // Joins result code and name, so "0 ZORVA Systems" checks both at once and a failure shows
        // which code came back.
        names.push_back(std::to_string(rc) + " " + name);
        // Has to happen in each round: the next entry takes the same index, and the checks after
        // the loop expect nothing to be left under it.
        TmKit_DeletePortIndex(1111);
    }
    EXPECT_EQ(names[0], "0 ZORVA Systems");
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ(names[i].substr(0, 2), "0 ") << names[i];
    EXPECT_EQ(portName(1111), "");
    EXPECT_EQ(zvtest::textAt(zv::platform::HKEY_LOCAL_MACHINE, kSettingsKey, "Port1111"),
              std::nullopt);
}

TEST_F(Scan, AProbeThatHangsIsEndedAtItsLimitAndTheScanGoesOn) {
    auto hung = converter(0, std::make_shared<zv::sim::NativeReader>());
    // Only the first converter hangs; the second one proves that the scan goes on after the time
    // limit.
    hung->hang(true);
    converter(1, std::make_shared<zv::sim::NativeReader>());
    ASSERT_EQ(TmKit_SetDllParam("PortScanTimeoutMSec", "1500"), TMKIT_UNSUPPORTED);
    RegistrySetLogLevel(1);
    RegistrySetLogfileName((m_dir + "/trace.log").c_str(), 300);
    LogCreate(nullptr, nullptr);
    std::vector<char> buffer(1024);
    int size = static_cast<int>(buffer.size());
    ASSERT_EQ(TmKit_EnumerateReaderEx(PORT_USB, buffer.data(), size, &size, nullptr, nullptr, 0),
              TMKIT_OK);
    EXPECT_EQ(entries(buffer.data(), buffer.size()),
              (Names{"USB;\\\\.\\USBVEDA1;2;1;USB reader \\\\.\\USBVEDA1: Veda/LumiVEX/DYAD"}));
    const std::string t = file(m_dir + "/trace.log");
    EXPECT_NE(t.find("timed out after 1500 msec"), std::string::npos) << t;
    // A probe that ran out of time is logged like one that found nothing, and it does not change
    // the scan's overall result.
    EXPECT_NE(t.find("no reader detected on USB;\\\\.\\USBVEDA0;1;1;"), std::string::npos);
}

TEST_F(Scan, ATerminalOneOfTheCallerIsLeftOpenAndWorking) {
    comReader(2, block);
    ASSERT_EQ(RegistrySetPortName(5, "COM;COM2;1;0;mine"), 1);
    // The caller takes terminal 1 on the same COM2 that the scan is about to visit.
    ASSERT_EQ(CT_init(1, 5), CTAPI_OK);
    std::vector<char> buffer(1024);
    int size = static_cast<int>(buffer.size());
    ASSERT_EQ(TmKit_EnumerateReaderEx(PORT_COM, buffer.data(), size, &size, nullptr, nullptr, 0),
              TMKIT_OK);
    EXPECT_TRUE(entries(buffer.data(), buffer.size()).empty())
        << "every probe uses terminal 1, which the caller has";
    uint8_t command[] = {0x20, 0x13, 0x00, 0x46, 0x00};
    uint8_t dad = 1, sad = 2, answer[64];
    // In/out: the room in answer on entry, the number of bytes received on return.
    unsigned short length = sizeof answer;
    EXPECT_EQ(CT_data(1, &dad, &sad, sizeof command, command, &length, answer), CTAPI_OK);
    // The last two bytes are the status, so length - 2 is the first of them; 0x90 means success.
    EXPECT_EQ(answer[length - 2], 0x90);
    // Closing must still succeed, which shows that the scan did not close the terminal on the
    // caller's behalf.
    EXPECT_EQ(CT_close(1), CTAPI_OK);
}

// ---- Examination ----------------------------------------------------------------------------

TEST_F(Scan, ExaminationResultsAndItsProgress) {
    comReader(2, block);
    ASSERT_EQ(RegistrySetPortName(6, "COM;COM2;1;0;x"), 1);
    ASSERT_EQ(RegistrySetPortName(7, "NONE;;4;0;x"), 1);
    // The outputs start with visible leftovers, so the checks can tell a cleared field from an
    // untouched one.
    char name[10] = "x", version[64] = "x", info[64] = "x";
    int type = 5;
    EXPECT_EQ(TmKit_ExamineReaderOnPortEx(7, name, sizeof name, version, sizeof version, &type,
                                          info, sizeof info),
              TMKIT_NOT_OPENED);
    // The outputs are reset on failure too: the type becomes -1 and the name empty.
    EXPECT_EQ(type, -1);
    EXPECT_STREQ(name, "");
    // A name of 13 characters does not fit 10 bytes: it stays empty, and the rest is read.
    zvtest::DialogEnvironment env;
    // The examination has no flags argument; its progress window is turned on through this
    // parameter.
    ASSERT_EQ(TmKit_SetDllParam("EnumReaderFlags", "1"), TMKIT_UNSUPPORTED);
    EXPECT_EQ(TmKit_ExamineReaderOnPortEx(6, name, sizeof name, version, sizeof version, &type,
                                          nullptr, 0),
              TMKIT_OK);
    // A name that does not fit is not reported in the result, which is still TMKIT_OK; a caller
    // sees only the empty text.
    EXPECT_STREQ(name, "");
    const auto lines = env.synced();
    Names positions;
    for (const auto& l : lines) {
        // Keeps the number after the last space of each position line, giving five steps of 20.
        if (l.find(" pos ") != std::string::npos) positions.push_back(l.substr(l.rfind(' ') + 1));
    }
    EXPECT_EQ(positions, (Names{"20", "40", "60", "80", "100"}));
    // The shorter form also accepts null for the outputs the caller does not want.
    EXPECT_EQ(TmKit_ExamineReaderOnPort(6, name, sizeof name, nullptr, 0, nullptr), TMKIT_OK);
}

TEST_F(Scan, APortWithoutAnAnsweringReaderIsNoReaderForTheExamination) {
    ASSERT_TRUE(
        zv::platform::plugMemorySerialLine(3, std::make_shared<zv::platform::MemorySerialLine>()));
    ASSERT_EQ(RegistrySetPortName(9, "COM;COM3;2;0;x"), 1);
    char name[64] = "x";
    int type = 0;
    // The line can be opened but nothing answers on it, hence a different result from the NONE
    // port, which cannot be opened at all.
    EXPECT_EQ(TmKit_ExamineReaderOnPort(9, name, sizeof name, nullptr, 0, &type), TMKIT_NO_ANSWER);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(type, -1);
    // A native reader behind a converter is named from the host's terminal files.
    converter(0, native);
    ASSERT_EQ(RegistrySetPortName(8, "USB;\\\\.\\USBVEDA0;2;0;x"), 1);
    EXPECT_EQ(TmKit_ExamineReaderOnPort(8, name, sizeof name, nullptr, 0, &type), TMKIT_OK);
}

// ---- Configuration -------------------------------------------------------------------------

TEST_F(Scan, AReadersSettingsAreReadChosenAndSentBack) {
    zv::sim::BlockReaderOptions o;
    o.readerType = 24;
    o.version = "Q7 1.10";
    o.possibleSettings = {0xC2, 0x03, 0x00, 0x01, 0x02, 0xC1, 0x02, 0x00, 0x01};
    o.currentSettings = {0xC2, 0x01, 0x01, 0xC1, 0x01, 0x00};
    auto configurable = std::make_shared<zv::sim::BlockReader>(o);
    comReader(2, configurable);
    ASSERT_EQ(RegistrySetPortName(6, "COM;COM2;1;0;x"), 1);
    // The user chooses "Active with serial number" and English.
    zvtest::DialogEnvironment env({"RUN events 3005 select 2|3007 select 1|1 click"});
    EXPECT_EQ(TmKit_ConfigureReaderOnPort(6, nullptr, nullptr), TMKIT_OK);
    // Choosing entries 2 and 1 changes just two bytes: the third from 01 to 02 and the last from
    // 00 to 01.
    EXPECT_EQ(configurable->currentSettings(),
              (zv::sim::Bytes{0xC2, 0x01, 0x02, 0xC1, 0x01, 0x01}));
    EXPECT_EQ(tmkit::DllParamNumber(tmkit::ParamEnumReaderFlags), 0u);
    // Read again, the dialog starts from the new settings; cancel sends nothing.
    zvtest::DialogEnvironment again({"RUN events 2 click"});
    // Cancelling the dialog is not an error for the caller.
    EXPECT_EQ(TmKit_ConfigureReaderOnPort(6, nullptr, nullptr), TMKIT_OK);
    bool offered = false;
    // The form has to offer control 3005 with 2 selected, the value stored by the first run, which
    // shows that the settings were read from the reader again.
    for (const auto& l : again.synced()) offered |= l.find(" select.3005 2") != std::string::npos;
    EXPECT_TRUE(offered);
    EXPECT_EQ(configurable->currentSettings(),
              (zv::sim::Bytes{0xC2, 0x01, 0x02, 0xC1, 0x01, 0x01}));
}

TEST_F(Scan, AReaderWithoutSettingsFilesCannotBeConfigured) {
    comReader(2, block);
    ASSERT_EQ(RegistrySetPortName(6, "COM;COM2;1;0;x"), 1);
    ASSERT_EQ(RegistrySetPortName(7, "NONE;;4;0;x"), 1);
    zvtest::DialogEnvironment env;
    // The two failures differ: this reader answers but has no settings to offer, while the NONE
    // port gives no answer. Neither may open a form.
    EXPECT_EQ(TmKit_ConfigureReaderOnPort(6, nullptr, nullptr), TMKIT_UNSUPPORTED);
    EXPECT_EQ(TmKit_ConfigureReaderOnPort(7, nullptr, nullptr), TMKIT_NO_ANSWER);
    for (const auto& l : env.synced()) EXPECT_EQ(l.find(" form"), std::string::npos) << l;
}

}  // namespace
