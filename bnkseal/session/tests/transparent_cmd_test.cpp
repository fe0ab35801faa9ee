// The session's own card commands: the status words TransparentCmd takes and refuses, the
// reading of a whole transparent file and of the rest of one, and the length of a stored object.
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::resultText;
using testing::SessionTest;

// One session for each test, on a reader whose answers the test scripts. Expected commands are
// queued before the call that sends them, and scriptDone() tells whether all were used.
class Transparent : public SessionTest {
  protected:
    Transparent() {
        access.prepare = [](C_FakeReader& r) { r.applicationActive = true; };
        session = C_BnkSeal::getBnkSealByCtHandle(openReader());
    }
    C_FakeReader& reader() { return static_cast<C_FakeReader&>(session->reader()); }

    // The result of a call: the data in hex, or the exception's result.
    template <typename F>
    std::string outcome(F call) {
        // Only C_BnkSealException becomes text; an exception of another type leaves the helper and
        // fails the test.
        try {
            return toHexTrace(call());
        } catch (const C_BnkSealException& e) {
            return resultText(e);
        }
    }

    SessionPtr session;
};

// The offset goes high byte first into P1 and P2, so 256 becomes 01 00. An le of 0 asks for 256
// bytes.
C_Bytelist readBinary(unsigned offset, std::uint8_t le) {
    return {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset & 0xFF), le};
}

TEST_F(Transparent, StatusWordsTakenAndRefused) {
    struct Case {
        const char* answer;
        const char* outcome;
    };
    // 90 00 and 62 82 are taken, and the data before them returned. A refusal gives code 5 with
    // the command's first four bytes and the status word, without any data: "01 69 82" loses its
    // 01. An answer too short for a status word is refused too, with whatever bytes it had.
    const Case cases[] = {
        {"90 00", "''"},
        {"01 02 90 00", "'01 02 '"},
        {"00 01 02 03 04 05 06 07 08 09 62 82", "'00 01 02 03 04 05 06 07 08 09 '"},
        {"6A 82", "5 / '00 a4 02 0c 6a 82 '"},
        {"01 69 82", "5 / '00 a4 02 0c 69 82 '"},
        {"62 81", "5 / '00 a4 02 0c 62 81 '"},
        {"61", "5 / '00 a4 02 0c 61 '"},
        {"", "5 / '00 a4 02 0c '"},
    };
    const C_Bytelist select = hex("00 A4 02 0C 02 2F 03");
    for (const Case& c : cases) {
        reader().expect(select, hex(c.answer));
        EXPECT_EQ(outcome([&] { return session->TransparentCmd(select); }), c.outcome) << c.answer;
    }
    // The reader layer's own errors pass unmapped.
    reader().applicationActive = false;
    // Nothing is scripted here: the reader layer fails the command itself, and its SCEC arrives
    // without the command header that a card's refusal would carry.
    EXPECT_EQ(outcome([&] { return session->TransparentCmd(select); }), "5 / '00 01 02 00 00 01 '");
}

TEST_F(Transparent, ReadBinReadsAWholeFileInChunks) {
    struct Case {
        const char* what;
        std::vector<std::pair<C_Bytelist, C_Bytelist>> script;
        const char* outcome;  // the length read, or the failure
    };
    const C_Bytelist chunk = C_Bytelist(256, 0x11) + hex("90 00");
    // A full chunk never ends the reading, so a file of exactly 512 bytes takes a third read,
    // whose 6B 00 means the end. 62 81 repeats the read at the same offset; the fourth in a row is
    // a failure. Any other refusal discards the chunks already read.
    const Case cases[] = {
        {"512 bytes, then 6B 00",
         {{readBinary(0, 0), chunk},
          {readBinary(256, 0), chunk},
          {readBinary(512, 0), hex("6B 00")}},
         "512"},
        {"a short chunk ends it",
         {{readBinary(0, 0), chunk}, {readBinary(256, 0), hex("01 02 90 00")}},
         "258"},
        {"62 82 ends it", {{readBinary(0, 0), chunk}, {readBinary(256, 0), hex("62 82")}}, "256"},
        {"62 81 three times, then a short chunk",
         {{readBinary(0, 0), hex("62 81")},
          {readBinary(0, 0), hex("62 81")},
          {readBinary(0, 0), hex("62 81")},
          {readBinary(0, 0), hex("01 90 00")}},
         "1"},
        {"62 81 four times",
         {{readBinary(0, 0), hex("62 81")},
          {readBinary(0, 0), hex("62 81")},
          {readBinary(0, 0), hex("62 81")},
          {readBinary(0, 0), hex("62 81")}},
         "5 / '00 b0 00 00 62 81 '"},
        {"another refusal",
         {{readBinary(0, 0), chunk}, {readBinary(256, 0), hex("69 82")}},
         "5 / '00 b0 01 00 69 82 '"},
    };
    for (const Case& c : cases) {
        for (const auto& [apdu, answer] : c.script) reader().expect(apdu, answer);
        std::string got;
        try {
            got = std::to_string(session->read_bin().size());
        } catch (const C_BnkSealException& e) {
            got = resultText(e);
        }
        EXPECT_EQ(got, c.outcome) << c.what;
        // Reads left in the script would mean that read_bin() stopped too early, even where the
        // length happens to agree.
        EXPECT_TRUE(reader().scriptDone()) << c.what;
    }
}

