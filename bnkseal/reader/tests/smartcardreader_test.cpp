/*
 * Checks the reader class below the card operations, together with the data it shares with other
 * processes. InitData is written with flatten into a fixed-size record in shared memory and read
 * back with readFlat, which must not trust the lengths it finds there. Further tests cover the
 * prompt texts, the choice of the reader model by name and connection type, and the start values
 * of the session. The last group follows Open and Close through the trace log and checks the mark
 * that lets one object at a time hold a reader.
 */
#include "reader/SmartcardReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "reader/SessionServices.h"
#include "reader/tests/FakeReader.h"
#include "reader/tests/TestSupport.h"
#include "zvcrypt/SharedMemory.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::EnvGuard;
using testing::hex;
using testing::readFile;
using testing::TempDir;

// The three key lengths differ in both value and byte pattern, so swapped fields or swapped bytes
// would show up in the record.
InitData sample(std::size_t ssdLength) {
    InitData d;
    d.activationID = hex("A1B2C3D4");
    d.EF_ID = C_Bytelist(24, 0x1D);
    d.EF_GDO = C_Bytelist(12, 0x6D);
    d.modLengthSKCHDS = 0x0100;
    d.modLengthSKCHAUT = 0x0800;
    d.modLengthSKCHKE = 0x0080;
    d.minCSAPwdLength = 0x0106;  // only the low byte goes into the record
    d.minSignPwdLength = 6;
    d.m_maxSignatureCounter = 5;
    d.m_signatureCounter = 2;
    // The bytes count up and wrap after 255, which makes a shifted or cut EF_SSD visible.
    for (std::size_t i = 0; i < ssdLength; ++i) d.EF_SSD += static_cast<std::uint8_t>(i);
    return d;
}

TEST(InitData, FlatRecordLayoutAndRoundTrip) {
    const InitData d = sample(300);
    // The head takes 4 + 24 + 12 bytes, three lengths of 2, four single bytes and the 2-byte
    // EF_SSD length, 52 in total; with 300 bytes of EF_SSD that is 352.
    ASSERT_EQ(d.flatSize(), 352u);
    std::vector<std::uint8_t> record(kInitRecordSize, 0xEE);
    d.flatten(record);
    const C_Bytelist head(record.data(), 52);
    EXPECT_EQ(head.substr(0, 4), hex("A1B2C3D4"));
    EXPECT_EQ(head.substr(4, 24), C_Bytelist(24, 0x1D));
    EXPECT_EQ(head.substr(28, 12), C_Bytelist(12, 0x6D));
    // Two-byte values have the high byte first: 012C is 300. The CSA minimum length 0x0106 arrives
    // as 06.
    EXPECT_EQ(head.substr(40), hex("0100 0800 0080 06 06 05 02 012C"));
    EXPECT_EQ(record[52 + 299], static_cast<std::uint8_t>(299));
    EXPECT_EQ(record[352], 0xEE);  // nothing written behind the record

    InitData back;
    ASSERT_TRUE(InitData::readFlat(record, back));
    EXPECT_EQ(back.activationID, d.activationID);
    EXPECT_EQ(back.EF_ID, d.EF_ID);
    EXPECT_EQ(back.EF_GDO, d.EF_GDO);
    EXPECT_EQ(back.modLengthSKCHDS, 256);
    EXPECT_EQ(back.modLengthSKCHAUT, 0x0800);
    EXPECT_EQ(back.modLengthSKCHKE, 0x0080);
    // The one field that does not survive the round trip unchanged, since its high byte was never
    // stored.
    EXPECT_EQ(back.minCSAPwdLength, 6);
    EXPECT_EQ(back.minSignPwdLength, 6);
    EXPECT_EQ(back.m_maxSignatureCounter, 5);
    EXPECT_EQ(back.m_signatureCounter, 2);
    EXPECT_EQ(back.EF_SSD, d.EF_SSD);
}

