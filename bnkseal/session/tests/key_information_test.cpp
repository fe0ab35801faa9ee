// The key information of a session on a scripted reader: which file each key type reads and
// how much of it, the usage counter of each counter type, and the card's key-information answer.
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::resultText;
using testing::SessionTest;

// Pins the commands behind read_public_key, read_key_usage_counter and get_key_info. A test takes
// a session from scripted(), queues pairs of command and answer on the reader behind handle, makes
// the call and compares the result text and the output. Once its arguments are accepted, a call
// first selects the application, so that select heads every script, even for a second call on the
// same session. handle is set only by scripted(), so readerOf(handle) has to come after it.
class KeyInformation : public SessionTest {
  protected:
    // An initialised session (key flag as the card model has it) whose card commands come
    // from the test's script, security environment 1 already restored.
    SessionPtr scripted(bool ownKeyEnciphermentKey = false) {
        // Set before the reader is opened, because the session must know the flag by the time the
        // card model is detached below; it decides which file and record key type 4 uses.
        cardOptions.ownKeyEnciphermentKey = ownKeyEnciphermentKey;
        handle = openReader();
        EXPECT_EQ(initReader(handle), 1);
        const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(handle);
        C_Bytelist info;
        EXPECT_EQ(s->getInitInfo(info).code, 0);
        // Detached only now, since the model has to answer the initialisation; from here on the
        // queued script answers.
        readerOf(handle).card = nullptr;
        return s;
    }
    int handle = 0;
};

// A modulus of 256 bytes and the exponent 65537, then a further object.
C_Bytelist keyFile() {
    // Length form 82 means two length bytes follow, here 01 00 for 256. The modulus object thus
    // ends at 4 + 256 = 260, the exponent object at 265 and the further object at 269.
    C_Bytelist f = hex("81 82 01 00");
    f += C_Bytelist(256, 0xC5);
    f += hex("82 03 01 00 01");
    f += hex("83 02 AA BB");
    return f;
}

TEST_F(KeyInformation, EachKeyTypeReadsItsFileAndKeepsModulusAndExponent) {
    struct Case {
        int type;
        bool ownKe;
        const char* file;
        std::size_t kept;
    };
    // Types 0, 2 and 4 are cut after the exponent (265 bytes), while 6 and 8 keep the whole 269.
    // Type 4 shares file 0E 02 with type 2 unless the card has its own key encipherment key.
    const Case cases[] = {
        {0, false, "0E 04", 265}, {2, false, "0E 02", 265}, {4, false, "0E 02", 265},
        {4, true, "0E 03", 265},  {6, false, "B0 00", 269}, {8, false, "B0 00", 269},
    };
    for (const Case& c : cases) {
        const SessionPtr s = scripted(c.ownKe);
        auto& r = readerOf(handle);
        r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
        r.expect(hex("00 A4 02 0C 02 ") + hex(c.file), hex("90 00"));
        // The warning 62 82, end of file reached early, must count as success and must not end up
        // in the key.
        r.expect(hex("00 B0 00 00 00"), keyFile() + hex("62 82"));
        C_Bytelist key;
        EXPECT_EQ(resultText(s->read_public_key(c.type, key)), "0 / ''") << c.type;
        EXPECT_EQ(key, keyFile().substr(0, c.kept)) << c.type;
        EXPECT_TRUE(r.scriptDone()) << c.type;
        C_BnkSeal::clear();
        cards.clear();
    }
}

