// The digital signature: input checks, consent, the signature PIN by the reader's counter, the
// card commands and the signature itself, checked against the card's public key.
#include <gtest/gtest.h>

#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::kTestActivationID;
using testing::OperationTest;
using zv::sim::kSignatureAlgorithms;
using zv::sim::SignatureAlgorithm;
using zv::sim::SignatureCard;
using zv::sim::SignatureCardOptions;

C_Bytelist toList(const zv::sim::Bytes& b) { return C_Bytelist(b.begin(), b.end()); }

C_Bytelist mse(std::uint8_t p2, std::uint8_t ref) {
    // Eight bytes: the header 00 22 41 p2, Lc 3 and the object 80 01 ref. signatureInput writes
    // the length byte 8 in front of it, so the two must change together.
    return {0x00, 0x22, 0x41, p2, 0x03, 0x80, 0x01, ref};
}

// The input the session layer builds: activation ID, hash, MSE SET HT, MSE SET DST.
C_Bytelist signatureInput(const C_Bytelist& id, const C_Bytelist& hash,
                          const SignatureAlgorithm& a) {
    // Each part after the ID carries a one-byte length. With a four-byte ID and a 32-byte hash
    // this makes 4 + 1 + 32 + 1 + 8 + 1 + 8 = 55 bytes.
    C_Bytelist in = id;
    in += static_cast<std::uint8_t>(hash.size());
    in += hash;
    // Hash and hash command come together or not at all. Without a hash both lengths are 0, so the
    // ID is followed by 00 00 08 and the signature command.
    if (hash.empty()) {
        in += std::uint8_t{0};
    } else {
        in += std::uint8_t{8};
        in += mse(0xAA, a.ht);
    }
    in += std::uint8_t{8};
    in += mse(0xB6, a.dst);
    return in;
}

class SignatureTest : public OperationTest {
  protected:
    std::shared_ptr<SignatureCard> useCard(SignatureCardOptions o = {}) {
        // The shared key of 2048 bits gives signatures of 256 bytes, the size several tests count
        // on. A test that needs another size passes its own key.
        if (!o.signatureKey) o.signatureKey = zv::sim::RsaKey::shared(2048);
        auto card = std::make_shared<SignatureCard>(std::move(o));
        card->powerOn();
        reader->card = card;
        // These tests skip the initialisation, which would read the limit from the card, so it is
        // copied here. It comes from the card's options because o has been moved from by now.
        reader->mutableInitData().m_maxSignatureCounter = card->options().maxSignatureCounter;
        return card;
    }

    // Signs a hash of the algorithm and returns the signature, checked against the card's key.
    C_Bytelist signAndCheck(const SignatureCard& card, const SignatureAlgorithm& a,
                            const std::string& document) {
        const zv::sim::Bytes hash =
            zv::sim::hashOf(a.hash, zv::sim::Bytes(document.begin(), document.end()));
        // The signature goes through the reader under test, while the check below uses the
        // simulator's own hash and public key, so an error in the command bytes cannot cancel
        // itself out.
        C_KtResult r(reader->digital_signature(signatureInput(kTestActivationID, toList(hash), a)));
        if (r.haserror()) {
            ADD_FAILURE() << toHexTrace(r.error);
            // The empty list makes the caller's size check fail too, in place of reading data that
            // is not there.
            return {};
        }
        const C_Bytelist signature = r.data.substr(1);
        // The first data byte is the low byte of the signature length: 256 gives 0. The real
        // length is therefore taken from the data, not from this byte.
        EXPECT_EQ(r.data[0], static_cast<std::uint8_t>(signature.size() & 0xFF));
        EXPECT_TRUE(zv::sim::verifyRsaSignature(card.publicKeyDer(), a.hash, a.padding, hash,
                                                zv::sim::Bytes(signature.begin(), signature.end())))
            << int(a.dst);
        return signature;
    }

