// The entry points against a fake port driver and fake links.
#include <dlfcn.h>

#include <cstdio>
#include <new>
#include <set>

#include "ct_fakes.h"

namespace cttest {
namespace {

// Drives CT_init, CT_data and CT_close against fake ports and links and checks result codes,
// answer bytes, addresses and the counters in World(). A test stores a port line with SetPort,
// opens a terminal on it, sends commands through Data and then reads back what was sent, reset,
// logged or stored. The reader is reset by the first command, not by CT_init, so scripted reset
// failures must be queued before that command. Some case tables call TearDown and SetUp per row
// for a clean world; others keep one terminal open across their rows. The last test inspects the
// built shared library instead.
const char* kComPort = "COM;COM1;1;0;serial reader at COM1: Q7/Veda Pro";

// Separates the ways a call can fail: a result below zero with no answer bytes, or result 0 with
// the error in the status word, as 6F 81 for an unknown DAD.
TEST_F(CtApiTest, EntryPointResults) {
    SetPort(1, kComPort);
    SetPort(9, "COM;COM9;1;0;serial reader at COM9: Q7/Veda Pro");
    SetPort(4, "NONE;;4;0;no reader");

    EXPECT_EQ(CT_close(1), -1) << "close of a terminal that is not open";
    const Answer notOpen = Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(notOpen.result, -1);
    EXPECT_TRUE(notOpen.bytes.empty());

    EXPECT_EQ(CT_init(1, 9), -1) << "port that does not open";
    EXPECT_EQ(CT_init(1, 4), -1) << "port name without a reader";
    EXPECT_EQ(CT_init(1, 1), 0) << "the failed opens left the terminal number free";
    EXPECT_EQ(CT_init(1, 1), -1) << "double open";
    // The count is still 1 after four calls: neither the port that failed to open nor the one
    // without a reader was counted as opened.
    EXPECT_EQ(World().openCount, 1) << "the double open touched nothing";

    struct Case {
        const char* what;
        uint8_t dad;
        Bytes command;
        uint16_t size;
        int result;
        Bytes answer;
    };
    // The size column is the room given for the answer. An answer made by the terminal itself that
    // does not fit gives -1, a card answer that does not fit gives -8. SELECT FF10 answers 12
    // bytes, so 11 is one too few. Its 65 is 101 bytes of file, which makes 103 with the status
    // word, the size TerminalHeldFiles reads.
    const Case cases[] = {
        {"card APDU", 0, {0x00, 0xB0, 0x00, 0x00, 0x00}, 300, 0, {0x90, 0x00}},
        {"bad DAD", 8, {0x00, 0xB0, 0x00, 0x00, 0x00}, 300, 0, {0x6F, 0x81}},
        {"bad DAD, no room", 9, {0x00, 0xB0, 0x00, 0x00, 0x00}, 1, -1, {}},
        {"RESET CT with Le 01", 1, {0x20, 0x11, 0x00, 0x00, 0x01}, 300, 0, {0x6C, 0x00}},
        {"RESET CT, no room", 1, {0x20, 0x11, 0x00, 0x00, 0x01}, 1, -1, {}},
        {"card answer too big for the buffer", 0, {0x00, 0xB0, 0x00, 0x00, 0x00}, 1, -8, {}},
        {"SELECT FF10",
         1,
         {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x10},
         300,
         0,
         {0x65, 0x00, 0x65, 0x00, 0x08, 0, 0, 0, 0, 0, 0x90, 0x00}},
        {"SELECT FF10, no room", 1, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x10}, 11, -1, {}},
        {"WAIT FOR FREEZE, no room", 1, {0x80, 0x71, 0x00, 0x01}, 1, -1, {}},
    };
    // The rows share one open terminal, so a row that ends with an error also shows that the
    // terminal stays usable for the next.
    for (const auto& c : cases) {
        const Answer a = Data(1, c.dad, 2, c.command, c.size);
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.bytes, c.answer) << c.what;
    }
    EXPECT_EQ(CT_close(1), 0);
    EXPECT_EQ(CT_close(1), -1) << "second close";
    EXPECT_EQ(World().closeCount, 1);
}

