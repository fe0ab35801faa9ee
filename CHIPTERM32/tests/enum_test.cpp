// Port enumeration: the port lists of every class (COM ports on in-memory lines, converters on
// the simulated converter, PC/SC readers of the scripted fake WinSCard library), the
// reader-select dialog with the scripted helper playing the user, the system version classes
// and the small text functions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PortEnumeration.h"
#include "Settings.h"
#include "TraceLog.h"
#include "ct_api.h"
#include "scripted_helper_fixture.h"
#include "settings_fixture.h"
#include "zv/platform/memory_serial.h"
#include "zv/platform/registry.h"
#include "zv/sim/converter.h"
#include "zv/sim/fake_winscard.h"
#include "zv/sim/native_reader.h"

namespace {

namespace form = zv::platform::form;
using Names = std::vector<std::string>;

// Gives each enumeration test a private temporary folder for registry and profile and swaps the
// PC/SC library for a scripted one through environment variables, so the result depends only on
// what the test plugs in. The helpers plug simulated ports, run the enumeration and turn its
// buffer of zero-terminated names into a vector that can be compared.
class EnumTest : public ::testing::Test {
  protected:
    std::string m_dir;

    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the template must be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/zvenum-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        // This must be set before the first PC/SC call of a test, otherwise the readers of the
        // machine running the tests could show up in the lists.
        setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
        setenv("PCSCLITE_CSOCK_NAME", (m_dir + "/no-pcscd.comm").c_str(), 1);
    }
    void TearDown() override {
        // Lines and converters are plugged for the whole process, not for the fixture object. Left
        // in place they would appear in the lists of the next test. The loop covers converter
        // indexes 0 to 3, so a test using a higher index has to extend it.
        zv::platform::unplugAllMemorySerialLines();
        for (int i = 0; i < 4; ++i) zv::sim::plugConverter(i, nullptr);
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        unsetenv("WINSCARD_PATH");
        std::filesystem::remove_all(m_dir);
    }

    // Plugs an in-memory serial line for each COM number. A failing ASSERT_TRUE returns from this
    // helper only; the calling test goes on with the ports plugged so far.
    void comPorts(std::initializer_list<int> numbers) {
        for (int n : numbers) {
            ASSERT_TRUE(zv::platform::plugMemorySerialLine(
                n, std::make_shared<zv::platform::MemorySerialLine>()));
        }
    }
    // Plugs a converter with a native reader behind it at each index; index 2 is later listed as
    // \\.\USBVEDA2. As in comPorts, a failed assertion ends just the helper.
    void converters(std::initializer_list<int> indexes) {
        for (int i : indexes) {
            ASSERT_TRUE(zv::sim::plugConverter(i, std::make_shared<zv::sim::ConverterModel>(
                                                      std::make_shared<zv::sim::NativeReader>())));
        }
    }

    // Asks for entry 0, 1, 2 and so on until PortListEntry returns null. The names are copied, so
    // they outlive the buffer.
    static Names list(const std::vector<char>& buffer) {
        Names names;
        for (std::size_t i = 0; const char* n = PortListEntry(buffer.data(), buffer.size(), i);
             ++i) {
            names.emplace_back(n);
        }
        return names;
    }
    // Runs one enumeration into a fresh buffer, with the append argument at 0 so the list starts
    // at the first byte. The buffer is filled with 'x' rather than zeros: an enumeration that
    // forgot to write its end mark would then not pass as an empty list.
    static Names enumerate(int portClass, const char* stem, unsigned flags = 0,
                           std::size_t size = 4096) {
        std::vector<char> buffer(size, 'x');
        EnumeratePorts(portClass, stem, buffer.data(), buffer.size(), nullptr, 0, flags);
        return list(buffer);
    }
};

// Builds the expected entries of one device: class, device, protocol type, a 1 and the
// description, parted by semicolons. The types are 0, 1, 2 and 4; type 3 is missing here because
// it appears only in PC/SC entries. For COM1 the first is "COM;COM1;0;1;serial reader at COM1:
// unknown readertyp".
Names fourTypes(const std::string& cls, const std::string& device, const std::string& text) {
    return {cls + ";" + device + ";0;1;" + text + " " + device + ": unknown readertyp",
            cls + ";" + device + ";1;1;" + text + " " + device + ": Q7/Veda Pro",
            cls + ";" + device + ";2;1;" + text + " " + device + ": Veda/LumiVEX/DYAD",
            cls + ";" + device + ";4;1;" + text + " " + device + ": no reader"};
}

