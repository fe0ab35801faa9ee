// The initialisation of the signature application: the full path with its card reads and the
// init record, the short path of a later reader object, the card data the record and the result
// cannot carry, and the TLV getters.
#include <gtest/gtest.h>

#include <map>

#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"
#include "zv/sim/signature_card.h"
#include "zvcrypt/SharedMemory.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::OperationTest;
using zv::sim::SignatureCard;
using zv::sim::SignatureCardOptions;

// The activation ID a first initialisation is expected to return, both in the result and in the
// record.
const C_Bytelist kFirstId = {0x11, 0x22, 0x33, 0x44};

C_Bytelist toList(const zv::sim::Bytes& b) { return C_Bytelist(b.begin(), b.end()); }

// A signature card whose answer to one command is replaced: the nth time it comes.
class EditedCard : public zv::sim::SimCard {
  public:
    explicit EditedCard(std::shared_ptr<SignatureCard> card) : m_card(std::move(card)) {}
    zv::sim::Bytes command;
    // Counted from 1, over exact matches of the whole command. Reads of different files can have
    // the same bytes, so the count is what tells them apart.
    int occurrence = 1;
    zv::sim::Bytes reply;

    zv::sim::Bytes atr() const override { return m_card->atr(); }
    zv::sim::Protocol protocol() const override { return m_card->protocol(); }
    bool powered() const override { return m_card->powered(); }
    zv::sim::Bytes powerOn() override { return m_card->powerOn(); }
    void powerOff() override { m_card->powerOff(); }
    zv::sim::Bytes reset() override { return m_card->reset(); }
    zv::sim::Bytes transmit(std::span<const uint8_t> apdu) override {
        // The real card runs the command even when its answer is then replaced, so its selected
        // file and other state go on as usual for the commands that follow.
        zv::sim::Bytes answer = m_card->transmit(apdu);
        if (zv::sim::Bytes(apdu.begin(), apdu.end()) == command && ++m_seen == occurrence) {
            return reply;
        }
        return answer;
    }

  private:
    std::shared_ptr<SignatureCard> m_card;
    int m_seen = 0;
};

class InitTest : public OperationTest {
  protected:
    // Undoes the prepared session: no card data, an ID of four zero bytes and an inactive
    // application, so that the first call has to take the full path.
    InitTest() {
        reader->mutableInitData() = InitData{};
        reader->mutableInitData().activationID = C_Bytelist(4, 0);
        reader->applicationActive = false;
    }

    std::shared_ptr<SignatureCard> useCard(SignatureCardOptions o = {}) {
        // The smaller key will do, as these tests read its length and sign nothing.
        if (!o.signatureKey) o.signatureKey = zv::sim::RsaKey::shared(1024);
        auto card = std::make_shared<SignatureCard>(std::move(o));
        card->powerOn();
        reader->card = card;
        return card;
    }

    // Another reader object of the process on the same reader, which still holds the activation
    // the first one started.
    std::unique_ptr<C_FakeReader> secondObject(std::shared_ptr<zv::sim::SimCard> card) {
        auto r = std::make_unique<C_FakeReader>(reader->readerName());
        r->card = std::move(card);
        r->applicationActive = true;
        // Takes the ID the first object holds at this moment, so that object must have been
        // initialised before.
        r->activeFor = reader->initData().activationID;
        return r;
    }

    std::string trace() { return testing::readFile(testing::isolatedProfile() + "/trace.log"); }

    std::size_t count(const C_FakeReader& r, const std::string& call) {
        return std::count(r.calls.begin(), r.calls.end(), call);
    }
};

// The result data of a card, as the session layer reads it.
C_Bytelist expectedData(const SignatureCard& card, const C_Bytelist& id, std::uint8_t minCsa) {
    // The layout is the ID with 4 bytes, 24 of EF_ID, 12 of EF_GDO, three modulus lengths of 2,
    // the CSA minimum, the length of EF_SSD and EF_SSD itself. That puts the CSA minimum at 4 + 24
    // + 12 + 6 = 46 and EF_SSD at 49, the offsets used further down.
    C_Bytelist d = id;
    d += toList(card.efIdRecord()).substr(0, 24);
    d += toList(card.efGdo());
    const auto m = static_cast<std::uint16_t>(card.options().signatureKey->modulusLength());
    // The same length is expected three times, since the simulated card is given a single key
    // size.
    for (int i = 0; i < 3; ++i) appendBigEndian(d, m, 2);
    d += minCsa;
    appendBigEndian(d, static_cast<std::uint32_t>(card.efSsd().size()), 2);
    d += toList(card.efSsd());
    return d;
}