// Fixes how link status codes become CT-API results: timeout, overflow and abort give -8, fatal,
// checksum and protocol errors -10, an invalid call -1, and internal or unknown codes -128. The
// reset still succeeds through FakeReset, so the failure comes from the exchange itself.
TEST_F(CtApiTest, EmptyOrFailedLinkAnswersAreErrors) {
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    struct Case {
        Bytes linkAnswer;
        int linkStatus;  // used when the answer is empty
        int result;
    };
    // Status 0 with no bytes written is a failure too: without that row, a link that reports
    // success but delivers nothing could pass as an answered command.
    const Case cases[] = {
        {{}, 0, -128},  // an empty answer is never OK
        {{}, IS_TIMEOUT, -8}, {{}, IS_OVERFLOW, -8},   {{}, IS_ABORT, -8},
        {{}, IS_FATAL, -10},  {{}, IS_CHECKSUM, -10},  {{}, IS_PROTOCOL, -10},
        {{}, IS_INVALID, -1}, {{}, IS_INTERNAL, -128}, {{}, -7, -128},
        {{}, -9, -128},
    };
    for (const auto& c : cases) {
        // Static, because the lambda below has to convert to a plain function pointer and so
        // cannot capture. The link object is built once, but its function reads the current status
        // on each call.
        static int status;
        status = c.linkStatus;
        static const ProtocolLink failing{FakeReset,
                                          [](CTContext*, uint8_t*, uint8_t*, const uint8_t*,
                                             uint16_t, uint8_t*, uint16_t*) { return status; },
                                          nullptr};
        // Replaces the block link after CT_init, which works because the link is looked up when a
        // command runs. Port type 1 in kComPort selects this entry.
        const Seam<const ProtocolLink*>::Override link(g_ProtocolLinks[PROTOCOL_BLOCK], &failing);
        const Answer a = Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00});
        EXPECT_EQ(a.result, c.result) << "link status " << c.linkStatus;
        EXPECT_TRUE(a.bytes.empty());
    }
}

// An allocation failure inside CT_init fails the call; the terminal number is free again.
TEST_F(CtApiTest, AnInitThatFailsByAnExceptionGivesItsTerminalNumberBack) {
    SetPort(1, kComPort);
    // Throws from the port's open function, the first member. The exception must not leave
    // CT_init, which is called through a C-style interface; it has to come back as -128.
    static constexpr PortDriver kThrowingPort{
        [](PortDriverState*, const char*) -> int { throw std::bad_alloc(); },
        FakeClose,
        nullptr,
        FakeSetParameter,
        nullptr,
        nullptr,
        FakeWaitDSR,
        nullptr,
        FakeGetCapability};
    PortInstallDriver(PORT_COM, &kThrowingPort);
    EXPECT_EQ(CT_init(1, 1), -128);
    EXPECT_EQ(Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result, -1) << "not open";
    // The working driver has to be back before the second CT_init, which then proves that number 1
    // was released.
    PortInstallDriver(PORT_COM, &kFakePort);
    EXPECT_EQ(CT_init(1, 1), 0);
    EXPECT_EQ(CT_close(1), 0);
}

// One byte cannot hold SW1 and SW2, so the answer is dropped and the length is reported as 0,
// whether the command was meant for the card, the terminal or another slot.
TEST_F(CtApiTest, AnAnswerWithoutStatusWordIsATransmissionError) {
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    World().answer = [](const Sent&) { return Bytes{0x90}; };
    for (uint8_t dad : {0, 1, 2}) {
        const Answer a = Data(1, dad, 2, {0x00, 0xB0, 0x00, 0x00, 0x00});
        EXPECT_EQ(a.result, -10) << "dad " << int(dad);
        EXPECT_TRUE(a.bytes.empty()) << "dad " << int(dad);
    }
}