    std::vector<std::string> slotCalls() const {
        std::vector<std::string> out;
        for (const std::string& c : reader->calls) {
            // Drops the card commands and the activity queries, which leaves the keypad, PIN and
            // counter calls in their order. The commands themselves are checked through
            // cardCommands.
            if (c.rfind("send ", 0) != 0 && c != "active") out.push_back(c);
        }
        return out;
    }

    // The card commands sent, by instruction: "A4", "22", "2A 90", "2A 9E", "20".
    std::vector<std::string> cardCommands() const {
        std::vector<std::string> out;
        for (const C_Bytelist& a : reader->sent) {
            char name[8];
            // Hashing and signing share instruction 2A and differ in P1, 90 against 9E, so P1 is
            // part of the name for this one. A command must have at least two bytes here, and
            // three for 2A.
            if (a[1] == 0x2A) {
                std::snprintf(name, sizeof name, "2A %02X", a[2]);
            } else {
                std::snprintf(name, sizeof name, "%02X", a[1]);
            }
            out.push_back(name);
        }
        return out;
    }

    // Taken by its place in the table, so it depends on the table's order. Its hash has 32 bytes
    // and its hash reference is 40, as the hand-built commands further down assume.
    const SignatureAlgorithm& kSha256 = kSignatureAlgorithms[2];
};

TEST_F(SignatureTest, SignsEveryHashLengthSoThatThePublicKeyVerifiesIt) {
    auto card = useCard();
    // One PIN for the whole loop: later signatures must get by without asking for it again.
    reader->typedPins = {"123456"};
    reader->setChipcardOSVersion(0xFF);
    for (const SignatureAlgorithm& a : kSignatureAlgorithms) {
        EXPECT_EQ(signAndCheck(*card, a, "Kontoauszug").size(), 256u);
    }
    EXPECT_EQ(card->signatures(), std::size(kSignatureAlgorithms));
    // The PIN once; the counter for a card without limit set after it and kept at one.
    EXPECT_EQ(std::count(reader->calls.begin(), reader->calls.end(), "verifyPin"), 1);
    // The last command asks for the signature with a Le of three bytes, which can take answers
    // longer than 256 bytes.
    EXPECT_EQ(reader->sent.back(), hex("00 2A 9E 9A 00 00 00"));
}

TEST_F(SignatureTest, TheOldCardOperatingSystemGetsAShortLe) {
    auto card = useCard({.osVersion = 0x01});
    reader->typedPins = {"123456"};
    reader->setChipcardOSVersion(0x01);
    EXPECT_EQ(signAndCheck(*card, kSha256, "a").size(), 256u);
    // One Le byte of 00 stands for up to 256 bytes, just enough for the signature of a 2048-bit
    // key.
    EXPECT_EQ(reader->sent.back(), hex("00 2A 9E 9A 00"));
    reader->setChipcardOSVersion(0xFF);
}

TEST_F(SignatureTest, A256ByteSignatureCarriesALengthByteOfZero) {
    useCard();
    reader->typedPins = {"123456"};
    const zv::sim::Bytes hash = zv::sim::hashOf(kSha256.hash, zv::sim::Bytes{1});
    const KtResultString r =
        reader->digital_signature(signatureInput(kTestActivationID, toList(hash), kSha256));
    // A result is a two-byte data length, the data, a one-byte error length and the error. Here
    // the data is the length byte and 256 signature bytes, 257 or 01 01, and the error length is
    // 0.
    ASSERT_EQ(r.size(), 2u + 257u + 1u);
    EXPECT_EQ(r.substr(0, 3), hex("01 01 00"));
}