TEST_F(KeyInformation, InvalidTypesAndMalformedKeysAreRefused) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    C_Bytelist key;
    std::uint32_t counter = 7;
    const std::size_t before = r.sent.size();
    for (int type : {1, 3, 5, 9, -1}) {
        EXPECT_EQ(resultText(s->read_public_key(type, key)), "3 / '00 04 '") << type;
    }
    // Type 6 is refused here although read_public_key accepts it.
    for (int type : {1, 3, 5, 6}) {
        EXPECT_EQ(resultText(s->read_key_usage_counter(type, &counter)), "3 / '00 04 '") << type;
    }
    EXPECT_EQ(r.sent.size(), before) << "no command for a wrong type";
    struct Case {
        const char* contents;
        const char* why;
    };
    const Case malformed[] = {
        {"81 82 01 00 90 00", "the modulus runs past the file"},
        {"81 02 01 02", "no exponent"},
        {"81 02 01 02 82 85 01", "an exponent length of another form"},
        {"81 02 01 02 82 03 01 00", "the exponent runs past the file"},
    };
    for (const Case& c : malformed) {
        r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
        r.expect(hex("00 A4 02 0C 02 0E 04"), hex("90 00"));
        r.expect(hex("00 B0 00 00 00"), hex(c.contents) + hex("62 82"));
        EXPECT_EQ(resultText(s->read_public_key(0, key)), "3 / '01 05 '") << c.why;
    }
}

TEST_F(KeyInformation, UsageCountersAreTheTag91ValueOfTheKeysRecord) {
    struct Case {
        int type;
        bool ownKe;
        const char* read;
        const char* answer;
        const char* result;
        std::uint32_t counter;
    };
    // The value is big-endian and found by its tag, past other objects: 00 00 01 2C gives 300. Of
    // five bytes only the last four count, so 01 00 00 00 09 gives 9. A missing or empty tag 91 is
    // an error, and a card error shows the command's first four bytes followed by the status.
    const Case cases[] = {
        {0, false, "00 B2 01 04 00", "83 01 01 91 04 00 00 01 2C 90 00", "0 / ''", 300},
        {2, false, "00 B2 02 04 00", "91 01 05 90 00", "0 / ''", 5},
        {4, false, "00 B2 02 04 00", "91 05 01 00 00 00 09 90 00", "0 / ''", 9},
        {4, true, "00 B2 03 04 00", "91 02 01 00 90 00", "0 / ''", 256},
        {0, false, "00 B2 01 04 00", "83 01 01 90 00", "5 / '01 02 '", 0xAA},
        {0, false, "00 B2 01 04 00", "91 00 90 00", "5 / '01 02 '", 0xAA},
        {0, false, "00 B2 01 04 00", "6A 83", "5 / '00 b2 01 04 6a 83 '", 0xAA},
    };
    for (const Case& c : cases) {
        const SessionPtr s = scripted(c.ownKe);
        auto& r = readerOf(handle);
        r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
        r.expect(hex("00 A4 02 0C 02 00 13"), hex("90 00"));
        r.expect(hex(c.read), hex(c.answer));
        // A marker value: the failing cases must leave the caller's counter as it was.
        std::uint32_t counter = 0xAA;
        EXPECT_EQ(resultText(s->read_key_usage_counter(c.type, &counter)), c.result) << c.answer;
        EXPECT_EQ(counter, c.counter) << c.answer;
        EXPECT_TRUE(r.scriptDone()) << c.answer;
        C_BnkSeal::clear();
        cards.clear();
    }
}

TEST_F(KeyInformation, KeyInformationPassesItsParameterBytes) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    r.expect(hex("B0 EE 81 02 00"), hex("01 02 03 90 00"));
    C_Bytelist info;
    // Only the low byte of the first parameter reaches the command: 0x181 is sent as 81.
    EXPECT_EQ(resultText(s->get_key_info(0x181, 2, info)), "0 / ''");
    EXPECT_EQ(info, hex("01 02 03"));
    r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    r.expect(hex("B0 EE 07 08 00"), hex("6D 00"));
    EXPECT_EQ(resultText(s->get_key_info(7, 8, info)), "5 / 'b0 ee 07 08 6d 00 '");
    EXPECT_TRUE(r.scriptDone());
}

}  // namespace
}  // namespace zv::bnkseal