// CT_init succeeds even without a PC/SC service, since the reader is first contacted by the reset
// inside the first command. That is where -10 appears.
TEST_F(CtApiTest, PcscTerminalWithoutDaemonFailsItsFirstReset) {
    m_links.pop_back();  // the PC/SC link: the PC/SC port driver itself
    SetPort(1, "PCSC;Reader 0;3;0;x");
    ASSERT_EQ(CT_init(1, 1), 0);
    const Answer a = Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(a.result, -10);
    EXPECT_TRUE(a.bytes.empty());
}

// A response travels back, so the sender's address 2 becomes the DAD and the addressed unit the
// SAD: 0,2 turns into 2,0. Two rows keep the caller's values: the unknown DAD and WAIT FOR FREEZE.
// A refused SET INTERFACE is still swapped although the host answers it.
TEST_F(CtApiTest, DataSwapsAddressesOnResponse) {
    zv::platform::VirtualClock clock;  // the WAIT FOR FREEZE below polls for a second
    zv::platform::ScopedClock useClock(clock);
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    struct Case {
        const char* what;
        uint8_t dad, sad;
        Bytes command;
        uint8_t outDad, outSad;
    };
    // Makes speed index 4 in the SET INTERFACE row too fast, so the refusal path is taken.
    World().maxSpeedIndex = 3;
    const Case cases[] = {
        {"card APDU", 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}, 2, 0},
        {"terminal command", 1, 2, {0x20, 0x13, 0x00, 0x80, 0x00}, 2, 1},
        {"bad DAD keeps both", 8, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}, 8, 2},
        {"WAIT FOR FREEZE keeps both", 1, 2, {0x80, 0x71, 0x00, 0x01}, 1, 2},
        {"SET INTERFACE refused", 1, 2, {0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, 0x04}, 2, 1},
        {"terminal file", 1, 2, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x11}, 2, 1},
    };
    for (const auto& c : cases) {
        const Answer a = Data(1, c.dad, c.sad, c.command);
        EXPECT_EQ(a.result, 0) << c.what;
        EXPECT_EQ(a.dad, c.outDad) << c.what;
        EXPECT_EQ(a.sad, c.outSad) << c.what;
    }
}

// Files FF10 and FF11 are answered by the host once selected with DAD 1. Until then, and after a
// SELECT of another file, READ BINARY goes to the reader, whose fake answers a bare 90 00.
TEST_F(CtApiTest, TerminalHeldFiles) {
    SetPort(3, kComPort);
    ASSERT_EQ(CT_init(7, 3), 0);
    const Bytes readBinary{0x00, 0xB0, 0x00, 0x00, 0x00};

    EXPECT_EQ(Data(7, 1, 2, readBinary).bytes, (Bytes{0x90, 0x00}))
        << "READ BINARY before any SELECT goes to the reader";
    ASSERT_EQ(Data(7, 1, 2, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x11}).result, 0);
    // The third and fourth bytes are the terminal number and port number given to CT_init, here 7
    // and 3. They differ on purpose, so that swapping them would show.
    EXPECT_EQ(Data(7, 1, 2, readBinary).bytes, (Bytes{0x0F, 0x03, 7, 3, 0x30, 0x1C, 0x02, 0x00,
                                                      0xFE, 0x1D, 0x02, 0x00, 0xFE, 0x90, 0x00}));

    ASSERT_EQ(Data(7, 1, 2, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x10}).result, 0);
    // 103 is the exact fit: 101 bytes of file and two of status word. The text starts after two
    // leading bytes and is 11 characters long, hence offsets 2 to 13.
    const Answer ff10 = Data(7, 1, 2, readBinary, 103);
    ASSERT_EQ(ff10.result, 0);
    ASSERT_EQ(ff10.bytes.size(), 103u);
    EXPECT_EQ(std::string(ff10.bytes.begin() + 2, ff10.bytes.begin() + 13), "CT-API V1.1");
    EXPECT_EQ(Data(7, 1, 2, readBinary, 102).result, -1);

    // Any SELECT clears the selection, so a READ BINARY after SELECT 3F00 goes to the reader.
    Data(7, 1, 2, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    // Taken after the SELECT, so the increase by one belongs to the READ BINARY alone and proves
    // that it reached the reader.
    const auto before = SentCommands().size();
    EXPECT_EQ(Data(7, 1, 2, readBinary).bytes, (Bytes{0x90, 0x00}));
    EXPECT_EQ(SentCommands().size(), before + 1);

    ASSERT_EQ(CT_close(7), 0);
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(8, 1), 0);
    ASSERT_EQ(CT_close(8), 0);
    ASSERT_EQ(CT_init(8, 1), 0);
    ASSERT_EQ(CT_init(9, 3), 0);
    ASSERT_EQ(CT_close(9), 0);  // closing any terminal clears the numbers
    // Terminal 8 is still open on port 1, yet its FF11 shows 0 and 0 instead of 8 and 1, because
    // the close of terminal 9 cleared numbers that the terminals share.
    Data(8, 1, 2, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x11});
    const Answer ff11 = Data(8, 1, 2, readBinary);
    ASSERT_EQ(ff11.bytes.size(), 15u);
    EXPECT_EQ(ff11.bytes[2], 0);
    EXPECT_EQ(ff11.bytes[3], 0);
}