Names joined(std::initializer_list<Names> parts) {
    Names all;
    for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The plugged numbers have gaps on purpose: COM2 and converter 1 are absent and must be skipped
// without ending the search, so COM3 and USBVEDA2 are still found.
TEST_F(EnumTest, ListsEachPresentPortWithItsFourProtocolTypes) {
    comPorts({1, 3});
    converters({0, 2});
    struct Case {
        const char* name;
        int portClass;
        const char* stem;
        unsigned flags;
        Names expected;
    };
    // Plain names give one entry per device instead of four. An unknown stem, a stem that is a
    // path and a class above 3 give an empty list, not an error. NONE needs no device and yields
    // one fixed entry.
    const Case cases[] = {
        {"COM", PORT_COM, "COM", 0,
         joined({fourTypes("COM", "COM1", "serial reader at"),
                 fourTypes("COM", "COM3", "serial reader at")})},
        {"COM, plain", PORT_COM, "COM", kEnumPlainNames, {"COM1", "COM3"}},
        {"USB", PORT_USB, "USBVEDA", 0,
         joined({fourTypes("USB", "\\\\.\\USBVEDA0", "USB reader"),
                 fourTypes("USB", "\\\\.\\USBVEDA2", "USB reader")})},
        {"USB, plain",
         PORT_USB,
         "USBVEDA",
         kEnumPlainNames,
         {"\\\\.\\USBVEDA0", "\\\\.\\USBVEDA2"}},
        {"USB with another stem", PORT_USB, "USBQ", 0, {}},
        {"a stem that is a path", PORT_COM, "/dev/tty", 0, {}},
        {"NONE", PORT_NONE, "", 0, {"NONE;;4;0;no reader : no reader"}},
        {"NONE, plain", PORT_NONE, "", kEnumPlainNames, {"NONE"}},
        {"PC/SC",
         PORT_PCSC,
         "",
         0,
         {"PCSC;Fake Reader 00 00;3;1;reader via PCSC Fake Reader 00 00: transparent"}},
        {"PC/SC, plain", PORT_PCSC, "", kEnumPlainNames, {"Fake Reader 00 00"}},
        {"class 4", 4, "COM", 0, {}},
    };
    // The same ports are enumerated several times in a row. Since a port in use is left out, the
    // later rows also prove that an enumeration lets go of the ports it looked at.
    for (const Case& c : cases) {
        EXPECT_EQ(enumerate(c.portClass, c.stem, c.flags), c.expected) << c.name;
    }
}

TEST_F(EnumTest, AppendsAfterTheListInTheBufferAndOnlyWhatFits) {
    comPorts({1});
    std::vector<char> buffer(64, 'x');
    // Seven bytes are "first", its zero and the empty name that ends the list. The append call has
    // to overwrite that last zero with the next name.
    std::memcpy(buffer.data(), "first\0\0", 7);
    EnumeratePorts(PORT_COM, "COM", buffer.data(), buffer.size(), nullptr, 1, kEnumPlainNames);
    EXPECT_EQ(list(buffer), (Names{"first", "COM1"}));
    // The new list takes 5+1+4+1+1 = 12 bytes. The thirteenth is still 'x', so nothing is written
    // behind the final zero.
    EXPECT_EQ(std::string(buffer.data(), 13), std::string("first\0COM1\0\0", 12) + 'x');
    // A class above 3 leaves an appended list as it is, and clears the buffer otherwise.
    EnumeratePorts(4, "COM", buffer.data(), buffer.size(), nullptr, 1, 0);
    EXPECT_EQ(list(buffer), (Names{"first", "COM1"}));
    EnumeratePorts(4, "COM", buffer.data(), buffer.size(), nullptr, 0, 0);
    // All 64 bytes are compared: the whole buffer is zeroed, not just its first byte.
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.end()), std::vector<char>(64, 0));
    // Entries go in only while they fit with the final zero: the first of COM1's four does not.
    std::vector<char> small(40, 'x');
    // The first entry has 53 characters and needs 55 bytes with its own zero and the final one, so
    // 40 are too few. It is dropped whole, never cut, and the list stays validly empty.
    EnumeratePorts(PORT_COM, "COM", small.data(), small.size(), nullptr, 0, 0);
    EXPECT_TRUE(list(small).empty());
    EXPECT_EQ(small[0], '\0');
    std::vector<char> room(6, 'x');
    // The exact fit: "COM1" with two zeros is 6 bytes. A size check that is off by one would lose
    // the name here.
    EnumeratePorts(PORT_COM, "COM", room.data(), room.size(), nullptr, 0, kEnumPlainNames);
    EXPECT_EQ(std::string(room.data(), 6), std::string("COM1\0\0", 6));
}

