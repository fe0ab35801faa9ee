// The utilities' parameter functions: every parameter id, the library parameters, the
// port-string fields, the port listing and the serial plug-and-play string.
#include <climits>
#include <cstring>

#include "TraceLog.h"
#include "settings_fixture.h"
#include "termkit_fixture.h"
#include "zv/platform/strings.h"
#include "zv/sim/native_reader.h"

namespace {

using namespace tktest;
using zv::platform::HKEY_LOCAL_MACHINE;
using zvtest::dwordAt;
using zvtest::putDword;
using zvtest::textAt;

// The keys below are built from this string and the table copies them. Objects in one file are
// initialised from top to bottom, so this order has to stay.
const std::string kKey = kSettingsKey;
const std::string kTimings = kKey + "\\TIMINGS";
const std::string kPcsc = kKey + "\\PCSC";
const std::string kUsb = kKey + "\\USB";

class Params : public TermKitTest {};

// One row ties a parameter id to the registry value under HKEY_LOCAL_MACHINE that it must read and
// write.
struct NumberId {
    int id;
    std::string key;
    const char* name;
    uint32_t readDefault;  // what a missing value reads as
    bool defaultWritten;   // and whether it is then written
};

// The ids form blocks: small numbers mostly for the main key, then 4096, 8192 and 16384 plus a
// running number for USB, PCSC and TIMINGS. In the USB and PCSC blocks the running number is one
// ahead of the name, so 4097 is Param0. Ids 13 and 8194 share the PCSC value Param1, and the tests
// below have to allow for that.
const NumberId kNumberIds[] = {
    {2, kKey, "LogLevel", 0, false},
    {3, kKey, "ClearLogOnStart", 0, false},
    {5, kKey, "DoNotAskForNotExistingPorts", 0, true},
    {6, kKey, "GetPortType", 0, true},
    {7, kKey, "SetPortType", 0, true},
    {8, kKey, "DefaultPortType", 2, true},
    {9, kKey, "DefaultProtocollType", 3, true},
    {10, kKey, "UseOnlyDefaultProtocoll", 0, true},
    {13, kPcsc, "Param1", 0, false},
    {8193, kPcsc, "Param0", 0, false},
    {8194, kPcsc, "Param1", 0, false},
    {4097, kUsb, "Param0", 0, false},
    {4098, kUsb, "Param1", 0, false},
    {4099, kUsb, "Param2", 0, false},
    {16385, kTimings, "Q7DTRLow", 50, true},
    {16386, kTimings, "Q7DSRRespActive", 2000, true},
    {16387, kTimings, "Q7WaitForPnPString", 1500, true},
    {16388, kTimings, "PnPChar", 150, true},
    {16389, kTimings, "RdInterval", 100, true},
    {16390, kTimings, "RdMultiplier", 100, true},
    {16391, kTimings, "RdConstant", 10000, true},
    {16392, kTimings, "WrMultiplier", 100, true},
    {16393, kTimings, "WrConstant", 10000, true},
    {16394, kTimings, "DefaultCWT", 200, true},
    {16395, kTimings, "DefaultBWT", 1000, true},
    {16396, kTimings, "VedaWaitForPnPString", 600, true},
};

TEST_F(Params, EveryNumberIdReadsItsSettingAndAMissingOneGivesItsDefault) {
    for (const NumberId& n : kNumberIds) {
        SCOPED_TRACE(n.id);
        // A value that is no row's default, so an output left unwritten is noticed.
        uint32_t v = 12345;
        // Rows can share a value: id 13 leaves 4711 in the PCSC Param1, so by the time 8194 has
        // its turn nothing is missing and the default cannot be tested.
        const bool alreadyThere = dwordAt(HKEY_LOCAL_MACHINE, n.key, n.name).has_value();
        const int missing = TmKit_RegistryGetDWParam(n.id, 0, &v);
        if (!alreadyThere) {
            // The same code as for an unknown id, although the default has been delivered. The two
            // cases differ in the output, which an unknown id leaves alone.
            EXPECT_EQ(missing, TMKIT_UNSUPPORTED);
            EXPECT_EQ(v, n.readDefault);
            // Some defaults are stored on the first read and others are just returned; a default
            // that is stored turns the next read into TMKIT_OK.
            EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, n.key, n.name).has_value(), n.defaultWritten);
        }
        // Written directly to the registry and not through the library's setter, so reading is
        // tested by itself.
        putDword(HKEY_LOCAL_MACHINE, n.key, n.name, 4711);
        EXPECT_EQ(TmKit_RegistryGetDWParam(n.id, 0, &v), TMKIT_OK);
        EXPECT_EQ(v, 4711u);
    }
}