TEST_F(InitTest, FullPathReadsTheCardAndLeavesTheRecordForOthers) {
    auto card =
        useCard({.maxSignatureCounter = 3, .minSignaturePinLength = 7, .minCsaPasswordLength = 5});
    // The three settings differ from each other, so a mix-up of the two minimum lengths and the
    // limit would show.
    const KtResultString result = reader->init_kt_signature_application();
    C_KtResult parsed(result);
    ASSERT_FALSE(parsed.haserror()) << toHexTrace(parsed.error);
    EXPECT_EQ(parsed.data, expectedData(*card, kFirstId, 5));
    EXPECT_EQ(reader->initData().minSignPwdLength, 7);
    EXPECT_EQ(reader->initData().m_maxSignatureCounter, 3);
    // The order matters: first the question whether an activation exists, then the card, and the
    // reset before the new activation.
    const std::vector<std::string> start(reader->calls.begin(), reader->calls.begin() + 4);
    EXPECT_EQ(start, (std::vector<std::string>{"active", "waitForCard", "reset", "init"}));
    EXPECT_EQ(reader->waitPrompts, std::vector<std::string>{"Bitte Signaturkarte einstecken."});
    // Steps in the order of the card reads; record 1 of EF_PWDD is no CSA record here.
    EXPECT_EQ(reader->steps,
              (std::vector<std::uint8_t>{1, 2, 27, 30, 3, 4, 4, 5, 6, 7, 8, 9, 31, 32, 32, 32}));

    zvcrypt::SharedMemory memory(false, false);
    // Opened by name, the way another user of the record would find it. The signature PIN minimum
    // and the counter limit are not in the result data, so the record is what hands them on.
    ASSERT_TRUE(memory.open(initRecordName().c_str(), kInitRecordSize));
    InitData record;
    ASSERT_TRUE(InitData::readFlat(std::span(memory.data(), memory.capacity()), record));
    EXPECT_EQ(record.activationID, kFirstId);
    EXPECT_EQ(record.EF_SSD, toList(card->efSsd()));
    EXPECT_EQ(record.minSignPwdLength, 7);
    EXPECT_EQ(record.m_maxSignatureCounter, 3);

    const std::string t = trace();
    EXPECT_NE(t.find("    shared memory created"), std::string::npos);
    EXPECT_NE(t.find("    copied to shared memory - (**"), std::string::npos);
    // Looked for with and without blanks, because either spelling would give the ID away.
    EXPECT_EQ(t.find("11 22 33 44"), std::string::npos) << "no activation ID in the trace";
    EXPECT_EQ(t.find("11223344"), std::string::npos);
}

TEST_F(InitTest, NoRecordYetTakesTheCreatePathAlsoInExceptionMode) {
    useCard();
    // A missing record is the normal state at the first start, so even in this mode it has to lead
    // to creating the record and not to an error.
    reader->throwingSharedMemory();
    EXPECT_FALSE(C_KtResult(reader->init_kt_signature_application()).haserror());
    zvcrypt::SharedMemory memory(false, false);
    EXPECT_TRUE(memory.open(initRecordName().c_str(), kInitRecordSize));
}

TEST_F(InitTest, EfSsdOfEachSizeIsReadWhole) {
    struct Case {
        SignatureCardOptions::SsdSize size;
        std::size_t reads;
    };
    // A read returns at most 256 bytes, and a full answer does not tell whether the file ends
    // there. A file of exactly 256 bytes therefore costs a second read.
    const Case cases[] = {
        {SignatureCardOptions::SsdSize::Short, 1},
        {SignatureCardOptions::SsdSize::Exactly256, 2},  // the second one is answered 62 82
        {SignatureCardOptions::SsdSize::Long, 3},        // the last chunk comes with 62 82
    };
    for (const Case& c : cases) {
        auto card = useCard({.ssdSize = c.size});
        reader->steps.clear();
        // Sends each case down the full path again, with the new card.
        reader->applicationActive = false;
        C_KtResult parsed(reader->init_kt_signature_application());
        ASSERT_FALSE(parsed.haserror()) << toHexTrace(parsed.error);
        EXPECT_EQ(parsed.data.substr(49), toList(card->efSsd()));
        EXPECT_EQ(
            static_cast<std::size_t>(std::count(reader->steps.begin(), reader->steps.end(), 9)),
            c.reads);
    }
}

TEST_F(InitTest, ACsaRecordFirstIsTakenWithoutRecordThree) {
    useCard({.minCsaPasswordLength = 9, .csaRecordFirst = true});
    C_KtResult parsed(reader->init_kt_signature_application());
    ASSERT_FALSE(parsed.haserror());
    EXPECT_EQ(parsed.data[46], 9);
    // The full path above shows step 4 twice because its first record did not serve. Here the
    // first one does, and the second read must be left out.
    EXPECT_EQ(std::count(reader->steps.begin(), reader->steps.end(), 4), 1) << "one EF_PWDD record";
}