TEST_F(SignatureTest, CounterDecidesOnPinAndCounterCommand) {
    // The reader's counter at the start of the signature, as 20 31 reports it, and the card's
    // limit; consent is asked for every signature.
    struct Row {
        // A limit of 0 means a card without limit.
        std::uint8_t max;
        std::uint8_t readerCounter;
        std::vector<std::string> slots;
        std::uint8_t readerAfter;
    };
    // The PIN is asked for at counter 0. The counter command goes with it, and on a card without
    // limit it is also sent at 1. In the rows with counter 2 neither is needed and one signature
    // takes it to 1; at 3/0 the counter is set again and stands at 2 afterwards.
    const Row rows[] = {
        {3, 0, {"keypad", "verifyPin", "setcounter"}, 2},
        {3, 2, {"keypad"}, 1},
        {0, 0, {"keypad", "verifyPin", "setcounter"}, 0},
        {0, 1, {"keypad", "setcounter"}, 0},
        {0, 2, {"keypad"}, 1},
    };
    for (const Row& row : rows) {
        // A new card for each row, because the card remembers a verified PIN and would hide a
        // missing one in the next row.
        auto card = useCard({.maxSignatureCounter = row.max});
        reader->calls.clear();
        reader->sent.clear();
        reader->readerCounter = row.readerCounter;
        reader->mutableInitData().m_signatureCounter = 0;
        // In these rows the reader sends no PIN, so the card must have seen it already. The
        // commands go straight to the card and so do not appear in the reader's calls or sent
        // commands.
        if (row.readerCounter != 0) {
            // The PIN was entered by an earlier signature of this activation.
            card->transmit(zv::sim::fromHex("00 A4 04 0C 06 D2 76 00 00 66 01"));
            // The Lc of 08 is the length of the PIN block appended below.
            zv::sim::Bytes verify = zv::sim::fromHex("00 20 00 81 08");
            const zv::sim::Bytes block = SignatureCard::formatTwoPinBlock("123456");
            verify.insert(verify.end(), block.begin(), block.end());
            ASSERT_EQ(card->transmit(verify), zv::sim::statusWord(0x9000));
        }
        reader->typedPins = {"123456"};
        signAndCheck(*card, kSha256, "row");
        EXPECT_EQ(slotCalls(), row.slots) << int(row.max) << "/" << int(row.readerCounter);
        EXPECT_EQ(reader->readerCounter, row.readerAfter)
            << int(row.max) << "/" << int(row.readerCounter);
        const std::vector<std::string> card_commands = cardCommands();
        const bool verified =
            std::find(row.slots.begin(), row.slots.end(), "verifyPin") != row.slots.end();
        std::vector<std::string> expected = {"A4"};
        // A PIN entry adds two selections and the VERIFY before the signing commands. Those follow
        // in the same order in all rows: hash reference, hash, signature reference, signature.
        if (verified) expected.insert(expected.end(), {"A4", "A4", "20"});
        expected.insert(expected.end(), {"22", "2A 90", "22", "2A 9E"});
        EXPECT_EQ(card_commands, expected);
    }
}

TEST_F(SignatureTest, ConsentIsAskedAlsoWhenTheCounterWouldLetItThrough) {
    useCard();
    reader->readerCounter = 2;  // a card without limit, the PIN long entered
    // A keypad value that is no consent. The operation must end with its own code before a PIN is
    // asked for or the card signs.
    reader->keyPadValues = {254};
    const zv::sim::Bytes hash = zv::sim::hashOf(kSha256.hash, zv::sim::Bytes{2});
    EXPECT_EQ(reader->digital_signature(signatureInput(kTestActivationID, toList(hash), kSha256)),
              hex("00 00 06 00 01 02 09 00 00"));
    // The single selection comes before the question, so it is sent even when consent is refused.
    EXPECT_EQ(cardCommands(), std::vector<std::string>{"A4"}) << "nothing signed";
}