TEST(InitData, RecordsWhoseLengthsDoNotFitAreRefused) {
    // A fresh shared memory is all zeros: activation ID 00 00 00 00, empty EF_SSD.
    const std::vector<std::uint8_t> zeros(kInitRecordSize, 0);
    InitData fresh;
    // Reading succeeds on a memory nobody has written yet, so a true result alone does not prove
    // that a session was stored.
    ASSERT_TRUE(InitData::readFlat(zeros, fresh));
    EXPECT_EQ(fresh.activationID, C_Bytelist(4, 0));
    EXPECT_TRUE(fresh.EF_SSD.empty());

    struct Case {
        std::size_t recordSize;
        std::uint16_t ssdLength;
        bool ok;
    };
    // A record of 1024 bytes leaves 1024 - 52 = 972 for EF_SSD, so 973 is refused. With 52 bytes
    // the head just fits and EF_SSD must be empty; with 51 even the head is incomplete.
    const Case cases[] = {
        {1024, 972, true}, {1024, 973, false}, {1024, 0xFFFF, false},
        {52, 0, true},     {51, 0, false},     {0, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> record(c.recordSize, 0x5A);
        // The length bytes sit at offsets 50 and 51, which the shorter records do not have.
        if (c.recordSize >= 52) {
            record[50] = static_cast<std::uint8_t>(c.ssdLength >> 8);
            record[51] = static_cast<std::uint8_t>(c.ssdLength);
        }
        InitData out = sample(3);
        EXPECT_EQ(InitData::readFlat(record, out), c.ok) << c.recordSize << "/" << c.ssdLength;
        if (!c.ok) {
            EXPECT_EQ(out.EF_SSD, sample(3).EF_SSD);  // untouched
        }
    }

    EXPECT_TRUE(sample(972).fitsFlat(kInitRecordSize));
    EXPECT_FALSE(sample(973).fitsFlat(kInitRecordSize));
    // Total size is not the only condition: an EF_ID of 23 instead of 24 bytes would shift what
    // follows, so it does not fit either.
    InitData shortId = sample(0);
    shortId.EF_ID.resize(23);
    EXPECT_FALSE(shortId.fitsFlat(kInitRecordSize));
}

TEST(InitData, RecordWrittenByAnotherProcessIsReadWithinTheMapping) {
    testing::isolateEnvironment();
    // The process ID in the name keeps test runs at the same time from sharing one memory.
    const std::string name = "ZORVA_BNKSEALAPI_TEST_" + std::to_string(getpid());
    zvcrypt::SharedMemory memory(false, false);
    ASSERT_TRUE(memory.create(name.c_str(), kInitRecordSize, 384));
    ASSERT_GE(memory.capacity(), kInitRecordSize);
    const std::span<std::uint8_t> view(memory.data(), kInitRecordSize);

    // The child opens the memory by name and writes, and the parent then reads through its own
    // mapping. The returned word tells which step in the child failed.
    const std::string written = testing::runInChild(
        [&] {
            zvcrypt::SharedMemory peer(false, false);
            if (!peer.open(name.c_str(), kInitRecordSize)) return std::string("no mapping");
            const InitData d = sample(300);
            if (!d.fitsFlat(kInitRecordSize)) return std::string("does not fit");
            d.flatten(std::span(peer.data(), kInitRecordSize));
            return std::string("written");
        },
        false);
    ASSERT_EQ(written, "written");
    InitData back;
    ASSERT_TRUE(InitData::readFlat(view, back));
    EXPECT_EQ(back.EF_SSD, sample(300).EF_SSD);

    // A record whose EF_SSD length runs past the mapping is not believed.
    view[50] = 0x03;
    view[51] = 0xCD;  // 973 bytes: one more than the room behind the head
    EXPECT_FALSE(InitData::readFlat(view, back));
    // A refused record leaves the earlier contents in place, so the caller keeps the last good
    // data.
    EXPECT_EQ(back.EF_SSD, sample(300).EF_SSD);
}

// Two kinds of refusal: a field shorter than its fixed width throws out_of_range, while a buffer
// or an EF_SSD of unsuitable length throws length_error.
TEST(InitData, FlattenRefusesFieldsAndBuffersTooShort) {
    std::vector<std::uint8_t> buffer(kInitRecordSize);
    InitData d = sample(0);
    d.activationID = hex("010203");
    EXPECT_THROW(d.flatten(buffer), std::out_of_range);
    d = sample(0);
    d.EF_GDO.resize(11);
    EXPECT_THROW(d.flatten(buffer), std::out_of_range);
    d = sample(100);
    // The record needs 52 + 100 = 152 bytes, so this is one too small.
    std::vector<std::uint8_t> small(151);
    EXPECT_THROW(d.flatten(small), std::length_error);
    // 0x10000 no longer fits the two-byte length. The buffer is made larger than the record so
    // that this limit is the one that throws.
    d.EF_SSD.assign(0x10000, 0);
    std::vector<std::uint8_t> huge(0x20000);
    EXPECT_THROW(d.flatten(huge), std::length_error);
}

TEST(PromptTexts, AreConsecutiveZeroTerminatedTextsCutTo255Bytes) {
    // The texts are handed over as one block, so each must take exactly 256 bytes with no padding
    // between them.
    static_assert(sizeof(PinChangeTexts) == 5 * 256);
    static_assert(sizeof(PinVerifyTexts) == 2 * 256);
    PinChangeTexts texts{};
    setPromptText(texts[0], "Alte PIN eingeben");
    setPromptText(texts[1], std::string(300, 'x'));
    EXPECT_EQ(promptText(texts[0]), "Alte PIN eingeben");
    EXPECT_EQ(promptText(texts[1]), std::string(255, 'x'));
    EXPECT_EQ(texts[1][255], '\0');
    // A shorter text over a longer one must end after "kurz" and not show the rest of the old
    // text.
    setPromptText(texts[0], "kurz");
    EXPECT_EQ(promptText(texts[0]), "kurz");
}

TEST(ReaderModel, ChosenByTheReaderName) {
    struct Case {
        const char* name;
        const char* type;
        ReaderModel model;
    };
    // For an Advanced reader, RS232 in the name wins over the type. Otherwise the type decides,
    // and there USB comes first: "USB-RS232" gives the plain model, "COM1 RS232" the serial one.
    // The Pro reader keeps its model even with type RS232.
    const Case cases[] = {
        {"ZORVA VEDA Advanced RS232 0", "USB", ReaderModel::VEDAAdvanced_RS232},
        {"ZORVA VEDA Advanced 0", "USB", ReaderModel::VEDAAdvanced},
        {"ZORVA VEDA Advanced 0", "RS232", ReaderModel::VEDAAdvanced_RS232},
        {"ZORVA VEDA Advanced 0", "USB-RS232", ReaderModel::VEDAAdvanced},
        {"ZORVA VEDA Advanced 0", "COM1 RS232", ReaderModel::VEDAAdvanced_RS232},
        {"ZORVA Class 3 Reader 0", "USB", ReaderModel::EMVOmnix},
        {"ZORVA LumiVEX Reader III 00 00", "USB", ReaderModel::EMVOmnix},
        {"ZORVA VEDA Professional 0", "USB", ReaderModel::VEDAPro},
        {"ZORVA Q7 Pro 01", "RS232", ReaderModel::VEDAPro},
    };
    for (const Case& c : cases) EXPECT_EQ(chooseReaderModel(c.name, c.type), c.model) << c.name;
    // Names are matched with case and spaces, so "veda advanced" and "Class3" are unknown.
    for (const char* other : {"ZORVA Other 0", "", "veda advanced", "Class3"}) {
        EXPECT_THROW(chooseReaderModel(other, "USB"), C_NoReaderException) << other;
    }
    // An Advanced reader of neither kind has no class.
    for (const char* type : {"", "usb", "serial"}) {
        EXPECT_THROW(chooseReaderModel("ZORVA VEDA Advanced 0", type), C_NoReaderException) << type;
    }

    // A class 3 reader also counts as a display reader, but not the other way round: the Q7 Pro
    // has a display and is not class 3.
    EXPECT_TRUE(isClass3Reader("ZORVA Class 3 0"));
    EXPECT_TRUE(isClass3Reader("LumiVEX Reader III"));
    EXPECT_FALSE(isClass3Reader("ZORVA Q7 Pro 0"));
    EXPECT_TRUE(isDisplayReader("ZORVA Q7 Pro 0"));
    EXPECT_TRUE(isDisplayReader("ZORVA Class 3 0"));
    EXPECT_FALSE(isDisplayReader("ZORVA VEDA Advanced 0"));
}

TEST(SessionServices, StartValuesAndTheTraceTakenFromTheConfiguration) {
    testing::isolateEnvironment();
    // Must follow isolateEnvironment, because the trace path and level are taken from the
    // configuration of the isolated profile.
    initSessionServices();
    EXPECT_EQ(g_activationID(), hex("01010101"));
    EXPECT_EQ(C_BnkSealStatics::m_ChipcardOSVersion.load(), 0xFF);
    EXPECT_EQ(m_config().getLogLevel(), 3);
    EXPECT_EQ(g_traceLog().mask(), 3);
    EXPECT_EQ(g_traceLog().path(), testing::isolatedProfile() + "/trace.log");
    EXPECT_EQ(getTraceLog().path(), g_traceLog().path());
}

class ReaderTest : public ::testing::Test {
  protected:
    // The log file is shared by the tests of the process, so its present size is remembered and
    // traceTexts reads from there on.
    void SetUp() override {
        testing::isolateEnvironment();
        traceStart = readFile(g_traceLog().path()).size();
    }
    // Trace lines written since the test began, without time stamp and ids.
    std::vector<std::string> traceTexts() const {
        const std::string all = readFile(g_traceLog().path()).substr(traceStart);
        std::vector<std::string> texts;
        std::size_t at = 0;
        while (at < all.size()) {
            const std::size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end - at);
            const std::size_t cut = line.find("] : C_SmartcardReader : ");
            // 24 is the length of the searched separator. What follows is kept exactly, including
            // the leading space that the Open lines have and the Close lines lack.
            if (cut != std::string::npos) texts.push_back(line.substr(cut + 24));
            // A last line without a line break gives npos, and then the loop must end instead of
            // wrapping back to the start.
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return texts;
    }
    std::size_t traceStart = 0;
};

TEST_F(ReaderTest, ConstructionTakesTheConfigurationAndOpensNothing) {
    EnvGuard env;
    TempDir tmp;
    env.set("USERPROFILE", tmp.path());
    // Written before the reader is constructed, since the constructor is what picks up the
    // transparent mode.
    testing::writeFile(tmp.file("bnk_seal.conf"), "[SIGAPI]\nKT_TRANSPARENT_MODE=FALSE\n");
    C_FakeReader reader("ZORVA Q7 Pro 0");
    EXPECT_EQ(reader.readerName(), "ZORVA Q7 Pro 0");
    EXPECT_EQ(reader.initData().activationID, hex("00000000"));
    EXPECT_EQ(reader.transparentMode(), "FALSE");
    EXPECT_TRUE(traceTexts().empty());
}

TEST_F(ReaderTest, OpenTwiceOnOneObjectAndCloseWithoutOpenSucceed) {
    C_FakeReader reader("ZORVA Q7 Pro 0");
    EXPECT_EQ(reader.Close(), hex("000000"));
    EXPECT_EQ(reader.Open(), hex("000000"));
    EXPECT_EQ(reader.Open(), hex("000000"));
    EXPECT_EQ(reader.Close(), hex("000000"));
    const auto texts = traceTexts();
    // Four calls with an entry and an exit line each.
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], "-> Close");
    EXPECT_EQ(texts[1], "<- Close");
    EXPECT_EQ(texts[2], " -> Open ZORVA Q7 Pro 0 (m_exclusiveOpen = 0x00000000)");
    // The number itself varies from run to run, so the test asks for the prefix and then just for
    // a value other than zero, which shows that the mark is held.
    EXPECT_EQ(texts[3].rfind(" <- Open - ok (m_exclusiveOpen = 0x", 0), 0u);
    EXPECT_NE(texts[3], " <- Open - ok (m_exclusiveOpen = 0x00000000)");
    EXPECT_EQ(texts[4].substr(0, 20), " -> Open ZORVA Q7 Pr");
    EXPECT_EQ(texts[6], "-> Close");
}