TEST_F(InitTest, CardDataThatCannotServeEndsWithItsCode) {
    struct Case {
        const char* name;
        SignatureCardOptions options;
        const char* command;  // replaced answer, or none
        int occurrence;
        const char* reply;
        const char* error;
    };
    // "00 B0 00 00 00" is first the read of EF_GDO and then that of EF_SSD, so the cases for
    // EF_SSD replace its second answer. "00 B2 03 04 00" can be a password record or a key record;
    // with the CSA record first the password one is not read, and the first match is the key
    // record. In the codes of card refusals the fourth byte is the step: 20 is the 32 of the step
    // list.
    const Case cases[] = {
        {"no CSA record",
         {},
         "00 B2 03 04 00",
         1,
         "83 02 81 00 89 02 00 60 90 00",
         "00 01 02 03 00 00"},
        {"CSA minimum 0", {.minCsaPasswordLength = 0}, nullptr, 0, nullptr, "00 01 02 03 00 00"},
        {"PIN minimum 0", {.minSignaturePinLength = 0}, nullptr, 0, nullptr, "00 01 02 04 00 00"},
        {"modulus 0",
         {},
         "00 B2 02 04 00",
         1,
         "83 01 83 D0 06 81 81 80 82 02 00 90 00",
         "00 01 02 04 00 00"},
        {"no counter", {}, "00 B0 00 00 00", 2, "A4 02 85 00 90 00", "00 01 02 04 00 00"},
        {"short EF_ID", {}, "00 B2 01 04 00", 1, "5A 0A 01 02 90 00", "00 01 02 04 00 00"},
        {"short EF_GDO", {}, "00 B0 00 00 00", 1, "5A 0A 01 02 90 00", "00 01 02 04 00 00"},
        {"no DF_SIG", {}, "00 A4 04 0C 06 D2 76 00 00 66 01", 1, "6A 82", "00 01 01 05 6A 82"},
        {"EF_SSD refused", {}, "00 A4 02 0C 02 1F 00", 1, "69 82", "00 01 01 08 69 82"},
        {"EF_SSD read fails", {}, "00 B0 00 00 00", 2, "67", "00 01 00 09 00 00"},
        {"key record refused",
         {.csaRecordFirst = true},
         "00 B2 03 04 00",
         1,
         "6A 83",
         "00 01 01 20 6A 83"},
    };
    for (const Case& c : cases) {
        // A copy, because the cases are constant and the key still has to be filled in; these
        // cards do not go through useCard.
        SignatureCardOptions o = c.options;
        o.signatureKey = zv::sim::RsaKey::shared(1024);
        auto edited = std::make_shared<EditedCard>(std::make_shared<SignatureCard>(o));
        edited->powerOn();
        // The cases without a command leave it empty, which matches nothing the reader sends, and
        // test the card's options alone.
        if (c.command) {
            edited->command = zv::sim::fromHex(c.command);
            edited->occurrence = c.occurrence;
            edited->reply = zv::sim::fromHex(c.reply);
        }
        reader->card = edited;
        // An earlier case may have got as far as starting an activation, and the next one must
        // begin without it.
        reader->applicationActive = false;
        C_KtResult parsed(reader->init_kt_signature_application());
        EXPECT_EQ(parsed.error, hex(c.error)) << c.name;
    }
}

TEST_F(InitTest, WithoutACardTheWaitEndsIt) {
    useCard();
    reader->cardPresent = false;
    EXPECT_EQ(reader->init_kt_signature_application(), hex("00 00 06 00 01 02 08 00 00"));
}

TEST_F(InitTest, ALaterObjectTakesTheShortPathAndRereadsOnlyEfSsd) {
    auto card = useCard({.ssdSize = SignatureCardOptions::SsdSize::Long});
    const KtResultString first = reader->init_kt_signature_application();
    ASSERT_FALSE(C_KtResult(first).haserror());

    auto second = secondObject(card);
    // The whole result has to be the same bytes, although most of it now comes from the record and
    // not from the card.
    EXPECT_EQ(second->init_kt_signature_application(), first);
    EXPECT_EQ(count(*second, "init"), 0u);
    EXPECT_EQ(count(*second, "waitForCard"), 0u);
    // Selects the application, selects EF_SSD and reads it in three parts, as its long form needs.
    // The other files are not touched.
    EXPECT_EQ(second->steps, (std::vector<std::uint8_t>{5, 8, 9, 9, 9}));
    EXPECT_NE(trace().find("    shared memory was opened successfully (activationID = '** ')"),
              std::string::npos);

    // A short path again on the same object reads EF_SSD afresh, not onto the last reading.
    EXPECT_EQ(second->init_kt_signature_application(), first);
    // Had the second reading been appended to the first, the buffer would hold EF_SSD twice.
    EXPECT_EQ(second->readBuffer().EF_SSD, toList(card->efSsd()));
}