// Holds the only COM port and the only converter open while enumerating. Both handles must live
// until after the two checks, because closing one would make its port available again.
TEST_F(EnumTest, APortInUseIsLeftOutAndTheUtilitiesSayWhy) {
    comPorts({2});
    converters({1});
    std::unique_ptr<zv::platform::SerialPort> holder;
    ASSERT_EQ(zv::platform::openSerialPort("COM2", holder), zv::platform::ERROR_SUCCESS);
    zv::platform::Device converter;
    ASSERT_EQ(zv::platform::Device::open("\\\\.\\USBVEDA1", converter),
              zv::platform::ERROR_SUCCESS);
    EXPECT_TRUE(enumerate(PORT_COM, "COM").empty());
    EXPECT_TRUE(enumerate(PORT_USB, "USBVEDA").empty());
}

TEST_F(EnumTest, PcscListsEveryReaderAndNothingWhenTheManagerFails) {
    zv::sim::FakeWinscard fake;
    // The length is given because a string built from the literal alone would stop at the first
    // zero and lose the second reader. The semicolon does no harm in this call, as plain names
    // have no fields.
    fake.push("SCardListReaders", {.text = std::string("Reader A\0Reader B;with a semicolon", 34)});
    EXPECT_EQ(enumerate(PORT_PCSC, "", kEnumPlainNames),
              (Names{"Reader A", "Reader B;with a semicolon"}));
    fake.push("SCardListReaders", {.text = std::string("Reader A\0X;1;1;Reader B", 24)});
    EXPECT_EQ(enumerate(PORT_PCSC, ""),
              (Names{"PCSC;Reader A;3;1;reader via PCSC Reader A: transparent"}))
        << "a name with a ';' would bring fields of its own into a port name";
    // The reader name appears twice in a full entry: 5+300+5+16+300+13 = 639 characters, more than
    // the 512 bytes. Reader A behind it must still be listed, so the long name is skipped and does
    // not end the loop.
    const std::string longName(300, 'R');
    fake.push("SCardListReaders", {.text = longName + std::string("\0Reader A", 9)});
    EXPECT_EQ(enumerate(PORT_PCSC, ""),
              (Names{"PCSC;Reader A;3;1;reader via PCSC Reader A: transparent"}))
        << "a port name cut to its 512 bytes would name another reader";
    // The same name is fine as a plain entry, where it appears once and takes 300 characters.
    fake.push("SCardListReaders", {.text = longName});
    EXPECT_EQ(enumerate(PORT_PCSC, "", kEnumPlainNames), (Names{longName}));
    fake.push("SCardEstablishContext", {.result = static_cast<long>(0x8010001DL)});
    EXPECT_TRUE(enumerate(PORT_PCSC, "").empty());
    fake.push("SCardListReaders", {.result = static_cast<long>(0x8010002EL)});
    EXPECT_TRUE(enumerate(PORT_PCSC, "").empty());
    const auto names = fake.callNames();
    // Six enumerations ran, but the one whose SCardEstablishContext failed has no context to
    // release. The failed SCardListReaders does count, so the context is given back on that path
    // too.
    EXPECT_EQ(std::count(names.begin(), names.end(), "SCardReleaseContext"), 5);
}

// ---- The reader-select dialog ------------------------------------------------------------

class SelectDialogTest : public EnumTest {
  protected:
    // A ready list of two entries for the dialog. Each entry ends with a written zero and the
    // literal adds one more, which sizeof includes, so the list is properly ended. Entries
    // returned by SelectPortDialog point into this vector, so it must not be resized while they
    // are in use.
    std::vector<char> ports = [] {
        std::vector<char> b(512, 0);
        const char text[] = "COM;COM1;1;1;first reader\0COM;COM3;2;1;second reader\0";
        std::memcpy(b.data(), text, sizeof text);
        return b;
    }();
};