// The mark belongs to the reader name: a second object for the same name is refused, while the
// reader with the ending 1 opens alongside.
TEST_F(ReaderTest, SecondObjectForTheSameReaderIsRefusedUntilTheFirstCloses) {
    C_FakeReader first("ZORVA VEDA Advanced 0");
    C_FakeReader second("ZORVA VEDA Advanced 0");
    // Held in an optional so that the test can destroy it midway and see the destructor release
    // the mark without a Close.
    std::optional<C_FakeReader> other(std::in_place, "ZORVA VEDA Advanced 1");
    first.Open();
    EXPECT_THROW(second.Open(), C_OpenReaderException);
    EXPECT_EQ(traceTexts().back(), " <- Open ** only exclusive open");
    EXPECT_EQ(other->Open(), hex("000000"));
    first.Close();
    EXPECT_EQ(second.Open(), hex("000000"));

    C_FakeReader third("ZORVA VEDA Advanced 1");
    EXPECT_THROW(third.Open(), C_OpenReaderException);
    other.reset();  // the destructor lets go of the mark
    EXPECT_EQ(third.Open(), hex("000000"));
}

TEST_F(ReaderTest, AMarkThatCannotBeMadeIsAFailedOpen) {
    const std::string name = "ZORVA Class 3 Reader 9";
    const std::string lock = ExclusiveOpen::lockPath(name);
    // Removes a lock file left by an earlier run, which would make mkdir fail.
    unlink(lock.c_str());
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);  // a folder where the lock file belongs
    C_FakeReader reader(name);
    EXPECT_THROW(reader.Open(), C_OpenReaderException);
    // The exception type is the same as for a reader in use; the trace line is what tells the two
    // causes apart.
    EXPECT_EQ(traceTexts().back(), " <- Open ** exclusive open failed");
    // With the folder gone the same object opens, so the failed attempt has left no state behind
    // that blocks it.
    rmdir(lock.c_str());
    EXPECT_EQ(reader.Open(), hex("000000"));
}

}  // namespace
}  // namespace zv::bnkseal