TEST_F(CtApiTest, ProtocolDetectionAndWriteBack) {
    // The third field of a port line is the protocol type: 1 block, 2 native, 3 PC/SC, and 0 for
    // not yet known, where detection starts with block. The numbers in attempts are the same
    // types, in the order tried.
    struct Case {
        const char* what;
        std::string portName;
        std::vector<int> failures;  // types whose first reset attempts fail, in order
        uint32_t useOnlyDefault;
        uint32_t setPortType;
        std::vector<int> attempts;
        int firstResult;
        std::string storedAfter;
    };
    // In the first row block times out, native answers, and type 2 is stored with a new
    // description. When nothing answers, the step without a protocol leaves no entry, so the
    // attempts read 1, 2, 1 and the port line stays as it was. PC/SC stays with its own type:
    // three timeouts, then success on the fourth try.
    const Case cases[] = {
        {"block fails, native answers",
         "COM;COM1;0;0;x",
         {PROTOCOL_BLOCK},
         0,
         0,
         {1, 2},
         0,
         "COM;COM1;2;0;serial reader at COM1: Veda/LumiVEX/DYAD"},
        {"only the default protocol",
         "COM;COM1;0;0;x",
         {PROTOCOL_BLOCK},
         1,
         0,
         {1},
         -10,
         "COM;COM1;0;0;x"},
        {"detected type not written with SetPortType 2",
         "COM;COM1;0;0;x",
         {PROTOCOL_BLOCK},
         0,
         2,
         {1, 2},
         0,
         "COM;COM1;0;0;x"},
        {"nothing answers: block, native, none, block",
         "COM;COM1;0;0;x",
         {PROTOCOL_BLOCK, PROTOCOL_NATIVE, PROTOCOL_BLOCK},
         0,
         0,
         {1, 2, 1},
         -10,
         "COM;COM1;0;0;x"},
        {"native port falls back to block",
         "USB;\\\\.\\USBVEDA1;2;0;x",
         {PROTOCOL_NATIVE},
         0,
         0,
         {2, 1},
         0,
         "USB;\\\\.\\USBVEDA1;1;0;USB reader \\\\.\\USBVEDA1: Q7/Veda Pro"},
        {"PC/SC tries four times",
         "PCSC;Reader 0;3;0;x",
         {PROTOCOL_PCSC, PROTOCOL_PCSC, PROTOCOL_PCSC},
         0,
         0,
         {3, 3, 3, 3},
         0,
         "PCSC;Reader 0;3;0;x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh state per row: reset attempts add up and terminal 1 is still open from the row
        // before, so its CT_init would otherwise fail as a double open.
        TearDown();
        SetUp();
        SetOption(OptionUseOnlyDefaultProtocoll, c.useOnlyDefault);
        SetOption(OptionSetPortType, c.setPortType);
        SetPort(1, c.portName);
        // Queues one timeout per listed type. A type listed twice fails twice, and a reset with no
        // queued result left succeeds.
        for (int type : c.failures) World().resetResults[type].push_back(IS_TIMEOUT);
        ASSERT_EQ(CT_init(1, 1), 0);
        EXPECT_EQ(Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result, c.firstResult);
        EXPECT_EQ(ResetAttempts(), c.attempts);
        EXPECT_EQ(Port(1), c.storedAfter);
        // The reset happens once: the next command does not reset again.
        Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00});
        // This holds for the rows that ended with -10 as well: a failed detection is not repeated
        // by the next command.
        EXPECT_EQ(ResetAttempts().size(), c.attempts.size());
    }
}