TEST_F(InitTest, AReaderReportingAnActivationWithoutCardDataGoesTheFullWay) {
    auto card = useCard();
    // The reader says yes, but there is no record to take the card data from, so the answer alone
    // must not lead to the short path.
    reader->applicationActive = true;  // whatever ID it is asked about
    C_KtResult parsed(reader->init_kt_signature_application());
    ASSERT_FALSE(parsed.haserror()) << toHexTrace(parsed.error);
    EXPECT_EQ(count(*reader, "init"), 1u);
    EXPECT_EQ(parsed.data.size(), 49 + card->efSsd().size());
}

TEST_F(InitTest, ARecordOfAnotherActivationIsNotBelieved) {
    auto card = useCard();
    ASSERT_FALSE(C_KtResult(reader->init_kt_signature_application()).haserror());
    auto second = secondObject(card);
    // The record still carries the first ID. The reader does not confirm that ID, so the card data
    // in the record must not be used.
    second->activeFor = hex("99 99 99 99");  // the reader has started another since
    second->nextActivationID = hex("55 66 77 88");
    C_KtResult parsed(second->init_kt_signature_application());
    ASSERT_FALSE(parsed.haserror()) << toHexTrace(parsed.error);
    EXPECT_EQ(count(*second, "init"), 1u);
    // The result begins with the ID of the new activation, which shows that the old one was not
    // handed on.
    EXPECT_EQ(parsed.data.substr(0, 4), hex("55 66 77 88"));
}

TEST(InitDataGetters, MinimumPinLength) {
    struct Case {
        const char* record;
        int expected;
    };
    // The second value byte of tag 89 counts. Below 80 its upper half is the length and the lower
    // half is ignored: 60 gives 6 and 7F gives 7. At 80 and above both halves are added: 85 gives
    // 8 + 5 = 13 and 8F gives 8 + 15 = 23. A missing tag, another length than 2 or a record that
    // ends too early gives 0.
    const Case cases[] = {
        {"83 02 81 00 89 02 00 60", 6},
        {"89 02 00 85", 13},
        {"89 02 00 7F", 7},
        {"89 02 00 8F", 23},
        {"89 01 60", 0},
        {"83 02 81 00", 0},
        {"89 03 00 60 00", 0},
        {"", 0},
        {"89 05 00", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(C_SmartcardReader::getMinPinLength(hex(c.record)), c.expected) << c.record;
    }
}

TEST(InitDataGetters, ModulusLength) {
    struct Case {
        const char* record;
        int expected;
    };
    // Inside D0 the modulus length follows tag 81 in the long form: 81 80 is 128, 82 01 00 is 256
    // and 82 02 00 is 512. The length of D0 has to fit, 7 for the one-byte form and 8 for the
    // two-byte form. A cut record, another first tag or no D0 gives 0, which the initialisation
    // treats as unusable.
    const Case cases[] = {
        {"83 01 82 D0 07 81 81 80 82 02 00 11", 128},
        {"D0 08 81 82 01 00 82 02 00 11", 256},
        {"D0 08 81 82 02 00 00 00 00 00", 512},
        {"D0 06 81 81 80 82 02 00", 0},
        {"D0 08 81 81 01 00 82 02 00 11", 0},
        {"D0 07 82 81 80 82 02 00 11", 0},
        {"83 01 82", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(C_SmartcardReader::getModulusLength(hex(c.record)), c.expected) << c.record;
    }
}

TEST_F(OperationTest, MaximumSignatureCounterFromEfSsd) {
    struct Case {
        const char* ssd;
        int expected;
    };
    // The limit is the lower half of the last value byte: 12 35 gives 5 and 00 0F gives 15, the
    // largest possible. 255 means that no limit was found and so stays apart from 0, a card
    // without limit. The A0 object may come after others, as the row beginning with A4 shows.
    const Case cases[] = {
        {"A0 05 5F 2F 02 00 03", 3}, {"A0 05 5F 2F 02 00 00", 0},
        {"A0 05 5F 2F 02 12 35", 5}, {"A4 02 85 00 A0 05 5F 2F 02 00 0F", 15},
        {"A0 04 5F 2F 01 03", 255},  {"A1 05 5F 2F 02 00 03", 255},
        {"A0 03 80 01 00", 255},     {"", 255},
    };
    for (const Case& c : cases) {
        // The getter works on the stored EF_SSD and sends nothing to a card, so setting this field
        // is all the preparation a case needs.
        reader->mutableInitData().EF_SSD = hex(c.ssd);
        EXPECT_EQ(reader->getMaxSignatureCounter(), c.expected) << c.ssd;
    }
}

}  // namespace
}  // namespace zv::bnkseal
