/*
 * Checks the parsing of tag-length-value lists directly, then the command handlers and status
 * builders that use such lists to change or report a terminal's CTContext. The handler tests share
 * a fixture that replaces the native service table with lambdas writing into a FakeReader, so a
 * test can compare the status word, the context and the calls that reached the reader. Many tests
 * walk a table; some put the context back before each row, while others let one row start from
 * what the row before left. The last test sends whole commands through CTCommandExecute instead of
 * calling a handler.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CardEngineState.h"
#include "InterfaceParams.h"
#include "hex.h"

namespace {

// The objects must end exactly at the last byte. In 30 FF 00 02 AA BB the length byte FF says that
// the next two bytes hold the length, 2, so the object takes 4 + 2 = 6 bytes, which is all there
// is. With 00 03 it would need 7 and is refused. In 30 00 00 the third byte starts an object that
// has no length.
TEST(DataObjectListValid, AcceptsOnlyListsThatFillTheDataExactly) {
    struct {
        const char* data;
        int valid;
    } cases[] = {
        {"", 1},
        {"30 00", 1},
        {"30 01 03 50 02 41 42", 1},
        {"30 FF 00 02 AA BB", 1},  // three-byte length form
        {"30 02 01", 0},           // value runs past the data
        {"30", 0},                 // no length byte
        {"FF 00", 0},              // tag FF
        {"30 00 FF 00", 0},
        {"30 FF 00", 0},  // three-byte length cut short
        {"30 FF 00 03 AA BB", 0},
        {"30 00 00", 0},
    };
    for (const auto& c : cases) {
        const auto data = hex(c.data);
        EXPECT_EQ(DataObjectListValid(data.data(), static_cast<uint16_t>(data.size())), c.valid)
            << c.data;
    }
}

TEST(SplitDataObjects, PutsEachObjectIntoTheSlotOfItsTag) {
    const uint8_t tags[] = {0x10, 0x11, 0x12};
    const uint8_t* slots[3];
    // Slots follow the order of tags, not of the data, and point at an object's tag byte. Object
    // 12 takes bytes 0 to 2, so object 10 starts at offset 3; tag 11 is absent and its slot is
    // null.
    const auto data = hex("12 01 07 10 00");
    ASSERT_EQ(SplitDataObjects(data.data(), 5, tags, 3, slots), 1);
    EXPECT_EQ(slots[0], data.data() + 3);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(slots[2], data.data());

    struct {
        const char* data;
        uint8_t count;
        int result;
    } cases[] = {
        {"13 00", 3, 0},        // tag outside the list
        {"10 00 10 00", 3, 0},  // repeated tag
        {"10 05 01", 3, 0},     // not a list
        {"10 00", 0, 0},        // no tags at all
        {"", 0, 1},
    };
    for (const auto& c : cases) {
        const auto d = hex(c.data);
        // Stale non-null pointers go in first, so a null found later must have been written by the
        // call.
        slots[0] = slots[1] = slots[2] = data.data();
        EXPECT_EQ(SplitDataObjects(d.data(), static_cast<uint16_t>(d.size()), tags, c.count, slots),
                  c.result)
            << c.data;
    }
    // A malformed list leaves no slot pointing anywhere.
    const auto broken = hex("10 05 01");
    EXPECT_EQ(SplitDataObjects(broken.data(), 3, tags, 3, slots), 0);
    EXPECT_EQ(slots[0], nullptr);
}

TEST(DataObjectLengthAndValue, ReadBothLengthForms) {
    // FF 01 00 stands for 0x0100 = 256, which no single length byte can hold, so the value starts
    // at offset 4 instead of 2. Both functions get only a pointer and cannot see where the data
    // ends; the list has to be checked before they are used.
    std::vector<uint8_t> longForm = hex("30 FF 01 00");
    longForm.resize(4 + 256, 0xAB);
    EXPECT_EQ(DataObjectLength(longForm.data()), 256);
    EXPECT_EQ(DataObjectValue(longForm.data()), longForm.data() + 4);
    const auto shortForm = hex("30 02 AA BB");
    EXPECT_EQ(DataObjectLength(shortForm.data()), 2);
    EXPECT_EQ(DataObjectValue(shortForm.data()), shortForm.data() + 2);
}

// A native reader standing in for the link: it records what the handlers ask of it.
struct FakeReader {
    // Values passed to the speed service, in call order; tests clear it between rows.
    std::vector<uint8_t> speeds;
    // Handed back to the handler as the reader's result; -1 plays a refusal.
    int setInterfaceResult = 0;
    std::vector<uint8_t> cardModes;
    int memoryInits = 0;
    int statusReads = 0;
    uint8_t status = 0;  // ReaderStatus the status command reports
};
// The service lambdas capture nothing, so they reach the current fixture's reader through this
// pointer. It is set only between SetUp and TearDown.
FakeReader* g_reader = nullptr;

class InterfaceTest : public testing::Test {
  protected:
    void SetUp() override {
        g_reader = &reader;
        // The selection is cleared without naming a terminal, so it does not live in entry; a
        // value left by one test would show up in the next.
        ClearFreezeSelection();
        // Filled by position: the order of the lambdas has to match the members of NativeServices.
        m_native = NativeServices{
            [](CTContext*, uint8_t value) {
                g_reader->speeds.push_back(value);
                return g_reader->setInterfaceResult;
            },
            [](CTContext*, int slot, uint8_t mode) {
                EXPECT_EQ(slot, 0);
                g_reader->cardModes.push_back(mode);
                return 1;
            },
            [](CTContext* entry) {
                ++g_reader->statusReads;
                // The status travels through the context, not through the return value, so a test
                // that sets entry.ReaderStatus itself loses it once this service runs.
                entry->ReaderStatus = g_reader->status;
                return 1;
            },
            [](CTContext*) { ++g_reader->memoryInits; },
        };
        // The override holds a pointer to m_native, so a test can still change a single service
        // after this point.
        m_nativeOverride.emplace(g_NativeServices, &m_native);
    }
    void TearDown() override {
        // The real services come back before g_reader is cleared, so no lambda can run on a null
        // reader.
        m_nativeOverride.reset();
        ClearFreezeSelection();
        g_reader = nullptr;
    }

    // Runs a handler on the data field and returns its status word.
    std::string call(CommandHandler handler, const char* data, uint8_t p1 = 0) {
        const auto bytes = hex(data);
        ParsedCommand command;
        command.p1 = p1;
        command.lc = static_cast<uint16_t>(bytes.size());
        // An empty data field reaches the handler as a null pointer with lc 0. Otherwise data
        // points into bytes, which lives until the handler has returned.
        command.data = bytes.empty() ? nullptr : bytes.data();
        uint8_t response[16];
        // The return value is 0 for refused commands as well; the refusal shows only in the status
        // word.
        EXPECT_EQ(handler(&entry, &command, response, sizeof response), 0);
        const uint8_t sw[2] = {command.status.sw1, command.status.sw2};
        return toHex(sw, 2);
    }
    std::string freezeFile() {
        uint8_t out[8];
        const int n = FreezeSelectionObject(&entry, out, sizeof out);
        return n < 0 ? "error" : toHex(out, n);
    }
    std::string iccStatus() {
        uint8_t out[32];
        const int n = IccStatusObject(&entry, out, sizeof out);
        return n < 0 ? "error" : toHex(out, n);
    }

    FakeReader reader;
    CTContext entry;
    NativeServices m_native{};
    // Declared after m_native, to which it points, so it is destroyed first.
    std::optional<Seam<const NativeServices*>::Override> m_nativeOverride;
};

// The rows form one sequence, each starting from the selection the row before left. A broken list
// (6A 85), a repeated tag or a foreign tag changes nothing. A single object 30 clears the
// selection before its value is checked, so 30 01 02 after 30 01 03 is refused and still leaves 30
// 00.
TEST_F(InterfaceTest, FreezeSetsAtMostOneSelection) {
    struct {
        const char* data;
        const char* sw;
        const char* file;
    } steps[] = {
        {"", "90 00", "30 00"},
        {"30 01 03", "90 00", "30 01 03"},
        {"30 01 02", "6A 80", "30 00"},  // a refused value still clears
        {"30 01 01", "90 00", "30 01 01"},
        {"30 02 01", "6A 85", "30 01 01"},  // not a list: nothing changes
        {"FF 00", "6A 85", "30 01 01"},
        {"30 00 30 00", "6A 80", "30 01 01"},
        {"31 01 01", "6A 80", "30 01 01"},
        {"30 02 01 03", "6A 80", "30 00"},
        {"30 01 03", "90 00", "30 01 03"},
        {"30 00", "90 00", "30 00"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.data);
        EXPECT_EQ(call(NativeFreeze, s.data), s.sw);
        EXPECT_EQ(freezeFile(), s.file);
    }
}

TEST_F(InterfaceTest, FreezeSelectionObjectChecksItsBuffer) {
    call(NativeFreeze, "30 01 01");
    uint8_t out[3];
    // The object 30 01 01 takes three bytes: two are too few, and an exact fit is enough.
    EXPECT_EQ(FreezeSelectionObject(&entry, out, 2), IS_OVERFLOW);
    EXPECT_EQ(FreezeSelectionObject(&entry, out, 3), 3);
}

// One command and what it should leave behind; stopBits and parity are the context's values
// afterwards, starting from 1 and 1.
struct HostCase {
    const char* data;
    const char* sw;
    std::vector<uint8_t> speedsSent;
    uint8_t stopBits;
    uint32_t parity;
};

// Only an accepted tag 11 reaches the reader and changes the context, here to 2 and 0. Tag 12 may
// carry one value for stop bits and one for parity, so 01 03 passes while 01 02 does not. Three
// values are refused even though 07 passes alone. Refused rows send no speed, even when their tag
// 11 was good and came first.
TEST_F(InterfaceTest, SetHostInterfaceChecksEveryTagBeforeTheReaderSwitches) {
    const HostCase cases[] = {
        {"", "90 00", {}, 1, 1},
        {"11 01 02", "90 00", {0x02}, 2, 0},
        {"10 01 01 11 01 05 13 01 01", "90 00", {0x05}, 2, 0},
        {"12 01 00", "90 00", {}, 1, 1},
        {"12 02 01 03", "90 00", {}, 1, 1},
        {"12 01 07", "90 00", {}, 1, 1},     // values above 5 count nowhere
        {"12 02 01 02", "6A 80", {}, 1, 1},  // two stop-bit values
        {"12 02 00 01", "6A 80", {}, 1, 1},
        {"12 02 00 03", "6A 80", {}, 1, 1},  // 0 counts for parity too
        {"12 03 01 03 07", "6A 80", {}, 1, 1},
        {"11 01 02 12 01 00", "6A 80", {}, 1, 1},  // refused before the reader hears of it
        {"11 01 02 13 01 02", "6A 80", {}, 1, 1},
        {"10 01 02", "6A 80", {}, 1, 1},
        {"10 00", "6A 80", {}, 1, 1},
        {"13 01 01", "90 00", {}, 1, 1},
        {"13 01 02", "6A 80", {}, 1, 1},
        {"11 02 02 00", "6A 80", {}, 1, 1},
        {"11 01 02 11 01 03", "6A 80", {}, 1, 1},
        {"14 01 00", "6A 80", {}, 1, 1},
        {"11 05 02", "6A 85", {}, 1, 1},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.data);
        // An accepted speed leaves 2 and 0 in the context and a value in the list, so all three
        // are put back before each row.
        reader.speeds.clear();
        entry.stopBits = 1;
        entry.parity = 1;
        EXPECT_EQ(call(SetHostInterface, c.data), c.sw);
        EXPECT_EQ(reader.speeds, c.speedsSent);
        EXPECT_EQ(entry.stopBits, c.stopBits);
        EXPECT_EQ(entry.parity, c.parity);
    }
}

TEST_F(InterfaceTest, SetHostInterfaceReportsAReaderThatRefusesTheSpeed) {
    reader.setInterfaceResult = -1;
    EXPECT_EQ(call(SetHostInterface, "11 01 02"), "6A 80");
    // A new CTContext starts with 1 and 1, so these lines show that the refused speed changed
    // neither.
    EXPECT_EQ(entry.stopBits, 1);
    EXPECT_EQ(entry.parity, 1u);

    m_native.setInterface = nullptr;  // no native link at all
    EXPECT_EQ(call(SetHostInterface, "11 01 02"), "6A 80");
}

// Tag 22 is accepted only while CardFresh is set, and the refusal leaves CardProtocol at 0. Tag 21
// needs no such window.
TEST_F(InterfaceTest, SetCardInterfaceOnlyInTheWindowAfterActivation) {
    EXPECT_EQ(call(SetCardInterface, "22 01 02"), "69 85");
    EXPECT_EQ(entry.CardProtocol, 0);
    EXPECT_EQ(call(SetCardInterface, "21 01 81"), "90 00");  // indicators at any time
    entry.cardEngine.CardFresh = 1;
    // An open window does not help tag 40, which gets the same status word as a command that comes
    // too late.
    EXPECT_EQ(call(SetCardInterface, "40 02 00 00"), "69 85");
    EXPECT_EQ(call(SetCardInterface, "22 01 02"), "90 00");
    EXPECT_EQ(entry.CardProtocol, 2);
    EXPECT_EQ(entry.cardEngine.PpsNeeded[0], 1);
    // Tag 22 takes a single value. This command and the broken list after it are refused for their
    // form, with CardFresh still set from above.
    EXPECT_EQ(call(SetCardInterface, "22 02 02 00"), "6A 80");
    EXPECT_EQ(call(SetCardInterface, "22 01 02 FF 00"), "6A 85");
}

// One command and the card parameters expected after it; each row starts from protocol 1, Di 1, Fi
// 1, guard 0 and no PPS request.
struct CardCase {
    const char* data;
    const char* sw;
    uint8_t protocol;
    uint8_t di;
    uint8_t fi;
    uint8_t guard;
    uint8_t ppsNeeded;
};

// Tag 23 sets Di, 24 Fi, 25 the guard and 22 the protocol. A refusal found late puts all four
// back: in 23 01 03 21 02 80 81, Di is 1 again after the bad tag 21, while the PPS flag set by tag
// 23 remains. Guard value 00 is stored as 0xFF.
TEST_F(InterfaceTest, SetCardInterfaceRestoresTheParametersOnRefusal) {
    const CardCase cases[] = {
        {"", "90 00", 1, 1, 1, 0, 0},
        {"23 01 03 24 01 02 22 01 02", "90 00", 2, 3, 2, 0, 1},
        {"25 01 00", "90 00", 1, 1, 1, 0xFF, 1},
        {"25 01 01", "6A 80", 1, 1, 1, 0, 0},
        {"22 01 04", "6A 80", 1, 1, 1, 0, 0},
        {"22 01 02 23 02 01 01", "6A 80", 1, 1, 1, 0, 0},
        {"22 01 81 23 01 01", "6A 80", 1, 1, 1, 0, 0},  // memory type with ICC parameters
        {"22 01 81 21 01 81", "6A 80", 1, 1, 1, 0, 0},
        {"23 01 03 21 02 80 81", "6A 80", 1, 1, 1, 0, 1},  // PPS request stays
        {"22 01 03 21 01 80", "90 00", 3, 1, 1, 0, 1},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.data);
        // The PPS flag survives a refusal, so the whole state is replaced for each row. That also
        // closes the window, and CardFresh has to be set again.
        entry.cardEngine = CardEngineState{};
        entry.cardEngine.CardFresh = 1;
        entry.CardProtocol = 1;
        EXPECT_EQ(call(SetCardInterface, c.data), c.sw);
        EXPECT_EQ(entry.CardProtocol, c.protocol);
        EXPECT_EQ(entry.cardEngine.Current.Di, c.di);
        EXPECT_EQ(entry.cardEngine.Current.Fi, c.fi);
        EXPECT_EQ(entry.cardEngine.Current.ExtraGuard, c.guard);
        EXPECT_EQ(entry.cardEngine.PpsNeeded[0], c.ppsNeeded);
    }
    // Several rows name memory type 81, but each of them is refused, so no card mode may have been
    // sent.
    EXPECT_TRUE(reader.cardModes.empty());
}

// Two native-protocol terminals keep their own card parameters, PPS state and indicators.
TEST_F(InterfaceTest, EachTerminalHasItsOwnCardEngine) {
    CTContext other;
    other.cardEngine.CardFresh = 1;
    // A mark in the second terminal that shared or reset state would lose; it is checked last,
    // after the first terminal has changed its own Di, Fi and indicators.
    other.cardEngine.Current.T1State = 1;
    entry.cardEngine.CardFresh = 1;
    entry.CardProtocol = 2;
    EXPECT_EQ(call(SetCardInterface, "23 01 08 24 01 09"), "90 00");
    SetIndicators(&entry, 0x11);
    EXPECT_EQ(entry.cardEngine.Current.Di, 8);
    EXPECT_EQ(entry.cardEngine.PpsNeeded[0], 1);
    EXPECT_EQ(other.cardEngine.Current.Di, 1);
    EXPECT_EQ(other.cardEngine.Current.Fi, 1);
    EXPECT_EQ(other.cardEngine.PpsNeeded[0], 0);
    EXPECT_EQ(other.cardEngine.IndicatorBits, 0);
    EXPECT_EQ(other.cardEngine.Current.T1State, 1);
}

// Type 81 is handed to the reader at once: the memory state is initialised, the same value goes
// out as card mode, and no PPS is requested.
TEST_F(InterfaceTest, MemoryCardTypeInitialisesMemoryStateAndCardMode) {
    entry.cardEngine.CardFresh = 1;
    EXPECT_EQ(call(SetCardInterface, "22 01 81"), "90 00");
    EXPECT_EQ(entry.CardProtocol, 0x81);
    EXPECT_EQ(reader.memoryInits, 1);
    EXPECT_EQ(reader.cardModes, std::vector<uint8_t>{0x81});
    EXPECT_EQ(entry.cardEngine.PpsNeeded[0], 0);
    // A memory card already chosen is initialised again by any accepted command.
    EXPECT_EQ(call(SetCardInterface, ""), "90 00");
    EXPECT_EQ(reader.memoryInits, 2);
}

// Values 89 and 81 switch bit 0 on and off, 8A and 82 do the same for bit 4, and both pairs end
// automatic mode. Value 80 turns it on and takes the bits from the reader status: 0x40 gives bit 0
// and 0x20 gives bit 4, so 0x60 yields 0x11. Contradictory pairs and unknown values change
// nothing.
TEST_F(InterfaceTest, IndicatorTagSetsBitsZeroAndFour) {
    struct {
        const char* data;
        uint8_t readerStatus;
        const char* sw;
        uint8_t bits;
        uint8_t automatic;
    } cases[] = {
        {"21 02 89 82", 0x00, "90 00", 0x01, 0}, {"21 02 8A 81", 0x00, "90 00", 0x10, 0},
        {"21 01 80", 0x60, "90 00", 0x11, 1},    {"21 01 80", 0x40, "90 00", 0x01, 1},
        {"21 00", 0x00, "90 00", 0xA4, 1},  // untouched
        {"21 02 80 81", 0x00, "6A 80", 0xA4, 1}, {"21 02 81 89", 0x00, "6A 80", 0xA4, 1},
        {"21 02 82 8A", 0x00, "6A 80", 0xA4, 1}, {"21 01 83", 0x00, "6A 80", 0xA4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        entry.cardEngine.IndicatorBits = 0xA4;  // other bits must survive
        entry.cardEngine.IndicatorAuto = 1;
        entry.ReaderStatus = c.readerStatus;
        EXPECT_EQ(call(SetCardInterface, c.data), c.sw);
        // Only bits 0 and 4 belong to the tag. 0xA4 has neither, so in the untouched rows both
        // sides of this comparison are 0.
        EXPECT_EQ(entry.cardEngine.IndicatorBits & 0x11, c.bits & 0x11);
        EXPECT_EQ(entry.cardEngine.IndicatorBits & ~0x11, 0xA4 & ~0x11);
        EXPECT_EQ(entry.cardEngine.IndicatorAuto, c.automatic);
    }
}

// The first value under tag 21 follows the reader status: 0x0F gives 00, 0x4F gives 01 and 0x6F
// gives 02. Then comes 80 if the indicators are automatic, and one value for each indicator, which
// is why the length is 4 or 3. Tags 22 and 26 appear only for the powered card.
TEST_F(InterfaceTest, IccStatusObjectReportsCardStateAndParameters) {
    // After a reset with no card: automatic indicators, bits clear.
    entry.cardEngine.IndicatorAuto = 1;
    reader.status = 0x0F;
    EXPECT_EQ(iccStatus(), "21 04 00 80 81 82");

    reader.status = 0x4F;
    entry.cardEngine.IndicatorAuto = 0;
    EXPECT_EQ(iccStatus(), "21 03 01 81 82");

    // A powered T=1 card activated with automatic indicators, after its first command.
    reader.status = 0x6F;
    entry.cardEngine.IndicatorAuto = 1;
    entry.cardEngine.IndicatorBits = 0x11;
    entry.CardProtocol = 2;
    entry.cardEngine.Current.T1State = 1;
    EXPECT_EQ(iccStatus(), "21 04 02 80 89 8A 22 01 02 26 01 02");
}

TEST_F(InterfaceTest, IccStatusObjectShowsPendingParameters) {
    reader.status = 0x6F;
    entry.CardProtocol = 1;
    entry.cardEngine.CardFresh = 1;
    EXPECT_EQ(call(SetCardInterface, "25 01 00"), "90 00");
    // The guard, stored as 0xFF, is reported as the 00 that was sent. Di and Fi are still 1 and
    // are left out.
    EXPECT_EQ(iccStatus(), "21 03 02 81 82 22 01 01 26 01 01 25 01 00");
    EXPECT_EQ(call(SetCardInterface, "23 01 03 24 01 02"), "90 00");
    // The guard of the earlier command is kept, and the objects come in tag order.
    EXPECT_EQ(iccStatus(), "21 03 02 81 82 22 01 01 26 01 01 23 01 03 24 01 02 25 01 00");
}

// Tag 26 is derived from a different field for each protocol: T0Ready for 1, T1State for 2 and Wi
// for 3. T1State 2 gives 04, for example, while Wi 2 gives 03.
TEST_F(InterfaceTest, IccStatusObjectStateCodePerProtocol) {
    struct {
        uint8_t protocol;
        uint8_t t0Ready;
        uint8_t t1State;
        uint8_t t14State;
        const char* tail;
    } cases[] = {
        {1, 1, 0, 0, "22 01 01 26 01 02"}, {1, 0, 0, 0, "22 01 01 26 01 04"},
        {2, 0, 0, 0, "22 01 02 26 01 00"}, {2, 0, 2, 0, "22 01 02 26 01 04"},
        {2, 0, 3, 0, "22 01 02 26 01 05"}, {3, 0, 0, 0, "22 01 03 26 01 00"},
        {3, 0, 0, 1, "22 01 03 26 01 02"}, {3, 0, 0, 2, "22 01 03 26 01 03"},
        {3, 0, 0, 5, "22 01 03 26 01 04"}, {3, 0, 0, 6, "22 01 03 26 01 05"},
        {0x81, 0, 0, 0, "22 01 81"},  // memory cards have no state code
        {0, 0, 0, 0, "22 01 00"},
    };
    reader.status = 0x6F;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        entry.CardProtocol = c.protocol;
        entry.cardEngine.Current.T0Ready = c.t0Ready;
        entry.cardEngine.Current.T1State = c.t1State;
        if (c.protocol == 3) {
            entry.cardEngine.Current.Wi = c.t14State;
        }
        EXPECT_EQ(iccStatus(), std::string("21 03 02 81 82 ") + c.tail);
    }
}

TEST_F(InterfaceTest, IccStatusObjectAsksTheReaderUnlessPcsc) {
    reader.status = 0x4F;
    // Only the number of status requests matters here, so the text is dropped.
    iccStatus();
    EXPECT_EQ(reader.statusReads, 1);
    // With pcscPort set, the status already in the context is used and the count of reads stays at
    // 1.
    entry.pcscPort = 1;
    entry.ReaderStatus = 0x6F;
    entry.CardProtocol = 2;
    EXPECT_EQ(iccStatus(), "21 03 02 81 82 22 01 02 26 01 00");
    EXPECT_EQ(reader.statusReads, 1);

    // The object above has 5 + 3 + 3 = 11 bytes, so this buffer is one short.
    uint8_t out[10];
    EXPECT_EQ(IccStatusObject(&entry, out, sizeof out), IS_OVERFLOW);
}

// The third byte picks the handler: 00 takes the host tags, 01 the card tags, and 02 is refused
// with 6A 00. A command without a data field gets 67 00.
TEST_F(InterfaceTest, SetInterfaceThroughTheTerminalTable) {
    struct {
        const char* apdu;
        const char* answer;
        std::vector<uint8_t> speedsSent;
    } cases[] = {
        {"80 60 00 00 03 11 01 02", "90 00", {0x02}},
        {"80 60 01 00 03 21 01 89", "90 00", {}},
        {"80 60 02 00 03 11 01 02", "6A 00", {}},
        {"80 60 00 00", "67 00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apdu);
        reader.speeds.clear();
        const auto apdu = hex(c.apdu);
        uint8_t dad = 1;
        uint8_t sad = 2;
        uint8_t response[4];
        // Goes in as the room in response and comes back as the length of the answer.
        uint16_t lenr = sizeof response;
        ASSERT_EQ(CTCommandExecute(&entry, &dad, &sad, apdu.data(),
                                   static_cast<uint16_t>(apdu.size()), response, &lenr),
                  2);
        EXPECT_EQ(toHex(response, lenr), c.answer);
        EXPECT_EQ(reader.speeds, c.speedsSent);
    }
}

}  // namespace