// Drives the dialog's logic on a form view directly, without a helper or a window. The order
// matters: the slot is filled first, then SelectPortDialogInit copies it into the view, then
// events go to SelectPortDialogProc.
TEST_F(SelectDialogTest, TheLogicShowsTheDescriptionsAndMarksTheChosenLine) {
    DialogSlot* slot = DialogSlotAcquire();
    ASSERT_NE(slot, nullptr);
    slot->portIndex = 7;
    slot->items = {{"first reader", "a", 0}, {"second reader", "b", 0}};
    form::View v(SelectDialogLayout());
    SelectPortDialogInit(v, slot);
    EXPECT_EQ(v.caption(), "attach port index 7 ");
    EXPECT_EQ(v.items(kSelectList), (Names{"first reader", "second reader"}));
    EXPECT_EQ(v.selected(kSelectList), 0);
    EXPECT_EQ(v.text(kSelectMessage), "please select a reader...");
    EXPECT_EQ(v.text(kSelectOption), "do not show dialog again");
    EXPECT_FALSE(v.visible(kSelectOption));
    EXPECT_TRUE(v.timerDue());
    // Choosing a line stops the time-out; OK marks the line.
    v.userSelect(kSelectList, 1);
    // A false result keeps the dialog open; a control number such as form::kOk ends it.
    EXPECT_FALSE(SelectPortDialogProc(v, slot, {kSelectList, form::EventKind::Selection}));
    EXPECT_FALSE(v.timerDue());
    EXPECT_EQ(SelectPortDialogProc(v, slot, {form::kOk, form::EventKind::Click}), form::kOk);
    // The choice is handed back in the slot's items, so it has to be read before the slot is
    // released.
    EXPECT_EQ(slot->items[1].selected, 1);
    EXPECT_EQ(slot->items[0].selected, 0);
    DialogSlotRelease(slot);
    // The stale pointer is passed on purpose: an event that arrives after the release must be
    // refused with -1.
    EXPECT_EQ(SelectPortDialogProc(v, slot, {form::kOk, form::EventKind::Click}), -1)
        << "a released slot is no longer valid";
}

// Slots come from a fixed pool. When it is used up, acquiring returns null and SelectPortDialog
// reports no choice, even when the caller insists on asking. Releasing makes slots available
// again.
TEST_F(SelectDialogTest, AtMostSixteenDialogsAtOnce) {
    std::vector<DialogSlot*> taken;
    for (std::size_t i = 0; i < kDialogSlots; ++i) taken.push_back(DialogSlotAcquire());
    EXPECT_EQ(std::count(taken.begin(), taken.end(), nullptr), 0);
    EXPECT_EQ(DialogSlotAcquire(), nullptr);
    EXPECT_EQ(SelectPortDialog(ports.data(), ports.size(), 1, kSelectEvenIfNotAsked), nullptr);
    for (DialogSlot* s : taken) DialogSlotRelease(s);
    EXPECT_NE(DialogSlotAcquire(), nullptr);
}

TEST_F(SelectDialogTest, TheUsersChoiceComesFromTheCallersList) {
    struct Case {
        const char* name;
        const char* rule;
        int chosen;  // -1 none
    };
    // A rule lists the user's events, parted by '|', each with a control number and an action.
    // Lines count from 0, so "select 1" takes the second one.
    const Case cases[] = {
        {"OK on the second line", "RUN events 3001 select 1|1 click", 1},
        {"a double click chooses", "RUN events 3001 select 1|3001 dblclick", 1},
        {"OK on the first line as it opened", "RUN events 1 click", 0},
        {"cancel", "RUN events 2 click", -1},
        {"the close box", "RUN events 0 close", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that every dialog meets just its own script.
        zvtest::DialogEnvironment env({c.rule});
        const char* chosen = SelectPortDialog(ports.data(), ports.size(), 3, 0);
        if (c.chosen < 0) {
            EXPECT_EQ(chosen, nullptr);
        } else {
            // This compares addresses, not text: the result must be the entry inside the caller's
            // buffer and not a copy.
            EXPECT_EQ(chosen, PortListEntry(ports.data(), ports.size(), c.chosen));
        }
    }
}

// The virtual clock lets the twenty seconds pass without real waiting. No events are scripted, and
// although the first line is selected on opening, the time-out returns null instead of taking it.
TEST_F(SelectDialogTest, AnUntouchedDialogCancelsItselfAfterTwentySeconds) {
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped(clock);
    zvtest::DialogEnvironment env;
    EXPECT_EQ(SelectPortDialog(ports.data(), ports.size(), 3, 0), nullptr);
    EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(20000));
}