TEST_F(CtApiTest, ExplicitResetCt) {
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    EXPECT_EQ(Data(1, 1, 2, {0x20, 0x11, 0x00, 0x00, 0x00}).bytes, (Bytes{0x90, 0x00}));
    EXPECT_EQ(ResetAttempts(), std::vector<int>{1}) << "RESET CT is the first-use reset too";
    // Enough timeouts are queued that neither protocol answers. An explicit reset that fails gives
    // -1, unlike the -10 of a failed reset on first use.
    World().resetResults[PROTOCOL_BLOCK] = {IS_TIMEOUT, IS_TIMEOUT, IS_TIMEOUT};
    World().resetResults[PROTOCOL_NATIVE] = {IS_TIMEOUT};
    EXPECT_EQ(Data(1, 1, 2, {0x20, 0x10, 0x00, 0x00}).result, -1);
}

// With DSR silent the host itself answers RESET CT with 90 00, and still swaps the addresses as
// the reader's answer would have them. The empty list of sent commands proves that nothing went
// over the line.
TEST_F(CtApiTest, ResetCtOnSilentReaderIsAnsweredByTheHost) {
    World().dsrSilent = true;
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    const auto a = Data(1, 1, 2, {0x20, 0x11, 0x00, 0x00});
    EXPECT_EQ(a.bytes, (Bytes{0x90, 0x00}));
    EXPECT_EQ(a.dad, 2);
    EXPECT_EQ(a.sad, 1);
    EXPECT_TRUE(SentCommands().empty());
}

// Host and reader must change line settings together. If the port switched before the reader
// agreed, the two would no longer understand each other.
TEST_F(CtApiTest, SetInterfaceChangesThePortOnlyAfter9000) {
    World().maxSpeedIndex = 3;
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    // Data object 11 with length 1 asks for speed index 4, above the maximum of 3. The caller sees
    // 90 00 all the same, so the sent list is what shows the refusal.
    const Bytes tooFast{0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, 0x04};
    EXPECT_EQ(Data(1, 1, 2, tooFast).bytes, (Bytes{0x90, 0x00}));
    EXPECT_TRUE(SentCommands().empty()) << "a refused speed is not sent";

    // Lc 06 covers two data objects of three bytes each, 11 01 03 and 12 01 02. Index 3 is the
    // highest allowed and reappears as the second port parameter below.
    const Bytes set{0x80, 0x60, 0x00, 0x00, 0x06, 0x11, 0x01, 0x03, 0x12, 0x01, 0x02};
    World().answer = [](const Sent&) { return Bytes{0x6A, 0x00}; };
    EXPECT_EQ(Data(1, 1, 2, set).bytes, (Bytes{0x6A, 0x00}));
    EXPECT_TRUE(World().setParameters.empty()) << "the reader refused: port unchanged";

    // Without an answer function the fake replies 90 00, so the same command is now accepted and
    // the port is changed once.
    World().answer = nullptr;
    EXPECT_EQ(Data(1, 1, 2, set).bytes, (Bytes{0x90, 0x00}));
    ASSERT_EQ(World().setParameters.size(), 1u);
    // character waiting time, speed index, data bits, parity, stop bits, interface flag
    EXPECT_EQ(World().setParameters[0], (std::vector<int>{200, 3, 8, 1, 2, 0}));

    // A data object whose value runs past the command is not read.
    World().setParameters.clear();
    // Object 11 claims five bytes of value but one is left within Lc 03. It is skipped, and the
    // command itself still succeeds.
    EXPECT_EQ(Data(1, 1, 2, {0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x05, 0x07}).result, 0);
    EXPECT_TRUE(World().setParameters.empty());
}