TEST_F(Transparent, ReadBinPassesAnUnexpectedFailureOn) {
    // A reader result that is not one: never a part of the file taken for the whole.
    reader().expect(readBinary(0, 0), C_Bytelist(256, 0x11) + hex("90 00"));
    // The failure strikes the second read, when 256 good bytes are already held; they must not be
    // returned as if the file ended there.
    reader().expectFailure(readBinary(256, 0), C_ReaderException());
    EXPECT_EQ(outcome([&] { return session->read_bin(); }), "5 / '00 01 02 00 00 00 '");
}

TEST_F(Transparent, ReadBinEndsBeforeAnOffsetItCannotAddress) {
    // 128 full chunks, the last at 7F00. The next offset would be 8000, whose top bit in P1 makes
    // the card read a short EF identifier instead, so the call fails without sending it.
    for (unsigned offset = 0; offset <= 0x7F00; offset += 256) {
        reader().expect(readBinary(offset, 0), C_Bytelist(256, 0x22) + hex("90 00"));
    }
    EXPECT_EQ(outcome([&] { return session->read_bin(); }), "3 / '01 04 '");
    EXPECT_TRUE(reader().scriptDone());
}

TEST_F(Transparent, ReadBinaryCompletesAFileOfKnownLength) {
    const C_Bytelist chunk = C_Bytelist(256, 0x44) + hex("90 00");
    // The caller already holds 256 of 1204 bytes, so reading starts at offset 256. The missing 948
    // are three chunks of 256 and one of 180, B4; Le asks for no more than is left.
    reader().expect(readBinary(256, 0), chunk);
    reader().expect(readBinary(512, 0), chunk);
    reader().expect(readBinary(768, 0), chunk);
    reader().expect(readBinary(1024, 0xB4), C_Bytelist(0xB4, 0x44) + hex("90 00"));
    EXPECT_EQ(session->read_binary(C_Bytelist(256, 0x44), 1204).size(), 1204u);
    EXPECT_TRUE(reader().scriptDone());

    // An answer without data would loop for ever; an offset past 7FFF would address a short EF.
    reader().expect(readBinary(10, 0x0A), hex("62 82"));
    EXPECT_EQ(outcome([&] { return session->read_binary(C_Bytelist(10, 1), 20); }), "3 / '01 04 '");
    // No command is scripted: with 0x8000 bytes held, the very first offset is out of range.
    EXPECT_EQ(outcome([&] { return session->read_binary(C_Bytelist(0x8000, 1), 0x8100); }),
              "3 / '01 04 '");
    // With nothing held the reading starts at offset 0, and a card's refusal keeps its own code 5
    // and status word.
    reader().expect(readBinary(0, 5), hex("6A 82"));
    EXPECT_EQ(outcome([&] { return session->read_binary({}, 5); }), "5 / '00 b0 00 00 6a 82 '");
    EXPECT_TRUE(reader().scriptDone());
}

TEST(TlvObjectLength, MeasuresOneObjectOrRefusesWithTheCallersBytes) {
    struct Case {
        const char* object;
        const char* outcome;
    };
    // The length counts tag and length bytes too: 30 82 04 B0 is 4 + 1200 = 1204, 30 81 80 is 3 +
    // 128 = 131. The contents need not be there. Refused are three length bytes (83), the
    // indefinite form (80) and a header cut short.
    const Case cases[] = {
        {"30 82 04 B0", "1204"}, {"30 81 80", "131"},       {"30 7F", "129"},
        {"04 00", "2"},          {"30 83 01 00 00", "err"}, {"30 80", "err"},
        {"30", "err"},           {"30 81", "err"},          {"30 82 01", "err"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = std::to_string(C_BnkSeal::tlvObjectLength(hex(c.object), hex("01 04")));
        } catch (const C_BnkSealException& e) {
            // "err" stands only for code 3 with the very bytes passed in; any other exception
            // shows its full text and so fails the comparison.
            got = e.code == 3 && e.scec == hex("01 04") ? "err" : resultText(e);
        }
        EXPECT_EQ(got, c.outcome) << c.object;
    }
}

}  // namespace
}  // namespace zv::bnkseal