TEST_F(Params, EveryNumberIdWritesItsOwnValueButId13) {
    for (const NumberId& n : kNumberIds) {
        SCOPED_TRACE(n.id);
        // The value is derived from the id, which makes it different in each row. Two ids wired to
        // each other's setting would show up.
        const int rc = TmKit_RegistrySetDWParam(n.id, 0, 100u + static_cast<uint32_t>(n.id));
        if (n.id == 13) {
            EXPECT_EQ(rc, TMKIT_UNSUPPORTED) << "13 only reads";
            continue;
        }
        EXPECT_EQ(rc, TMKIT_OK);
        // dwordAt gives an optional, and an empty one equals no number, so a value that was not
        // written fails here too.
        EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, n.key, n.name), 100u + static_cast<uint32_t>(n.id));
    }
    // 16391 and 16393 are the read and the write constants.
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kTimings, "RdConstant"), 16491u);
    // 100 + 16393. The read and write constants share the default 10000, so the test of defaults
    // could not tell them apart if they were swapped.
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kTimings, "WrConstant"), 16493u);
}

TEST_F(Params, IdsThatNameNoNumberAreRefusedAndTouchNothing) {
    // The gaps in the table and the numbers on either side of its blocks, such as 4096 and 4100
    // around 4097 to 4099. Ids 1 and 4 do exist but name texts, so the number functions refuse
    // them.
    for (int id : {0, 1, 4, 11, 12, 14, 4096, 4100, 8192, 8195, 16384, 16397, -1, INT_MAX}) {
        SCOPED_TRACE(id);
        uint32_t v = 777;
        EXPECT_EQ(TmKit_RegistryGetDWParam(id, 0, &v), TMKIT_UNSUPPORTED);
        EXPECT_EQ(v, 777u);
        EXPECT_EQ(TmKit_RegistrySetDWParam(id, 0, 5), TMKIT_UNSUPPORTED);
    }
    // Id 2 is valid; here the null output pointer is what is refused.
    EXPECT_EQ(TmKit_RegistryGetDWParam(2, 0, nullptr), TMKIT_UNSUPPORTED);
}