TEST_F(CtApiTest, OldStyleManufacturerDataObject) {
    SetOption(OptionUseOldStyleManufacturerDataObject, 1);
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    World().answer = [](const Sent&) {
        // The literal is split because a hex escape takes in as many hex digits as follow: the D
        // and E would otherwise become part of the 0F escape. The closing 00 is added separately,
        // since a zero byte would end the string. Two header bytes, 15 of text and two of status
        // word make 19.
        const std::string data =
            "\x46\x0F"
            "DEZORTR505V1.70\x90";
        Bytes b(data.begin(), data.end());
        b.push_back(0x00);
        return b;
    };
    const Answer a = Data(1, 1, 2, {0x20, 0x13, 0x00, 0x46, 0x00});
    ASSERT_EQ(a.bytes.size(), 19u);
    // The two leading letters stay and the next three become x. The length is unchanged, so the
    // tag and length bytes in front remain valid.
    EXPECT_EQ(std::string(a.bytes.begin() + 2, a.bytes.begin() + 7), "DExxx");
}

// With DSR silent the wait is done by polling the card state once a second. The virtual clock lets
// those seconds pass without real waiting.
TEST_F(CtApiTest, WaitForFreezeOnSilentReader) {
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock useClock(clock);
    World().dsrSilent = true;
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    // The card state object of the probe's READ BINARY: state 0 for the first reads, then 1.
    static std::atomic<int> reads;
    static std::atomic<int> changeAt;
    World().answer = [](const Sent& s) {
        // Reads before changeAt report 1, and from that read on 0. With changeAt 4 the first three
        // reads give 1 and the fourth gives 0.
        if (s.command.size() == 5 && s.command[1] == 0xB0) {
            // The event counts when the state is 0 (no freeze event selected).
            const uint8_t state = ++reads >= changeAt ? 0 : 1;
            return Bytes{0x21, 0x02, 0x05, state, 0x90, 0x00};
        }
        return Bytes{0x90, 0x00};
    };
    struct Case {
        const char* what;
        uint8_t p2;  // seconds
        int changeAt;
        Bytes answer;
        int reads;
    };
    // The first read is made at once, the others a second apart. An event seen on the first read
    // gives 64 F0, one seen later 90 00. With P2 of 2 seconds the reads fall at 0, 1 and 2
    // seconds, three in total, and the result is 62 F0.
    const Case cases[] = {
        {"already occurred", 5, 1, {0x64, 0xF0}, 1},
        {"occurs at the third poll", 5, 4, {0x90, 0x00}, 4},
        {"does not occur within 2 s", 2, 100, {0x62, 0xF0}, 3},
    };
    for (const auto& c : cases) {
        // Both are static and outlive a row, so they are set again before the command starts the
        // next count.
        reads = 0;
        changeAt = c.changeAt;
        const auto start = clock.elapsed();
        EXPECT_EQ(Data(1, 1, 2, {0x80, 0x71, 0x00, c.p2}).bytes, c.answer) << c.what;
        EXPECT_EQ(reads.load(), c.reads) << c.what;
        // One second lies between two reads, so four reads need at least three seconds.
        EXPECT_GE(clock.elapsed() - start, std::chrono::seconds(c.reads - 1)) << c.what;
    }
}