TEST_F(SignatureTest, InputChecks) {
    useCard();
    const C_Bytelist hash20(20, 0xAB);
    const C_Bytelist m1 = mse(0xAA, 0x10);
    const C_Bytelist m2 = mse(0xB6, 0x12);
    // Joins the parts as they stand, without adding lengths, so that a case can give a length that
    // does not fit what follows.
    auto input = [](std::initializer_list<C_Bytelist> parts) {
        C_Bytelist in;
        for (const C_Bytelist& p : parts) in += p;
        return in;
    };
    const C_Bytelist id = kTestActivationID;
    struct Case {
        const char* name;
        C_Bytelist input;
        const char* error;
    };
    // 02 02 is the code for a malformed input, 02 00 with a last byte of 01 for an ID that is not
    // the active one. The Lc cases have a matching outer length and fail inside the command: in 00
    // 22 41 B6 04 80 01 12 the Lc says four bytes and three follow. In the extended form, 00 00 04
    // also promises four, and two follow.
    const Case cases[] = {
        {"7 bytes", hex("11 22 33 44 00 00 08"), "00 01 02 02 00 00"},
        {"other ID", input({hex("11 22 33 45 00 00 08"), m2}), "00 01 02 00 00 01"},
        {"hash of 16", input({id, hex("10"), C_Bytelist(16, 1), hex("08"), m1, hex("08"), m2}),
         "00 01 02 02 00 00"},
        {"hash cut short", input({id, hex("14"), C_Bytelist(19, 1)}), "00 01 02 02 00 00"},
        {"hash command without hash", input({id, hex("00 08"), m1, hex("08"), m2}),
         "00 01 02 02 00 00"},
        {"hash without hash command", input({id, hex("14"), hash20, hex("00 08"), m2}),
         "00 01 02 02 00 00"},
        {"no signature command", input({id, hex("14"), hash20, hex("08"), m1, hex("00")}),
         "00 01 02 02 00 00"},
        {"one byte more", input({id, hex("14"), hash20, hex("08"), m1, hex("08"), m2, hex("00")}),
         "00 01 02 02 00 00"},
        {"one byte less", input({id, hex("14"), hash20, hex("08"), m1, hex("08"), m2.substr(0, 7)}),
         "00 01 02 02 00 00"},
        {"signature command cut", input({id, hex("14"), hash20, hex("08"), m1}),
         "00 01 02 02 00 00"},
        {"signature command of three bytes", input({id, hex("00 00 03 00 22 41")}),
         "00 01 02 02 00 00"},
        {"signature command longer than its Lc", input({id, hex("00 00 0A"), m2, hex("00 00")}),
         "00 01 02 02 00 00"},
        {"signature command shorter than its Lc",
         input({id, hex("00 00 08 00 22 41 B6 04 80 01 12")}), "00 01 02 02 00 00"},
        {"hash command of two bytes", input({id, hex("14"), hash20, hex("02 00 22 08"), m2}),
         "00 01 02 02 00 00"},
        {"extended hash command shorter than its Lc",
         input({id, hex("14"), hash20, hex("09 00 22 41 AA 00 00 04 80 01"), hex("08"), m2}),
         "00 01 02 02 00 00"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the check after it proves the input was refused before a
        // command went to the card.
        reader->sent.clear();
        EXPECT_EQ(C_KtResult(reader->digital_signature(c.input)).error, hex(c.error)) << c.name;
        EXPECT_TRUE(reader->sent.empty()) << c.name;
    }
    // The input is well formed here, so the refusal comes from the mode alone. It is switched back
    // before the next check, which is about the inactive application.
    reader->setTransparentMode("FALSE");
    EXPECT_EQ(C_KtResult(reader->digital_signature(input({id, hex("00 00 08"), m2}))).error,
              hex("00 01 02 00 00 01"));
    reader->setTransparentMode("TRUE");
    reader->applicationActive = false;
    EXPECT_EQ(C_KtResult(reader->digital_signature(input({id, hex("00 00 08"), m2}))).error,
              hex("00 01 02 00 00 01"));
}

TEST_F(SignatureTest, WithoutAHashTheCardSignsWhatItHashedBefore) {
    auto card = useCard();
    reader->typedPins = {"123456"};
    const zv::sim::Bytes hash = zv::sim::hashOf(kSha256.hash, zv::sim::Bytes{'p', 'r', 'e'});
    // The hash is given to the card directly, past the reader: select the application, choose the
    // hash reference, hand over the hash. The state this leaves in the card is what the signature
    // without a hash relies on.
    card->transmit(zv::sim::fromHex("00 A4 04 0C 06 D2 76 00 00 66 01"));
    card->transmit(zv::sim::fromHex("00 22 41 AA 03 80 01 40"));
    // The Lc of 22 is 34: the two bytes 90 20 and the 32 hash bytes.
    zv::sim::Bytes pso = zv::sim::fromHex("00 2A 90 A0 22 90 20");
    pso.insert(pso.end(), hash.begin(), hash.end());
    ASSERT_EQ(card->transmit(pso), zv::sim::statusWord(0x9000));
    C_KtResult r(reader->digital_signature(signatureInput(kTestActivationID, {}, kSha256)));
    ASSERT_FALSE(r.haserror()) << toHexTrace(r.error);
    // Data from the second byte on, behind the length byte. Verifying against the hash given
    // beforehand shows that the card signed that one.
    EXPECT_TRUE(zv::sim::verifyRsaSignature(card->publicKeyDer(), kSha256.hash, kSha256.padding,
                                            hash,
                                            zv::sim::Bytes(r.data.begin() + 1, r.data.end())));
    const std::vector<std::string> commands = cardCommands();
    // A hash command from the reader would overwrite the value the card already holds.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "2A 90"), 0);
}

TEST_F(SignatureTest, CardRefusalsCarryTheirStep) {
    // The modulus of 3072 bits makes a signature of 384 bytes.
    auto card = useCard({.signatureKey = zv::sim::RsaKey::shared(3072)});
    reader->typedPins = {"123456"};
    reader->setChipcardOSVersion(0x01);  // a short Le cannot take 384 bytes
    const zv::sim::Bytes hash = zv::sim::hashOf(kSha256.hash, zv::sim::Bytes{3});
    EXPECT_EQ(reader->digital_signature(signatureInput(kTestActivationID, toList(hash), kSha256)),
              hex("00 00 06 00 01 01 0D 67 00"));
    // Back to the long Le, so that the second refusal comes from the unknown key reference and not
    // from the answer length. Its step is 0C, one before the 0D of the signature, and the card's
    // status word follows.
    reader->setChipcardOSVersion(0xFF);
    SignatureAlgorithm wrong = kSha256;
    wrong.dst = 0x77;
    EXPECT_EQ(reader->digital_signature(signatureInput(kTestActivationID, toList(hash), wrong)),
              hex("00 00 06 00 01 01 0C 6A 80"));
}

TEST_F(OperationTest, ApplicationActive) {
    struct Case {
        C_Bytelist id;
        bool active;
        bool card;
        const char* result;
    };
    // The length of the ID is checked first, then the ID and the state. When the application is
    // inactive and the card is gone as well, the missing card is reported. Three zero bytes are
    // success: no data and no error.
    const Case cases[] = {
        {hex("11 22 33"), true, true, "00 00 06 00 01 02 02 00 00"},
        {hex("11 22 33 44 55"), true, true, "00 00 06 00 01 02 02 00 00"},
        {hex("11 22 33 45"), true, true, "00 00 06 00 01 02 00 00 01"},
        {kTestActivationID, true, true, "00 00 00"},
        {kTestActivationID, false, true, "00 00 06 00 01 02 00 00 01"},
        {kTestActivationID, false, false, "00 00 06 00 01 05 00 00 00"},
    };
    for (const Case& c : cases) {
        reader->applicationActive = c.active;
        reader->cardPresent = c.card;
        EXPECT_EQ(reader->application_active(c.id), hex(c.result)) << c.result;
    }
}

}  // namespace
}  // namespace zv::bnkseal