TEST_F(SelectDialogTest, TheOptionNotToAskHidesTheDialogUnlessTheCallerInsists) {
    RegistrySetOption(OptionDoNotAskForNotExistingPorts, 1);
    // The rule would accept the first line at once, so the null below can only mean that no dialog
    // was shown; helperStarted confirms it.
    zvtest::DialogEnvironment env({"RUN events 1 click"});
    EXPECT_EQ(SelectPortDialog(ports.data(), ports.size(), 3, 0), nullptr);
    EXPECT_FALSE(env.helperStarted());
    EXPECT_EQ(SelectPortDialog(ports.data(), ports.size(), 3, kSelectEvenIfNotAsked), ports.data());
}

TEST_F(SelectDialogTest, OpeningAPortNumberWithoutAPortNameLetsTheUserChoose) {
    comPorts({4});
    RegistrySetOption(OptionGetPortType, 1);
    // The list has the four names of COM4, then the fake PC/SC reader.
    zvtest::DialogEnvironment env({"RUN events 3001 select 2|1 click"});
    EXPECT_EQ(CT_init(1, 9), 0);
    CT_close(1);
    char name[256];
    ASSERT_EQ(RegistryGetPortName(9, name, sizeof name), 1);
    EXPECT_STREQ(name, "COM;COM4;2;1;serial reader at COM4: Veda/LumiVEX/DYAD");
    // Without a choice nothing is opened or stored.
    zvtest::DialogEnvironment cancel({"RUN events 2 click"});
    EXPECT_EQ(CT_init(1, 10), -1);
    EXPECT_EQ(RegistryGetPortName(10, name, sizeof name), 0);
}

// ---- Texts and the system version -----------------------------------------------------------

TEST_F(EnumTest, SetDialogTextsSetsControlsAndTheCaptionForOthers) {
    form::View v(SelectDialogLayout());
    // Each row pairs a control number with a text number, and -1 ends the table. 3000 is no
    // control of this layout, so its text becomes the caption. The caption keeps its "%i", because
    // the number is put in by SelectPortDialogInit and not here.
    const DialogTextRow rows[] = {
        {kSelectMessage, 5105}, {3000, 5104}, {kSelectStatus, 9999}, {-1, 0}};
    EXPECT_EQ(SetDialogTexts(&v, rows), 2);
    EXPECT_EQ(v.text(kSelectMessage), "please select a reader...");
    EXPECT_EQ(v.caption(), "attach port index %i ");
    EXPECT_EQ(v.text(kSelectStatus), "") << "a missing string is an empty text";
}

// The comparisons with first, apart from the STREQ ones, are of addresses. The first call and the
// 31 in the loop use 32 different buffers; the next call gets the first buffer back and overwrites
// its text. Callers that keep a text longer must copy it.
TEST_F(EnumTest, LoadTextRotatesThroughThirtyTwoBuffers) {
    const char* first = LoadText(5105);
    EXPECT_STREQ(first, "please select a reader...");
    for (int i = 0; i < 31; ++i) {
        EXPECT_NE(LoadText(5104), first);
    }
    EXPECT_STREQ(first, "please select a reader...") << "valid until 31 further calls";
    EXPECT_EQ(LoadText(5106), first);
    // An unknown number gives an empty string, never null, so the result can be used without a
    // check.
    EXPECT_STREQ(LoadText(424242), "");
}

TEST_F(EnumTest, CommandTablesAndCheckBytes) {
    // The empty last row ends the table. The second row's command starts with 0x00 and is still
    // counted, so a zero first command byte must not be taken for the end.
    const CommandTableRow rows[] = {{4, {0x20, 0x10, 0, 0}, 0}, {5, {0x00, 0xB0, 0, 0, 0}, 1}, {}};
    EXPECT_EQ(sizeof rows[0], 24u);
    EXPECT_EQ(CommandTableCount(rows), 2u);
    EXPECT_EQ(CommandTableCount(rows + 2), 0u);
    const uint8_t bytes[] = {0x12, 0x40, 0x00, 0x52};
    // 12 xor 40 xor 00 is 52. With that check byte included the result is 0, which is how a
    // received block can be verified; no bytes at all give 0 as well.
    EXPECT_EQ(XorOfBytes(bytes, 3), 0x52);
    EXPECT_EQ(XorOfBytes(bytes, 4), 0x00);
    EXPECT_EQ(XorOfBytes(bytes, 0), 0x00);
}

// One simulated system together with the code, service pack number and text expected for it.
struct VersionCase {
    const char* name;
    WindowsVersionInfo info;
    int code;
    int servicePack;
    const char* text;
};

