// The tabs' decisions: the level list, the PC/SC controls, who may change the settings, the
// defaults, the scan's class and title, the found-reader list and the texts of the answers.
#include <gtest/gtest.h>

#include <string>

#include "PanelTabs.h"
#include "PanelTexts.h"
#include "zv/platform/strings.h"

namespace p = zv::platform;
using namespace zv::panel;

namespace {

// Row and value are the same up to 5, but no level has the value 6. The value 7 therefore sits in
// row 6, and looking up 6 itself finds nothing. Code that takes the row for the value would go
// wrong at the last level.
TEST(LoggingTab, EveryOfferedLevelHasItsRowAndOthersNone) {
    const auto levels = logLevels();
    ASSERT_EQ(levels.size(), 7u);
    EXPECT_STREQ(levels.back().text, "Level F - ALL");
    EXPECT_EQ(levels.back().value, 7u);
    EXPECT_EQ(logLevelRow(0), 0u);
    EXPECT_EQ(logLevelRow(5), 5u);
    EXPECT_EQ(logLevelRow(7), 6u);
    EXPECT_FALSE(logLevelRow(6));
    EXPECT_FALSE(logLevelRow(15)) << "another program's level selects nothing";
}

// An unknown code gives no value at all rather than an empty text, so the caller can tell that
// there is no box to show.
TEST(LoggingTab, OpenErrorsHaveTheirTextsAndUnknownOnesNoBox) {
    EXPECT_EQ(openErrorText(2), "The specified file was not found.");
    EXPECT_EQ(openErrorText(31),
              "There is no application associated with the given file name extension.");
    EXPECT_EQ(openErrorText(26), "A sharing violation occurred.");
    EXPECT_FALSE(openErrorText(0));
    EXPECT_FALSE(openErrorText(4));
}

// No result at all means that PC/SC is absent, and 0 that its service runs. Two error codes both
// mean a stopped service, and another error, as in the 0x80100001 case, still counts as present.
// The function returns text ids, so the language matters only for the last check.
TEST(PcscTab, TheServiceStateByTheEstablishResult) {
    EXPECT_EQ(pcscServiceText(std::nullopt), ids::NoPcsc);
    EXPECT_EQ(pcscServiceText(0u), ids::ServiceRunning);
    EXPECT_EQ(pcscServiceText(SCARD_E_NO_SERVICE), ids::ServiceStopped);
    EXPECT_EQ(pcscServiceText(SCARD_E_SERVICE_STOPPED), ids::ServiceStopped);
    EXPECT_EQ(pcscServiceText(0x80100001u), ids::ServicePresent);
    p::setLanguageOverride(p::Language::German);
    EXPECT_EQ(text(ids::ServiceStopped), "Der SmartCard-Dienst ist deaktiviert");
    p::setLanguageOverride(std::nullopt);
}

// Each row goes from stored parameters to controls and straight back, as when the tab is opened
// and applied without a change. The four numbers are param0, param1, param2 and param4, in that
// order.
TEST(PcscTab, NoZorvaCommandsForcesTheFirstRadioAndDisablesBoth) {
    struct Case {
        PcscParams in;
        bool adapt, transparent, enabled;
        PcscParams out;
    };
    // In row three a param1 of 5 checks neither radio, and applying then writes 1, the value of
    // the transparent radio. In row four param0 is 1, so the first radio is checked and both are
    // disabled although param1 asked for the second, and param1 is written back as 0. Param2 and
    // param4 return unchanged in all four rows.
    const Case cases[] = {
        {{0, 0, 0, 0}, true, false, true, {0, 0, 0, 0}},
        {{0, 1, 1, 1}, false, true, true, {0, 1, 1, 1}},
        {{0, 5, 0, 0}, false, false, true, {0, 1, 0, 0}},  // neither radio: written 1
        {{1, 1, 0, 1}, true, false, false, {1, 0, 0, 1}},  // 1028 on: Param1 written 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.param0 * 10 + c.in.param1);
        const PcscControls shown = pcscShow(c.in);
        EXPECT_EQ(shown.adaptAttributes, c.adapt);
        EXPECT_EQ(shown.transparent, c.transparent);
        EXPECT_EQ(shown.radiosEnabled, c.enabled);
        const PcscParams written = pcscApply(shown);
        EXPECT_EQ(written.param0, c.out.param0);
        EXPECT_EQ(written.param1, c.out.param1);
        EXPECT_EQ(written.param2, c.out.param2);
        EXPECT_EQ(written.param4, c.out.param4);
    }
}

// The stored param1 of 1 would select the transparent radio, but showing with param0 at 1 has
// already forced the first. Clearing the box only enables the radios again; the earlier choice
// does not come back. The caller changes the flag itself before it calls the function, which then
// adjusts the other controls in place.
TEST(PcscTab, TurningTheBoxOffEnablesTheRadiosAndKeepsTheirChecks) {
    PcscControls c = pcscShow({1, 1, 0, 0});
    c.noZorvaCommands = false;
    pcscNoZorvaCommandsChanged(c);
    EXPECT_TRUE(c.radiosEnabled);
    EXPECT_TRUE(c.adaptAttributes);
    EXPECT_FALSE(c.transparent);
}

TEST(DefaultsTab, WhoMayChangeShowsAndWritesBackOptionsElevenAndTwelve) {
    struct Case {
        std::uint32_t u, l;
        int radio;
        std::uint32_t writtenU, writtenL;
    };
    // Three rows come back as they were read. The fourth does not: both options at 1 are shown as
    // administrators only, and writing that choice stores 0 and 0. Opening and applying the tab
    // can thus change the stored pair.
    const Case cases[] = {
        {0, 0, ctl::OnlyAdministrators, 0, 0},
        {1, 0, ctl::UsersOwnSettings, 1, 0},
        {0, 1, ctl::UsersChangeMachine, 0, 1},
        {1, 1, ctl::OnlyAdministrators, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u * 10 + c.l);
        const int radio = whoMayChangeRadio(c.u, c.l);
        EXPECT_EQ(radio, c.radio);
        // The values start fresh for each row, so what is checked comes from the radio alone and
        // not from an earlier row.
        DefaultsValues v;
        whoMayChangeApply(radio, v);
        EXPECT_EQ(v.useCurrentUser, c.writtenU);
        EXPECT_EQ(v.lmForAll, c.writtenL);
    }
}

TEST(DefaultsTab, SetDefaultsAndTheChoices) {
    const DefaultsValues d = defaultsOfSetDefaults();
    EXPECT_EQ(d.getPortType, 0u);
    EXPECT_EQ(d.setPortType, 0u);
    EXPECT_EQ(d.defaultPortType, 2u);
    EXPECT_EQ(d.defaultProtocol, 3u);
    EXPECT_EQ(d.onlyDefaultProtocol, 0u);
    EXPECT_EQ(d.useCurrentUser, 0u);
    EXPECT_EQ(d.lmForAll, 0u);
    p::setLanguageOverride(p::Language::German);
    // The size is asserted first because the line below reads the choice at index 2.
    ASSERT_EQ(getPortTypeChoices().size(), 3u);
    EXPECT_EQ(text(getPortTypeChoices()[2].text), "Nur Stardard Port");
    EXPECT_EQ(text(setPortTypeChoices()[1].text), "Einstellung speichern, wenn OK");
    p::setLanguageOverride(std::nullopt);
}

TEST(ConnectionsTab, TheScanFlagsChooseClassAndTitleInTheirOrder) {
    struct Case {
        int flags;
        int readerClass;
        std::uint32_t title;
    };
    // The flag 2 is looked at before the others: 2 | 16 gives class 4 and the title for all, not
    // class 2 of the PC/SC flag. With 1 alone the class is also 4, but the title is 0, so the
    // class doesn't tell whether a title was chosen.
    const Case cases[] = {
        {2 + 1, 4, ids::TitleScanAll},
        {4 + 1, 0, ids::TitleScanSerial},
        {8 + 1, 1, ids::TitleScanUsb},
        {16 + 1, 2, ids::TitleScanPcsc},
        {1, 4, 0},
        {2 | 16, 4, ids::TitleScanAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const ScanChoice s = scanChoice(c.flags);
        EXPECT_EQ(s.readerClass, c.readerClass);
        EXPECT_EQ(s.title, c.title);
    }
}

// Found readers add exactly one entry, at the end, with command 5. The first five stay, so the
// menu without readers has only those. Command 0 marks a separator and can't serve as a real
// command.
TEST(ConnectionsTab, MenusOfferConnectingOnlyAfterAScan) {
    ASSERT_EQ(scanMenu().size(), 5u);
    EXPECT_EQ(scanMenu()[3].command, 0) << "separator";
    EXPECT_EQ(portMenu(false).size(), 5u);
    const auto withFound = portMenu(true);
    ASSERT_EQ(withFound.size(), 6u);
    EXPECT_EQ(withFound.back().command, 5);
}

TEST(ConnectionsTab, TheFoundListEndsAtTheEmptyNameOrTheEndOfItsBytes) {
    // The length must be given, since a string built from the bare literal would end at its first
    // zero. The first name takes 29 bytes and its zero, the second 17 and its zero, together 48.
    // Byte 49 is the zero of an empty name, which ends the list, so the bytes after it must not
    // turn up as a third reader.
    const std::string list("COM;/dev/ttyS0;1;1;Q7 an COM1\0USB;USB0;2;1;Veda\0\0junk\0", 52);
    EXPECT_EQ(foundPortNames(list),
              (std::vector<std::string>{"COM;/dev/ttyS0;1;1;Q7 an COM1", "USB;USB0;2;1;Veda"}));
    // Without a closing zero the name runs to the end of the bytes and is still taken whole.
    const std::string unended = "PCSC;Reader 0;3;1;No zero";
    EXPECT_EQ(foundPortNames(unended), (std::vector<std::string>{unended}));
    EXPECT_TRUE(foundPortNames({}).empty());
}

// Each line shows only the last of the reader's five parts separated by semicolons, so
// "USB;USB0;2;1;Veda USB" becomes "Veda USB". The port numbers start at 1, not 0.
TEST(ConnectionsTab, TheQuestionOffersEachFoundReaderAsItsPort) {
    p::setLanguageOverride(p::Language::German);
    EXPECT_EQ(enterFoundQuestion({"COM;COM1;1;1;Q7 an COM1", "USB;USB0;2;1;Veda USB"}),
              "Möchten Sie die gefundenen Leser eintragen?\r\n\r\n"
              "ACHTUNG: Bestehende Einträge werden ersetzt.\r\n\r\n"
              "Port Index 1 <--> Q7 an COM1\r\n"
              "Port Index 2 <--> Veda USB\r\n");
    p::setLanguageOverride(std::nullopt);
    EXPECT_EQ(portItemText(12), "Port Index 12");
}

// An update key of -1 and an empty serial number each drop their whole line, label included, while
// the other lines keep their order. The serial number is text, so the leading zero of "0815"
// survives.
TEST(ConnectionsTab, TheExaminationBoxWithAndWithoutUpdateKeyAndSerialNumber) {
    Examination e{"CHIPDRIVE", "1.2", 17, "HW 3", ""};
    EXPECT_EQ(
        examinationText(e),
        "Terminal:\t\tCHIPDRIVE\r\nSWVersion:\t1.2\r\nUpdateKey:\t17\r\nadd. HWInfo:\tHW 3\r\n");
    e.updateKey = -1;
    e.serialNumber = "0815";
    EXPECT_EQ(
        examinationText(e),
        "Terminal:\t\tCHIPDRIVE\r\nSWVersion:\t1.2\r\nadd. HWInfo:\tHW 3\r\nSNumber:\t\t0815\r\n");
}

// The two functions read the same codes differently: -9 warns in both, while -3 warns only for the
// configuration and gives no box after a test. Codes without a warning return no value, as 0 does
// here.
TEST(ConnectionsTab, WarningsForTheTestAndTheConfiguration) {
    EXPECT_EQ(testWarning(-9), ids::NoReaderFound);
    EXPECT_EQ(testWarning(-6), ids::NoValidPort);
    EXPECT_FALSE(testWarning(-3));
    EXPECT_FALSE(testWarning(0));
    EXPECT_EQ(configureWarning(-3), ids::NotSupported);
    EXPECT_EQ(configureWarning(-9), ids::NoReaderFound);
    EXPECT_FALSE(configureWarning(-1));
}

}  // namespace