TEST_F(Params, TextIdsAndNumbersGivenAsText) {
    char buffer[260];
    // Unlike a missing number, a missing log file name reports TMKIT_OK along with its default.
    EXPECT_EQ(TmKit_RegistryGetStrParam(1, 0, buffer, sizeof buffer), TMKIT_OK);
    EXPECT_EQ(std::string(buffer), m_dir + "/chipterm32.log");
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kKey, "LogfileName"), m_dir + "/chipterm32.log")
        << "a missing LogfileName is written with its default";
    EXPECT_EQ(TmKit_RegistrySetStrParam(1, 0, "/var/log/ct.log"), TMKIT_OK);
    EXPECT_EQ(TmKit_RegistryGetStrParam(1, 0, buffer, sizeof buffer), TMKIT_OK);
    EXPECT_STREQ(buffer, "/var/log/ct.log");

    // Filled with x so that the clearing of the buffer by the failed read can be seen.
    std::memset(buffer, 'x', sizeof buffer);
    // The second argument is the port's index and becomes part of the value's name: id 4 with 7 is
    // "Port7".
    EXPECT_EQ(TmKit_RegistryGetStrParam(4, 7, buffer, sizeof buffer), TMKIT_UNSUPPORTED);
    EXPECT_EQ(buffer[0], '\0') << "the buffer is cleared";
    EXPECT_EQ(TmKit_RegistrySetStrParam(4, 7, "COM;COM1;1;1;x"), TMKIT_OK);
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kKey, "Port7"), "COM;COM1;1;1;x");
    // The stored text has 14 characters and needs 15 bytes with its null. A buffer that is too
    // small gives a failure and not a shortened text.
    char small[6];
    EXPECT_EQ(TmKit_RegistryGetStrParam(4, 7, small, sizeof small), TMKIT_UNSUPPORTED);

    // The text setter also takes number ids and stores the parsed decimal as a DWORD.
    EXPECT_EQ(TmKit_RegistrySetStrParam(16386, 0, "2500"), TMKIT_OK);
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kTimings, "Q7DSRRespActive"), 2500u);
    // Text without digits is no error: it parses as 0 and is stored. Finding a 0 in the registry,
    // and not a missing value, proves the write.
    EXPECT_EQ(TmKit_RegistrySetStrParam(5, 0, "abc"), TMKIT_OK);
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kKey, "DoNotAskForNotExistingPorts"), 0u);
    EXPECT_EQ(TmKit_RegistrySetStrParam(13, 0, "1"), TMKIT_UNSUPPORTED);
    EXPECT_EQ(TmKit_RegistrySetStrParam(99, 0, "1"), TMKIT_UNSUPPORTED);
    // The getter does not mirror the setter: number ids can be set as text but not read as text.
    EXPECT_EQ(TmKit_RegistryGetStrParam(2, 0, buffer, sizeof buffer), TMKIT_UNSUPPORTED);
    EXPECT_EQ(TmKit_RegistrySetStrParam(4, 7, nullptr), TMKIT_UNSUPPORTED);
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit, so "12 34" gives 12. Numbers beyond 32 bits stop at the nearest limit: 99999999999
// becomes 2147483647 and does not wrap round.
TEST_F(Params, DecimalTextsReadAsTheSystemReadsThem) {
    struct Case {
        const char* text;
        int32_t value;
    } const cases[] = {
        {"25000", 25000},
        {"  -12x", -12},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        {"12 34", 12},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(tmkit::ParseDecimal(c.text), c.value) << c.text;
    EXPECT_EQ(tmkit::ParseDecimal(nullptr), 0);
}

TEST_F(Params, PortStringFieldsAreReadAndSetInPlace) {
    struct Get {
        int field;
        const char* name;
        // The size told to the function, not the real one. With 3 there is room for two characters
        // and the null, so "COM1" comes back as "CO" and still counts as found.
        int size;
        int result;
        const char* text;
    } const gets[] = {
        {4, "COM;COM1;1;1;", 64, TMKIT_NOT_FOUND, ""},
        {1, "COM;COM1;1;1;", 64, TMKIT_OK, "COM1"},
        {1, "COM;COM1;1;1;", 3, TMKIT_OK, "CO"},
        {5, "COM;COM1;1;1;", 64, TMKIT_NOT_FOUND, ""},
        {-1, "COM;COM1;1;1;", 64, TMKIT_NOT_FOUND, ""},
        {0, nullptr, 64, TMKIT_NOT_FOUND, ""},
        {0, "COM", 0, TMKIT_NOT_FOUND, ""},
    };
    // Fields count from 0. "COM;COM1;1;1;" has an empty field 4 after its last semicolon, and that
    // reports the same TMKIT_NOT_FOUND as fields 5 and -1, which do not exist.
    for (const Get& g : gets) {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        for (auto* f : {&TmKit_GetAsStringFromPortName, &TmKit_GetStrFromPortName}) {
            EXPECT_EQ(f(g.field, g.name, buffer, g.size), g.result) << g.field << " " << g.size;
            // With size 0 nothing may be written, so the buffer is still x's without a null, and a
            // string comparison would run past its end.
            if (g.size > 0) {
                EXPECT_STREQ(buffer, g.text);
            }
        }
    }
    // Setting replaces a field between separators that already exist: "COM;COM1" has no field 4,
    // so it is refused and not extended. A text that contains semicolons would shift the fields
    // behind it and is refused too.
    struct Set {
        int field;
        const char* text;
        const char* before;
        // Limits the whole port string, null included. With 20, the 13 characters already there
        // leave room for six more, so "a description" ends as "a desc".
        int size;
        int result;
        const char* after;
    } const sets[] = {
        {4, "x", "COM;COM1", 64, TMKIT_NOT_FOUND, "COM;COM1"},
        {1, "COM3", ";;;;", 64, TMKIT_OK, ";COM3;;;"},
        {4, "a description", "COM;COM1;1;1;", 20, TMKIT_OK, "COM;COM1;1;1;a desc"},
        {1, "COM1;2;1;1", ";;;;", 64, TMKIT_NOT_FOUND, ";;;;"},
    };
    for (const Set& s : sets) {
        for (auto* f : {&TmKit_SetAsStringToPortName, &TmKit_SetStrToPortName}) {
            // Built afresh for each function, because a successful call changes the string in
            // place.
            char name[64];
            std::snprintf(name, sizeof name, "%s", s.before);
            EXPECT_EQ(f(s.field, s.text, name, s.size), s.result) << s.text;
            EXPECT_STREQ(name, s.after) << s.text;
        }
    }
}

TEST_F(Params, BasicPortNamesAndTheListsOfPorts) {
    // Indexed by port class, so the position in this array is the class number.
    const char* stems[] = {"COM", "USBVEDA", "", "", "*", ""};
    for (int c = 0; c < 6; ++c) EXPECT_STREQ(TmKit_GetBasicPortName(c), stems[c]) << c;
    EXPECT_STREQ(TmKit_GetBasicPortName(-1), "");

    comReader(1, std::make_shared<zv::sim::NativeReader>());
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    // Two ways of listing nothing: classes 4 and 5 are refused before the buffer is touched, while
    // the unknown class 9 below succeeds with an empty list. A caller has to check the result
    // before it reads the buffer.
    for (int c : {4, 5}) {
        EXPECT_EQ(TmKit_EnumeratePorts(c, "COM", buffer, sizeof buffer, nullptr, 0, 0),
                  TMKIT_UNSUPPORTED);
        EXPECT_EQ(buffer[0], 'x') << "the buffer is not touched";
    }
    EXPECT_EQ(TmKit_EnumeratePorts(9, "COM", buffer, sizeof buffer, nullptr, 0, 0), TMKIT_OK);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(TmKit_EnumeratePorts(0, "COM", buffer, sizeof buffer, nullptr, 0, 1), TMKIT_OK);
    EXPECT_EQ(entries(buffer, sizeof buffer), (Names{"COM1"}));
    // With class 3 and these arguments the list ends with the entry NONE, which is not a port.
    EXPECT_EQ(TmKit_EnumeratePorts(3, "", buffer, sizeof buffer, nullptr, 1, 1), TMKIT_OK);
    EXPECT_EQ(entries(buffer, sizeof buffer), (Names{"COM1", "NONE"}));
    // A negative size is accepted without an error.
    EXPECT_EQ(TmKit_EnumeratePorts(0, "COM", buffer, -5, nullptr, 0, 1), TMKIT_OK);
    EXPECT_EQ(TmKit_DetectProtocollType(nullptr, nullptr, nullptr), TMKIT_OK);
    // Deleting succeeds although this test stored no port under 12.
    EXPECT_EQ(TmKit_DeletePortIndex(12), TMKIT_OK);
}

TEST_F(Params, TheUtilitiesTraceTheirPortListing) {
    RegistrySetLogLevel(6);
    RegistrySetLogfileName((m_dir + "/trace.log").c_str(), 300);
    auto busy = std::make_shared<zv::platform::MemorySerialLine>();
    ASSERT_TRUE(zv::platform::plugMemorySerialLine(2, busy));
    // Keeps COM2 open while the ports are listed, so the library's own attempt to open it fails
    // with error 5. It has to outlive both listings.
    std::unique_ptr<zv::platform::SerialPort> holder;
    ASSERT_EQ(zv::platform::openSerialPort("COM2", holder), zv::platform::ERROR_SUCCESS);
    LogCreate(nullptr, nullptr);
    LogOpen();
    char buffer[128];
    TmKit_EnumeratePorts(0, "COM", buffer, sizeof buffer, nullptr, 0, 0);
    TmKit_EnumeratePorts(1, "USBVEDA", buffer, sizeof buffer, nullptr, 0, 0);
    // Closed before the file is read, so the trace is complete.
    LogClose();
    const std::string t = file(m_dir + "/trace.log");
    EXPECT_NE(t.find("// EnumeratePorts: scanning system for available ports with type = 0"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("// EnumeratePorts: could not open COM2 because (0x5): Access is denied."),
              std::string::npos);
    EXPECT_NE(t.find("// EnumeratePorts: could not find ports with type 1"), std::string::npos);
}

TEST_F(Params, LibraryParametersAreSetByNameAndAlwaysReportMinusThree) {
    EXPECT_EQ(tmkit::DllParamText(tmkit::ParamTitleEnumReaders),
              "enumerating all available ports for connected reader...");
    EXPECT_EQ(tmkit::DllParamNumber(tmkit::ParamPortScanTimeoutMSec), 60000u);
    EXPECT_EQ(tmkit::DllParamNumber(tmkit::ParamEnumReaderBufferSize), 32000u);
    // The name matches whatever its case, and the value is stored although the call reports
    // TMKIT_UNSUPPORTED. The result says nothing about success, so the checks read the parameter
    // back.
    EXPECT_EQ(TmKit_SetDllParam("portscantimeoutmsec", "25000"), TMKIT_UNSUPPORTED);
    EXPECT_EQ(tmkit::DllParamNumber(tmkit::ParamPortScanTimeoutMSec), 25000u);
    // Texts that are too long are cut, not refused, and the limit depends on the parameter: 255
    // characters are kept here and 259 for the log file name.
    EXPECT_EQ(TmKit_SetDllParam("TitleEnumReaders", std::string(300, 'T').c_str()),
              TMKIT_UNSUPPORTED);
    EXPECT_EQ(tmkit::DllParamText(tmkit::ParamTitleEnumReaders), std::string(255, 'T'));
    EXPECT_EQ(TmKit_SetDllParam("LogFileName", std::string(300, 'L').c_str()), TMKIT_UNSUPPORTED);
    EXPECT_EQ(tmkit::DllParamText(tmkit::ParamLogFileName), std::string(259, 'L'));
    EXPECT_EQ(TmKit_SetDllParam("HandleMainWindow", "1234"), TMKIT_UNSUPPORTED);
    EXPECT_EQ(tmkit::DllParamNumber(tmkit::ParamHandleMainWindow), 1234u);
    EXPECT_EQ(TmKit_SetDllParam("NoSuchParameter", "1"), TMKIT_UNSUPPORTED);
    EXPECT_EQ(TmKit_SetDllParam(nullptr, "1"), TMKIT_UNSUPPORTED);
    // A null value is taken without a crash, and the number reads 0 afterwards.
    EXPECT_EQ(TmKit_SetDllParam("EnumReaderFlags", nullptr), TMKIT_UNSUPPORTED);
    EXPECT_EQ(tmkit::DllParamNumber(tmkit::ParamEnumReaderFlags), 0u);
    EXPECT_EQ(TmKit_GetDllParam(nullptr, nullptr, nullptr), TMKIT_UNSUPPORTED);
    EXPECT_EQ(TmKit_GetDllParamName(nullptr, nullptr, nullptr), TMKIT_UNSUPPORTED);
}

TEST_F(Params, TheScanTitleStartsInTheUsersLanguage) {
    zv::platform::setLanguageOverride(zv::platform::Language::German);
    EXPECT_EQ(tmkit::DllParamText(tmkit::ParamTitleEnumReaders),
              "Suche nach allen angeschlossenen Lesern...");
    // The override outlives this function, so it is taken back for the tests that follow in the
    // same process. The check above is an EXPECT, so its failure does not skip this line.
    zv::platform::setLanguageOverride(std::nullopt);
}

// ---- The serial plug-and-play string -------------------------------------------------------

// Answers a pulse of DTR and RTS (both on after both were off) with its plug-and-play string.
struct PnPReader : zv::sim::SerialReaderModel {
    zv::sim::Bytes answer;
    // Starts as false, so a port that merely opens with both lines on gets no answer. Sending
    // clears it, so one pulse brings one answer and the lines must drop again for the next.
    bool wasOff = false;
    // The settings in the order the host applied them, so the last entry is what the line was left
    // with.
    std::vector<zv::platform::SerialSettings> settings;
    void hostBytes(std::span<const uint8_t>, zv::sim::ReaderOutput&) override {}
    void modemLines(bool dtr, bool rts, zv::sim::ReaderOutput& out) override {
        // Both lines have to be off at the same moment; dropping just one does not arm the answer.
        if (!dtr && !rts) wasOff = true;
        if (dtr && rts && wasOff) {
            // The answer goes out with a delay of 20000 microseconds, or 20 ms, so the library has
            // to wait for it.
            out.send(answer, zv::sim::microseconds(20000));
            wasOff = false;
        }
    }
    void lineSettings(const zv::platform::SerialSettings& s, zv::sim::ReaderOutput&) override {
        settings.push_back(s);
    }
};

TEST_F(Params, ThePlugAndPlayStringIsReadAt1200BaudAsItCame) {
    auto reader = std::make_shared<PnPReader>();
    reader->answer = {0x01, 0x02, '(', 0x01, '$', 'Z', 'O', 'R', ')', 0x03};
    comReader(3, reader);
    char buffer[64] = {};
    int length = -1;
    EXPECT_EQ(TmKit_GetPnPString(0, "COM3", buffer, sizeof buffer, &length), TMKIT_OK);
    // An ASSERT, since the comparison below covers ten bytes. The answer holds control bytes, so
    // it is compared by length and not as a string.
    ASSERT_EQ(length, 10);
    EXPECT_EQ(std::memcmp(buffer, reader->answer.data(), 10), 0) << "markers and all";
    bool at1200 = false;
    // The port runs through several settings during the call, so it is enough that one of them was
    // 1200 baud with 7 data bits and no parity.
    for (const auto& s : reader->settings) {
        at1200 |= s.baud == 1200 && s.dataBits == 7 && s.parity == zv::platform::Parity::None;
    }
    EXPECT_TRUE(at1200);
    EXPECT_EQ(reader->settings.back().baud, 9600u) << "the kept settings come back";

    // The second call pulses the lines again and gets the same ten bytes. Four fit: they are
    // delivered, the length says 4, and the result code alone tells that more had come. No null is
    // added.
    char small[4] = {};
    EXPECT_EQ(TmKit_GetPnPString(0, "COM3", small, sizeof small, &length), TMKIT_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::memcmp(small, reader->answer.data(), 4), 0);
}

TEST_F(Params, ThePlugAndPlayStringOpensNothingForBadFlagsOrNames) {
    // A line is really plugged in as COM3, so the open count of 0 shows that the names were
    // refused and not that the port was absent.
    auto line = std::make_shared<zv::platform::MemorySerialLine>();
    ASSERT_TRUE(zv::platform::plugMemorySerialLine(3, line));
    char buffer[16] = "untouched";
    int length = -1;
    EXPECT_EQ(TmKit_GetPnPString(1, "COM3", buffer, sizeof buffer, &length), TMKIT_UNSUPPORTED);
    EXPECT_EQ(line->openCount(), 0);
    // These names report TMKIT_OK but leave buffer and length as they were. A caller has to preset
    // the length, as with the -1 here, to see that nothing was read. Even "\\.\COM3" and "COM3;"
    // do not pass for COM3.
    for (const char* device : std::initializer_list<const char*>{"COM9", "/dev/ttyS0",
                                                                 "\\\\.\\COM3", "COM3;", nullptr}) {
        EXPECT_EQ(TmKit_GetPnPString(0, device, buffer, sizeof buffer, &length), TMKIT_OK);
    }
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(length, -1);
    EXPECT_EQ(line->openCount(), 0);
}

}  // namespace