// The fourth field of the port line turns the adaptation on. The caller's command is rewritten
// before it is sent, and a command whose lengths do not add up passes through untouched.
TEST_F(CtApiTest, PreparsingAdaptsPinCommandsForTheMakersReader) {
    struct Case {
        const char* what;
        const char* port;
        Bytes command;
        Bytes sent;
    };
    // Lc 08 covers object 52 with six bytes of value, which end in the VERIFY header 00 20 00 01
    // without data. Adapting adds nine bytes, a length byte 08 and an eight-byte empty block, so
    // 06 grows to 0F and 08 to 11. The second value byte also goes from 06 to 07.
    const Bytes verify{0x20, 0x18, 0x01, 0x00, 0x08, 0x52, 0x06,
                       0x82, 0x06, 0x00, 0x20, 0x00, 0x01};
    const Case cases[] = {
        {"popup 1: empty PIN block appended",
         "COM;COM1;1;1;x",
         verify,
         {0x20, 0x18, 0x01, 0x00, 0x11, 0x52, 0x0F, 0x82, 0x07, 0x00, 0x20,
          0x00, 0x01, 0x08, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"popup 0: sent unchanged", "COM;COM1;1;0;x", verify, verify},
        {"value past the end: sent unchanged",
         "COM;COM1;1;1;x",
         {0x20, 0x18, 0x01, 0x00, 0x04, 0x52, 0x09, 0x82, 0x06},
         {0x20, 0x18, 0x01, 0x00, 0x04, 0x52, 0x09, 0x82, 0x06}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        SetPort(1, c.port);
        ASSERT_EQ(CT_init(1, 1), 0);
        ASSERT_EQ(Data(1, 1, 2, c.command).result, 0);
        ASSERT_EQ(SentCommands().size(), 1u);
        EXPECT_EQ(SentCommands()[0].command, c.sent);
    }
}

// The header stays readable for diagnosis while the data after Lc is masked. The [13] is the full
// length, five header bytes and eight of data, so masking does not hide how much was sent.
TEST_F(CtApiTest, TraceNeverShowsThePin) {
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    Data(1, 0, 2, {0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF});
    const std::string log = LogText();
    EXPECT_NE(log.find("CT_INIT(1, 1) // "), std::string::npos);
    EXPECT_NE(log.find("CT_DATA(1, 0,2) [13] 00 20 00 81 08 "), std::string::npos);
    EXPECT_EQ(log.find("12 34 56"), std::string::npos) << log;
    EXPECT_NE(log.find("< (0) [2] 90 00"), std::string::npos);
}

// The pre-parsing writes the command it adapted at level 2: the caller's PIN command inside it
// stays masked like every other dump.
TEST_F(CtApiTest, PreparsingTraceOfTheAdaptedCommandShowsNoPin) {
    SetLogLevel(2);
    SetPort(1, "COM;COM1;1;1;x");
    // The block is already there, so nothing is appended and Lc stays 11 in the adapted command.
    // The trace shows the five header bytes and masks from there on.
    ASSERT_EQ(CT_init(1, 1), 0);
    // A format-2 PERFORM VERIFICATION whose APDU already holds a PIN block.
    const Bytes verify{0x20, 0x18, 0x01, 0x00, 0x11, 0x52, 0x0F, 0x82, 0x07, 0x00, 0x20, 0x00,
                       0x01, 0x08, 0x24, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(Data(1, 1, 2, verify).result, 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("\t/* Preparsing: command adapted to: 20 18 01 00 11 ** **"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("12 34 56"), std::string::npos) << log;
}

// The limit applies to open entries, not to the number itself: 256 is refused while 255 terminals
// are open and accepted once 128 is closed. The terminals share port 1, and each has its own first
// use.
TEST_F(CtApiTest, AllTerminalsOpenAtOnce) {
    SetPort(1, kComPort);
    for (unsigned ctn = 1; ctn <= 255; ++ctn) {
        ASSERT_EQ(CT_init(static_cast<unsigned short>(ctn), 1), 0) << ctn;
    }
    EXPECT_EQ(CT_init(256, 1), -1) << "the table holds 255 terminals";
    for (unsigned ctn = 1; ctn <= 255; ++ctn) {
        EXPECT_EQ(
            Data(static_cast<unsigned short>(ctn), 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result, 0);
    }
    EXPECT_EQ(CT_close(128), 0);
    EXPECT_EQ(CT_init(256, 1), 0) << "a closed entry is free again";
}

TEST_F(CtApiTest, ForwardingPassesCallsOn) {
    // Static so that the lambdas can reach it without a capture and still convert to function
    // pointers. It is cleared because it keeps its content if the test runs again in the same
    // process.
    static std::vector<std::string> calls;
    calls.clear();
    const CTForwarding other{
        [](unsigned short ctn, unsigned short pn) {
            calls.push_back("init " + std::to_string(ctn) + " " + std::to_string(pn));
            return static_cast<char>(-8);
        },
        [](unsigned short ctn, unsigned char*, unsigned char*, unsigned short lenc, unsigned char*,
           unsigned short*, unsigned char*) {
            calls.push_back("data " + std::to_string(ctn) + " " + std::to_string(lenc));
            return static_cast<char>(0);
        },
        [](unsigned short ctn) {
            calls.push_back("close " + std::to_string(ctn));
            return static_cast<char>(-1);
        }};
    CTSetForwarding(&other);
    EXPECT_EQ(CT_init(3, 4), -8);
    EXPECT_EQ(Data(3, 0, 2, {0x00, 0xB0, 0x00, 0x00}).result, 0);
    EXPECT_EQ(CT_close(3), -1);
    CTSetForwarding(nullptr);
    // The second number in the data entry is the command length, 4. Result codes come back
    // unchanged, and the open count of 0 shows that the core took no part.
    EXPECT_EQ(calls, (std::vector<std::string>{"init 3 4", "data 3 4", "close 3"}));
    EXPECT_EQ(World().openCount, 0);
}

// The nested CT_init is refused with CTAPI_ERR_HTSI instead of being forwarded again, which would
// recurse without end. Entries left null fall back to the core.
TEST_F(CtApiTest, OnlyTheEntriesThatAreSetForwardAndACallBackIsRefused) {
    static int nested = 0;
    const CTForwarding onlyInit{[](unsigned short ctn, unsigned short pn) {
                                    // A library whose own call binds back to ours.
                                    nested = CT_init(ctn, pn);
                                    return static_cast<char>(0);
                                },
                                nullptr, nullptr};
    CTSetForwarding(&onlyInit);
    EXPECT_EQ(CT_init(3, 4), 0);
    EXPECT_EQ(nested, CTAPI_ERR_HTSI);
    EXPECT_EQ(CT_close(3), -1) << "not forwarded: the core has no terminal 3";
    CTSetForwarding(nullptr);
    EXPECT_EQ(World().openCount, 0);
}

// Looks at the shared library's dynamic symbols, because an extra exported name could clash with
// one in the program that loads it.
TEST(ChipTerm32Library, ExportsOnlyTheCtApi) {
    const std::string command = std::string("nm -D --defined-only ") + ZV_CHIPTERM32_SO;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[400] = {};
        unsigned long long address = 0;
        // Takes lines made of address, type letter and name. The width 399 leaves room for the
        // terminating zero in name.
        if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
    }
    // A missing or failing nm gives a nonzero status and stops the test here, so it is not
    // mistaken for a library with no exports.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"CT_close", "CT_data", "CT_init"}));

    // RTLD_NOW resolves functions at load, so an undefined one fails here rather than at its first
    // call. ProtocolReset is an internal name and must not be found from outside.
    void* lib = dlopen(ZV_CHIPTERM32_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "CT_init"), nullptr);
    EXPECT_EQ(dlsym(lib, "ProtocolReset"), nullptr);
    dlclose(lib);
}

}  // namespace
}  // namespace cttest
