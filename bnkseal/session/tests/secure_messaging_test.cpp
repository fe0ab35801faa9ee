// Lists of secure-messaging commands on a scripted reader: what each of the four operations
// lets through, the records it keeps, and where a refused or failed command ends the list.
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::resultText;
using testing::SessionTest;

// Runs command lists through the two read and two write operations and checks where each list
// stops. Every command is checked just before it would be sent, so a refusal leaves the earlier
// ones already executed on the card. The operations send the caller's commands as they are, with
// no application select in front. scripted() has to run before readerOf(handle), because it sets
// handle.
class SecureMessaging : public SessionTest {
  protected:
    SessionPtr scripted() { return scriptedSession(handle); }
    int handle = 0;
};

enum class Op { ReadKa, ReadSm, WriteKa, WriteSm };

// Gives the four operations one signature so that a single table can drive them. The writes return
// no data, so records stays untouched for them.
C_BnkSealResult run(C_BnkSeal& s, Op op, const std::vector<C_Bytelist>& commands,
                    std::vector<C_Bytelist>& records) {
    switch (op) {
        case Op::ReadKa:
            return s.read_public_key_ka(commands, records);
        case Op::ReadSm:
            return s.read_secure_messaging(commands, records);
        case Op::WriteKa:
            return s.write_public_key_ka(commands);
        default:
            return s.write_secure_messaging(commands);
    }
}

TEST_F(SecureMessaging, EachListSendsWhatItsOperationAllows) {
    struct Case {
        const char* what;
        Op op;
        std::vector<const char*> commands;
        std::size_t sent;  // commands that reach the card, each answered "<n> 90 00"
        const char* result;
        std::size_t records;
    };
    // Class bytes 0C and 08 pass as secure messaging, 00 does not. The key operations take only
    // selects and binary commands after the first select; the file operations take record commands
    // too. A forbidden command gives 00 07, an empty list or a command too short to check gives 03
    // 01.
    const Case cases[] = {
        {"key read: select, two reads",
         Op::ReadKa,
         {"0C A4 02 0C", "0C B0 00 00", "08 B0 00 10"},
         3,
         "0 / ''",
         2},
        {"key read: a record read is refused",
         Op::ReadKa,
         {"0C A4 02 0C", "0C B2 01 04"},
         1,
         "3 / '00 07 '",
         0},
        {"file read: records, selects, binaries",
         Op::ReadSm,
         {"0C A4 02 0C", "0C B2 01 04", "0C A4 02 0C", "0C B0 00 00"},
         4,
         "0 / ''",
         3},
        {"key write: select, update", Op::WriteKa, {"0C A4 02 0C", "0C D6 00 00"}, 2, "0 / ''", 0},
        {"key write: update record refused",
         Op::WriteKa,
         {"0C A4 02 0C", "0C DC 01 04"},
         1,
         "3 / '00 07 '",
         0},
        {"file write: records and selects",
         Op::WriteSm,
         {"0C A4 02 0C", "0C DC 01 04", "0C A4 02 0C", "0C D6 00 00"},
         4,
         "0 / ''",
         0},
        {"a select alone", Op::ReadSm, {"0C A4 02 0C"}, 1, "0 / ''", 0},
        {"no secure messaging on the first",
         Op::ReadKa,
         {"00 A4 02 0C", "0C B0 00 00"},
         0,
         "3 / '00 07 '",
         0},
        {"no secure messaging further on",
         Op::WriteSm,
         {"0C A4 02 0C", "00 D6 00 00"},
         1,
         "3 / '00 07 '",
         0},
        {"the first must select", Op::ReadSm, {"0C B0 00 00"}, 0, "3 / '00 07 '", 0},
        {"an empty list", Op::ReadKa, {}, 0, "3 / '03 01 '", 0},
        {"a command of one byte", Op::WriteKa, {"0C A4 02 0C", "0C"}, 1, "3 / '03 01 '", 0},
    };
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    for (const Case& c : cases) {
        std::vector<C_Bytelist> commands;
        for (const char* h : c.commands) commands.push_back(hex(h));
        // Only the commands expected to pass are scripted, each answered with its own index, so a
        // record shows which command it came from.
        for (std::size_t i = 0; i < c.sent; ++i) {
            r.expect(commands[i], C_Bytelist(1, static_cast<std::uint8_t>(i)) + hex("90 00"));
        }
        // A stale entry: the reads must drop it even when they refuse the list, the writes must
        // leave it alone.
        std::vector<C_Bytelist> records = {hex("EE")};
        EXPECT_EQ(resultText(run(*s, c.op, commands, records)), c.result) << c.what;
        EXPECT_TRUE(r.scriptDone()) << c.what;
        const bool read = c.op == Op::ReadKa || c.op == Op::ReadSm;
        ASSERT_EQ(records.size(), read ? c.records : 1) << c.what;
        for (std::size_t i = 0; read && i < records.size(); ++i) {
            // The first select's answer, byte 00, is not kept, so records start at 01. A later
            // select does add a record: the file read sends four commands and keeps 01, 02 and 03.
            EXPECT_EQ(records[i], C_Bytelist(1, static_cast<std::uint8_t>(i + 1))) << c.what;
        }
    }
}

TEST_F(SecureMessaging, ACardErrorKeepsTheRecordsBeforeIt) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    r.expect(hex("0C A4 02 0C"), hex("90 00"));
    r.expect(hex("0C B0 00 00"), hex("01 02 90 00"));
    // The failure ends the list, so the fourth command has no scripted answer. The data read
    // before it stays with the caller.
    r.expect(hex("0C B0 00 02"), hex("69 88"));
    std::vector<C_Bytelist> records;
    EXPECT_EQ(resultText(s->read_public_key_ka(
                  {hex("0C A4 02 0C"), hex("0C B0 00 00"), hex("0C B0 00 02"), hex("0C B0 00 04")},
                  records)),
              "5 / '0c b0 00 02 69 88 '");
    EXPECT_EQ(records, std::vector<C_Bytelist>{hex("01 02")});
    EXPECT_TRUE(r.scriptDone());
}

}  // namespace
}  // namespace zv::bnkseal
