// Memory cards in a native-protocol reader: the command set the host answers over the card's
// memory, with the simulated synchronous cards.
#include "CardEngine.h"
#include "MemoryCardCommands.h"
#include "serial_fixture.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/sync_memory_card.h"

namespace serialtest {
namespace {

using zv::sim::fromHex;
using zv::sim::SyncMemoryCard;
using zv::sim::SyncMemoryOptions;

// The first 256 bytes of a card with the application layout and a data template, built from
// its objects; the template's tag is chosen so that its check comes out as 0.
Bytes layoutCard(const std::vector<Bytes>& objects,
                 const Bytes& aid = fromHex("D2 80 00 00 01 01")) {
    // The two length bytes in this header already count what follows: 4F 06 expects a 6-byte
    // application name, and 61 0B covers 11 bytes, 8 for the name object and 3 for 53 01 00. A
    // name of another length would make both wrong.
    Bytes m = fromHex("A2 13 10 91 46 0B 00 00 41 42 43 44 45 00 00 00 00 61 0B 4F 06");
    m.insert(m.end(), aid.begin(), aid.end());
    m.insert(m.end(), {0x53, 0x01, 0x00});
    Bytes value;
    for (const Bytes& o : objects) value.insert(value.end(), o.begin(), o.end());
    // The check is the XOR of tag, length and value. Folding the value into the length gives the
    // tag that brings the result to 0, so a test may alter an object without spoiling the check.
    uint8_t check = static_cast<uint8_t>(value.size());
    for (uint8_t b : value) check ^= b;
    m.push_back(check);  // the tag
    m.push_back(static_cast<uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    // The template starts at offset 30 and its value at 32, which leaves 224 bytes for the
    // objects; a longer value would be cut here.
    m.resize(256, 0xFF);
    return m;
}

Bytes text(uint8_t tag, const std::string& t) {
    Bytes o;
    o.push_back(tag);
    o.push_back(static_cast<uint8_t>(t.size()));
    for (char c : t) o.push_back(static_cast<uint8_t>(c));
    return o;
}

std::vector<Bytes> requiredObjects() {
    // The order matters: DataTemplateChecks replaces entries 1 and 5 by position and inserts
    // extras in front of the last one. Together the objects take 56 bytes, hex 38, which the
    // layout test expects as the length.
    return {text(0x80, "NAME"), text(0x81, "1234567"), text(0x82, "123456"),
            text(0x83, "1"),    text(0x87, "CITY"),    text(0x88, "29021996"),
            text(0x8B, "1234"), text(0x8C, "ROAD"),    Bytes{0xC0, 0x00}};
}

class MemoryTest : public SerialTest {
  protected:
    std::shared_ptr<zv::sim::NativeReader> reader = std::make_shared<zv::sim::NativeReader>();
    std::shared_ptr<SyncMemoryCard> card;

    void SetUp() override {
        // Must come first, as it plugs the memory line that open() then opens as COM5.
        SerialTest::SetUp();
        engine() = CardEngineState{};
        attach(reader);
        open(PROTOCOL_NATIVE);
    }
    // Leaves judging the activation to the caller, for a card type the reader does not report. The
    // checks sit in insert() because a gtest ASSERT needs a void function.
    CommandStatus plug(const SyncMemoryOptions& o) {
        card = std::make_shared<SyncMemoryCard>(o);
        reader->insertCard(card);
        return activateCard();
    }
    void insert(const SyncMemoryOptions& o) {
        // A failed ASSERT leaves insert() but not the calling test, which goes on from there.
        ASSERT_EQ(plug(o).sw1, 0x90);
        ASSERT_EQ(ctx->CardProtocol, o.type);
    }
    std::string run(const std::string& command, uint16_t capacity = 600) {
        const Bytes c = fromHex(command);
        uint8_t dad = 0;
        uint8_t sad = 2;
        std::vector<uint8_t> response(capacity);
        const int n =
            NativeICCExchange(ctx.get(), &dad, &sad, c.data(), static_cast<uint16_t>(c.size()),
                              response.data(), capacity, 0);
        // A negative result becomes text, so a test can compare it like an answer.
        if (n < 0) return "error " + std::to_string(n);
        return hexOf(Bytes(response.begin(), response.begin() + n));
    }
    // Only the status word of a longer answer.
    std::string sw(const std::string& command, std::size_t* length = nullptr,
                   uint16_t capacity = 3000) {
        // The default capacity of 3000 has room for the 2050 bytes of a full 2048-byte read, which
        // the 600 of run() has not.
        const std::string a = run(command, capacity);
        // n bytes print as 3n - 1 characters, so 29 characters give 10 bytes. The status word is
        // counted, hence the + 2 in the tests.
        if (length) *length = (a.size() + 1) / 3;
        return a.size() >= 5 ? a.substr(a.size() - 5) : a;
    }
};

TEST_F(MemoryTest, SelectAndReadTheMemory) {
    insert({.type = 0x82});
    EXPECT_EQ(run("00 A4 00 00 02 3F 01"), "00 01 00 01 0A 00 00 00 00 00 90 00");
    std::size_t n = 0;
    // The file has 256 bytes, so from offset FA (250) only 6 of the 10 requested are left. Offset
    // 100 (256) is the first one behind the end and gets 6B 00 without data.
    EXPECT_EQ(sw("00 B0 00 FA 0A", &n), "62 82");
    EXPECT_EQ(n, 6u + 2);
    EXPECT_EQ(run("00 B0 01 00 01"), "6B 00");
    // The failed SELECT also drops the earlier selection, as the next read shows.
    EXPECT_EQ(run("00 A4 00 00 02 3F 02"), "6A 82");
    EXPECT_EQ(run("00 B0 00 00 01"), "69 85") << "no file selected";
    EXPECT_EQ(run("00 A4 01 00 02 3F 01"), "6A 86") << "no P1 of the table";
}

TEST_F(MemoryTest, ReadLengthsFollowLe) {
    insert({.type = 0x80, .muteReset = true});
    std::size_t n = 0;
    EXPECT_EQ(sw("00 B0 00 00 00 00 00", &n), "90 00");
    EXPECT_EQ(n, 2048u + 2) << "an extended Le of 0: the rest of the file";
    EXPECT_EQ(sw("00 B0 00 00 00", &n), "90 00");
    EXPECT_EQ(n, 256u + 2) << "Le 00 is 256";
    // 07F8 is 2040, so 8 of the 16 requested bytes are left.
    EXPECT_EQ(sw("00 B0 07 F8 10", &n), "62 82");
    EXPECT_EQ(n, 8u + 2);
    EXPECT_EQ(run("00 B0 00 00 00 00 00", 100), "error -5") << "more than the caller's buffer";
    EXPECT_EQ(run("00 B0 00 00"), "67 00") << "READ BINARY carries Le";
}

TEST_F(MemoryTest, WritesAreReadBackAndNeedTheCode) {
    insert({.type = 0x82, .code = {1, 2, 3}});
    run("00 A4 00 00 02 3F 01");
    EXPECT_EQ(run("00 D0 00 40 02 55 66"), "65 00") << "the card takes no write before the code";
    EXPECT_EQ(run("00 20 00 00 03 01 02 03"), "90 00");
    EXPECT_EQ(run("00 D0 00 40 02 55 66"), "90 00");
    EXPECT_EQ(card->memory()[0x40], 0x55);
    // The code has been accepted by now, so this 65 00 comes from the write itself.
    card->setWriteFail(true);
    EXPECT_EQ(run("00 D0 00 42 01 77"), "65 00");
    card->setWriteFail(false);
    EXPECT_EQ(run("00 D0 00 FF 02 01 02"), "63 01") << "cut at the end of the file";
}

TEST_F(MemoryTest, VerifyIsTheCardsOwnCheckAndNeverWritesTheMemory) {
    struct Case {
        uint8_t type;
        Bytes code;
        std::vector<std::string> tries;  // each with the answer it gets
        std::vector<std::string> answers;
    };
    // The tries of a case go to the same card, so its counter runs down: three wrong codes give 63
    // C2, C1 and C0, after which even the right code is refused with 69 83.
    const Case cases[] = {
        {0x82, {1, 2, 3}, {"00 20 00 00 03 01 02 03"}, {"90 00"}},
        {0x82,
         {1, 2, 3},
         {"00 20 00 00 03 09 09 09", "00 20 00 00 03 09 09 09", "00 20 00 00 03 09 09 09",
          "00 20 00 00 03 01 02 03"},
         {"63 C2", "63 C1", "63 C0", "69 83"}},
        {0x82, {1, 2, 3}, {"00 20 00 00 02 01 02", "00 20 00 01 03 01 02 03"}, {"6A 00", "6B 00"}},
        {0x81, {0xAB, 0xCD}, {"00 20 00 00 02 AB CD"}, {"90 00"}},
        {0x81,
         {0xAB, 0xCD},
         {"00 20 00 00 02 AB CE", "00 20 00 00 03 AB CD 00"},
         {"63 C7", "6A 87"}},
        {0x91, {}, {"00 20 00 80 02 00 00", "00 20 00 81 02 00 00"}, {"6A 81", "6A 87"}},
        {0x80, {}, {"00 20 00 00 02 00 00"}, {"69 85"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type));
        SyncMemoryOptions o{.type = c.type, .code = c.code};
        if (c.type == 0x91) o.memory = fromHex("FF FF FF FF");
        if (c.type == 0x91) o.muteReset = true;
        plug(o);
        if (c.type == 0x91) {
            // A type the reader cannot tell by itself is set by the application.
            ctx->CardProtocol = 0x91;
            // Called again because the activation in plug() ran before CardProtocol held 91.
            MemoryInit(ctx.get());
        }
        // Taken after activation, so that the comparison covers the VERIFY commands alone.
        const Bytes before = card->memory();
        for (std::size_t i = 0; i < c.tries.size(); ++i) {
            EXPECT_EQ(run(c.tries[i]), c.answers[i]) << c.tries[i];
        }
        Bytes after = card->memory();
        if (c.type == 0x81) {
            // Its counter lives at 3FD; nothing else may change.
            after[0x3FD] = before[0x3FD];
        }
        EXPECT_EQ(after, before);
        EXPECT_EQ(card->writes(), 0u);
    }
}

TEST_F(MemoryTest, OperationsWithoutEffectAreNotAnsweredAsDone) {
    insert({.type = 0x82});
    run("00 A4 00 00 02 3F 01");
    // The well-formed erase gets 6A 81 instead of 90 00. The next two commands change one byte of
    // it each, P2 and then the last data byte, and get a different refusal.
    EXPECT_EQ(run("00 0E 00 0A 02 00 0E"), "6A 81") << "no erase exists";
    EXPECT_EQ(run("00 0E 00 0B 02 00 0E"), "6A 86");
    EXPECT_EQ(run("00 0E 00 0A 02 00 0D"), "6A 80");
    run("00 A4 00 00 02 3F 81");
    EXPECT_EQ(run("00 B0 00 00 02"), "6A 81") << "the area behind 3F81 is not served";
    EXPECT_EQ(run("00 B0 00 01 02"), "6B 86");
    EXPECT_EQ(run("00 B0 00 00 03"), "6C 04");
}

TEST_F(MemoryTest, TheApplicationLayoutIsServedReadOnly) {
    insert({.type = 0x82, .memory = layoutCard(requiredObjects())});
    EXPECT_EQ(run("00 A4 00 00 02 3F 01"), "00 01 00 01 08 00 00 00 00 00 90 00");
    EXPECT_EQ(run("00 D0 00 40 01 00"), "69 85");
    // Both application names select it; the file is then the data template.
    EXPECT_EQ(run("00 A4 04 00 06 D2 76 00 00 01 01"), "90 00");
    // The answer is tag, length and status word. The tag is a computed check value, so the test
    // looks at the length in characters 3 and 4 instead.
    const std::string head = run("00 B0 00 00 02");
    EXPECT_EQ(head.substr(head.size() - 5), "90 00");
    EXPECT_EQ(head.substr(3, 2), "38") << "the template's length byte";
    EXPECT_EQ(run("00 A4 04 00 06 D2 76 00 00 01 02"), "6A 82");
}

TEST_F(MemoryTest, DataTemplateChecks) {
    struct Case {
        const char* name;
        std::vector<Bytes> objects;
        bool valid;
    };
    auto with = [](std::vector<Bytes> o, Bytes extra) {
        // In front of the last object, so that C0 keeps its place at the end.
        o.insert(o.end() - 1, extra);
        return o;
    };
    auto without = [](std::vector<Bytes> o, uint8_t tag) {
        std::erase_if(o, [tag](const Bytes& b) { return b[0] == tag; });
        return o;
    };
    // layoutCard() works out the check anew for each list, so a false case fails on its objects.
    // The last one claims hex 60 (96) bytes where two are left; they would end at offset 184, past
    // the template but still inside the 256 bytes of memory.
    const Case cases[] = {
        {"all required objects", requiredObjects(), true},
        {"an unknown tag", with(requiredObjects(), {0x91, 0x01, 0x41}), false},
        {"a required object missing", without(requiredObjects(), 0x87), false},
        {"a day the month does not have",
         [] {
             auto o = requiredObjects();
             // Entry 5 is the date. The default 29021996 is a real day, as 1996 is a leap year;
             // the 30th of February is not.
             o[5] = text(0x88, "30021996");
             return o;
         }(),
         false},
        {"digits that are letters",
         [] {
             auto o = requiredObjects();
             o[1] = text(0x81, "12345A7");
             return o;
         }(),
         false},
        {"an optional object of group B", with(requiredObjects(), text(0x8A, "ABC")), true},
        {"group A too long",
         with(with(requiredObjects(), text(0x85, std::string(28, 'A'))),
              text(0x84, std::string(15, 'B'))),
         false},
        {"an object running past the template", with(requiredObjects(), {0x89, 0x60}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert({.type = 0x82, .memory = layoutCard(c.objects)});
        run("00 A4 00 00 02 3F 01");
        EXPECT_EQ(sw("00 B0 00 00 10"), c.valid ? "90 00" : "65 00");
    }
}

}  // namespace
}  // namespace serialtest