TEST_F(EnumTest, WindowsVersionTextClassifiesTheSystem) {
    // Builds a version record from one row's values. With extended set to false, the service pack
    // number and product type in the record must not be relied on: the NT 4 row passes service
    // pack 6 and expects 0, while its text still says "Service Pack 6".
    auto info = [](uint32_t platform, uint32_t major, uint32_t minor, uint32_t build,
                   const char* csd, uint16_t sp, uint8_t product, uint16_t suite,
                   bool extended = true) {
        WindowsVersionInfo v;
        v.extended = extended;
        v.platformId = platform;
        v.major = major;
        v.minor = minor;
        v.build = build;
        std::snprintf(v.csd, sizeof v.csd, "%s", csd);
        v.servicePackMajor = sp;
        v.productType = product;
        v.suiteMask = suite;
        return v;
    };
    // Static, like current below, so that the source function can read them without capturing
    // anything. Where the service pack text is empty, the blanks on both sides of it remain, hence
    // the double space before "(Build".
    static std::vector<VersionCase> cases = {
        {"XP Professional", info(2, 5, 1, 2600, "Service Pack 2", 2, 1, 0), 9, 2,
         "Microsoft Windows XP Professional Service Pack 2 (Build 2600)"},
        {"XP Home", info(2, 5, 1, 2600, "", 0, 1, 0x0200), 9, 0,
         "Microsoft Windows XP Personal  (Build 2600)"},
        {"2000 Advanced Server", info(2, 5, 0, 2195, "Service Pack 3", 3, 3, 0x0002), 8, 3,
         "Microsoft Windows 2000 Advanced Server Service Pack 3 (Build 2195)"},
        {"2003 DataCenter", info(2, 5, 2, 3790, "", 0, 3, 0x0080), 10, 0,
         "Microsoft Windows higher than XP DataCenter Server  (Build 3790)"},
        {"NT 4 without extended information", info(2, 4, 0, 1381, "Service Pack 6", 6, 0, 0, false),
         7, 0, "Microsoft Windows NT Server version 4.0 Service Pack 6 (Build 1381)"},
        {"95 OSR2", info(1, 4, 0, 950, " B", 0, 0, 0), 2, 0, "Microsoft Windows 95 OSR2 "},
        {"98 SE", info(1, 4, 10, 2222, " A", 0, 0, 0), 4, 0, "Microsoft Windows 98 SE "},
        {"Me", info(1, 4, 90, 3000, "", 0, 0, 0), 5, 0, "Microsoft Windows Me "},
        {"Win32s", info(0, 3, 1, 0, "", 0, 0, 0), 1, 0, "Microsoft Win32s "},
        {"today's", info(2, 10, 0, 19045, "", 0, 1, 0), 0, 0, "Professional  (Build 19045)"},
    };
    // The NT 4 row has no extended information, so its "Server" has to come from this registry
    // value. The other rows must not be swayed by it: XP stays Professional.
    zvtest::putText(zv::platform::HKEY_LOCAL_MACHINE,
                    "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType",
                    "LANMANNT");
    static std::size_t current = 0;
    SetWindowsVersionSource([](WindowsVersionInfo* v) {
        *v = cases[current].info;
        return true;
    });
    // The loop counter is the very variable the source function reads, so each call sees the row
    // being checked.
    for (current = 0; current < cases.size(); ++current) {
        const VersionCase& c = cases[current];
        // The outputs start with values that no row expects, so one that is left unwritten fails
        // the comparison.
        char text[256] = "unchanged";
        int code = -1;
        int sp = -1;
        ASSERT_EQ(WindowsVersionText(text, sizeof text, nullptr, &code, &sp), 1) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(sp, c.servicePack) << c.name;
        EXPECT_STREQ(text, c.text) << c.name;
    }
    // A source that fails makes the whole call return 0. The null text, service pack and other
    // pointers used here and below show that callers may leave out what they don't need.
    SetWindowsVersionSource([](WindowsVersionInfo*) { return false; });
    int code = -1;
    EXPECT_EQ(WindowsVersionText(nullptr, 0, nullptr, &code, nullptr), 0);
    // Null brings the built-in source back. Without it the failing source would stay in force for
    // the call below and for later tests in the process.
    SetWindowsVersionSource(nullptr);
    EXPECT_EQ(WindowsVersionText(nullptr, 0, nullptr, &code, nullptr), 1);
    EXPECT_EQ(code, 0) << "the system answers as a current Windows";
}

}  // namespace
