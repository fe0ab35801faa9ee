/*
 * Drives a simulated signature card through raw command APDUs and compares the answers, byte for
 * byte, with what a host would expect. Most tests build a fresh card, select the signature
 * application, and then verify the PIN, set a hash, choose a signature algorithm and sign; that
 * order is itself under test, since the card refuses a step whose predecessor is absent.
 * Signatures are checked with the card's public key outside the card. The remaining tests read the
 * descriptive files, and change, reset and block the PIN, the CSA password and the resetting
 * codes, watching the retry counters that these commands share.
 */
#include "zv/sim/signature_card.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::sim {
namespace {

using namespace sigcard;

// Fills in a 2048-bit key when the options bring none, because the constructor throws without a
// key. Tests that depend on another signature length pass their own.
std::shared_ptr<SignatureCard> makeCard(SignatureCardOptions o = {}) {
    if (!o.signatureKey) o.signatureKey = RsaKey::shared(2048);
    auto card = std::make_shared<SignatureCard>(std::move(o));
    card->powerOn();
    return card;
}

std::string run(SimCard& card, const std::string& apdu) {
    return toHex(card.transmit(fromHex(apdu)));
}

Bytes data(const Bytes& answer) { return Bytes(answer.begin(), answer.end() - 2); }

// Selects the application by its six-byte identifier. Most tests need it before hashing or
// signing, and the identifiers 0013 and 0015 are read from its own files afterwards.
const char* kSelectDfSig = "00 A4 04 0C 06 D2 76 00 00 66 01";

// VERIFY with the format-2 block of the card's PIN.
std::string verifyPin(SimCard& card, const std::string& digits) {
    Bytes apdu{0x00, 0x20, 0x00, 0x81, 0x08};
    const Bytes block = SignatureCard::formatTwoPinBlock(digits);
    apdu.insert(apdu.end(), block.begin(), block.end());
    return toHex(card.transmit(apdu));
}

// Hands over a finished hash under tag 90 in a single command. For SHA-256 the header ends in 22
// 90 20: 32 bytes of hash plus two for tag and length. The command is returned as hex text because
// run takes text.
std::string hashCommand(const Bytes& hash) {
    Bytes apdu{0x00,
               0x2A,
               0x90,
               0xA0,
               static_cast<uint8_t>(hash.size() + 2),
               0x90,
               static_cast<uint8_t>(hash.size())};
    apdu.insert(apdu.end(), hash.begin(), hash.end());
    return toHex(apdu);
}

// P2 chooses what the reference applies to: AA sets the hash algorithm, B6 the signature
// algorithm.
std::string mse(uint8_t p2, uint8_t ref) {
    return toHex(Bytes{0x00, 0x22, 0x41, p2, 0x03, 0x80, 0x01, ref});
}

// Hashes, signs with extended Le and returns the signature (empty when the card refused).
Bytes sign(SimCard& card, const SignatureAlgorithm& alg, const Bytes& hash,
           const char* pso = "00 2A 9E 9A 00 00 00") {
    // The hash algorithm must be set before the hash, since the card checks the hash's length
    // against it. The caller selects the application and verifies the PIN beforehand; a refusal at
    // any step gives the same empty result, so tests that care about the reason send the last
    // command again and read its status word.
    if (run(card, mse(0xAA, alg.ht)) != "90 00") return {};
    if (run(card, hashCommand(hash)) != "90 00") return {};
    if (run(card, mse(0xB6, alg.dst)) != "90 00") return {};
    const Bytes answer = card.transmit(fromHex(pso));
    if (answer.size() < 2 || answer[answer.size() - 2] != 0x90) return {};
    return data(answer);
}

TEST(SignatureCard, AnswersTheFilesOfTheSignatureApplication) {
    auto card = makeCard({.minSignaturePinLength = 6, .minCsaPasswordLength = 13});
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 03"), "90 00");
    const Bytes efId = card->transmit(fromHex("00 B2 01 04 00"));
    // 24 bytes of record and two of status, so index 23 is the record's last byte.
    ASSERT_EQ(efId.size(), 26u);
    EXPECT_EQ(data(efId), card->efIdRecord());
    EXPECT_EQ(efId[23], 0x02) << "byte 23 is the operating-system version";
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 2F 02"), "90 00");
    EXPECT_EQ(data(card->transmit(fromHex("00 B0 00 00 00"))).size(), 12u);
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 15"), "90 00");
    // Eight characters of the hex text are three bytes with their two spaces.
    EXPECT_EQ(run(*card, "00 B2 01 04 00").substr(0, 8), "83 02 00") << "record 1 is no CSA";
    // The minimum length is spread over the two hex digits of the last byte, the first taking up
    // to 8 and the second the remainder: 13 gives 85, while the PIN's minimum of 6 gives 60
    // further down.
    EXPECT_EQ(run(*card, "00 B2 03 04 00"), "83 02 03 00 89 02 00 85 90 00") << "13 = 8 + 5";
    EXPECT_EQ(run(*card, kSelectDfSig), "90 00");
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 15"), "90 00");
    EXPECT_EQ(run(*card, "00 B2 01 04 00"), "83 02 81 00 89 02 00 60 90 00");
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 13"), "90 00");
    // The modulus length stands in BER form: 82 01 00 is 256 bytes for the 2048-bit key. The
    // 1024-bit card below has 81 80, 128 bytes, and as that form is one byte shorter the enclosing
    // length drops from 08 to 07.
    EXPECT_EQ(run(*card, "00 B2 01 04 00"), "83 01 82 D0 08 81 82 01 00 82 02 00 11 90 00");
    EXPECT_EQ(run(*card, "00 B2 03 04 00").substr(0, 9), "83 01 84 ");
    EXPECT_EQ(run(*card, "00 B2 04 04 00"), "6A 83");

    auto small = makeCard({.csaRecordFirst = true, .signatureKey = RsaKey::shared(1024)});
    run(*small, kSelectDfSig);
    run(*small, "00 A4 02 0C 02 00 13");
    EXPECT_EQ(run(*small, "00 B2 02 04 00"), "83 01 83 D0 07 81 81 80 82 02 00 11 90 00");
    // Back to the master file, as 0015 would otherwise find the application's own file and not the
    // one holding the CSA password's entry.
    run(*small, "00 A4 00 0C");
    run(*small, "00 A4 02 0C 02 00 15");
    EXPECT_EQ(run(*small, "00 B2 01 04 00").substr(0, 8), "83 02 03");
}

TEST(SignatureCard, EfSsdReadsInChunksAndEndsWith6282) {
    struct Case {
        SignatureCardOptions::SsdSize size;
        size_t length;
        std::vector<std::string> words;  // status word of each READ BINARY
    };
    // The list shows how a length turns into reads: 600 bytes come as 256, 256 and 88. A file of
    // exactly 256 bytes takes a second read, which returns no data and 62 82, because a full chunk
    // alone does not tell the reader that the file has ended.
    const Case cases[] = {
        {SignatureCardOptions::SsdSize::Short, 69, {"90 00"}},
        {SignatureCardOptions::SsdSize::Exactly256, 256, {"90 00", "62 82"}},
        {SignatureCardOptions::SsdSize::Long, 600, {"90 00", "90 00", "62 82"}},
    };
    for (const Case& c : cases) {
        auto card = makeCard({.ssdSize = c.size});
        run(*card, kSelectDfSig);
        run(*card, "00 A4 02 0C 02 1F 00");
        Bytes read;
        std::vector<std::string> words;
        // As the library reads it: on while a chunk holds exactly 256 bytes.
        for (size_t offset = 0, chunk = 256; chunk == 256;) {
            // The offset travels in P1 and P2, high byte first: the second chunk starts at 01 00,
            // the third at 02 00.
            const Bytes a = card->transmit(Bytes{0x00, 0xB0, static_cast<uint8_t>(offset >> 8),
                                                 static_cast<uint8_t>(offset), 0x00});
            words.push_back(toHex(std::span(a).last(2)));
            read.insert(read.end(), a.begin(), a.end() - 2);
            // The chunk's size is taken without the status word; anything under 256, zero
            // included, ends the loop.
            chunk = a.size() - 2;
            offset += chunk;
        }
        EXPECT_EQ(words, c.words) << c.length;
        EXPECT_EQ(read.size(), c.length);
        EXPECT_EQ(read, card->efSsd());
        EXPECT_EQ(toHex(std::span(read).first(7)), "A0 05 5F 2F 02 00 00");
    }
}

TEST(SignatureCard, SignsEachAlgorithmSoThatThePublicKeyVerifiesIt) {
    auto card = makeCard();
    run(*card, kSelectDfSig);
    ASSERT_EQ(verifyPin(*card, "123456"), "90 00");
    for (const SignatureAlgorithm& alg : kSignatureAlgorithms) {
        // Mixing the algorithm reference into the text gives every pass a hash of its own, so a
        // signature left over from the previous pass could not verify.
        const Bytes hash = hashOf(alg.hash, Bytes{'d', 'o', 'c', alg.dst});
        const Bytes signature = sign(*card, alg, hash);
        ASSERT_EQ(signature.size(), 256u) << int(alg.dst);
        EXPECT_TRUE(
            verifyRsaSignature(card->publicKeyDer(), alg.hash, alg.padding, hash, signature))
            << int(alg.dst);
        Bytes other = hash;
        // One flipped bit must make the check fail, which shows that the verification above really
        // depends on the hash.
        other[0] ^= 1;
        EXPECT_FALSE(
            verifyRsaSignature(card->publicKeyDer(), alg.hash, alg.padding, other, signature));
    }
    EXPECT_EQ(card->signatures(), std::size(kSignatureAlgorithms));
    // A short Le of 00 asks for 256 bytes: enough for a 2048-bit key.
    const Bytes hash = hashOf(HashAlgorithm::Sha256, Bytes{1, 2, 3});
    // Index 2 has to be a SHA-256 entry of the table, since the hash passed along is SHA-256;
    // other tests here rely on the same position.
    EXPECT_EQ(sign(*card, kSignatureAlgorithms[2], hash, "00 2A 9E 9A 00").size(), 256u);
}

TEST(SignatureCard, RefusesSignaturesItWasNotPreparedFor) {
    // The low limit of two signatures per PIN entry lets the test reach the end of the allowance
    // quickly.
    auto card = makeCard({.maxSignatureCounter = 2});
    const SignatureAlgorithm& sha256 = kSignatureAlgorithms[2];
    const Bytes hash = hashOf(HashAlgorithm::Sha256, Bytes{'x'});
    // Outside DF_SIG nothing is hashed.
    run(*card, mse(0xAA, 0x40));
    EXPECT_EQ(run(*card, hashCommand(hash)), "69 85");
    run(*card, kSelectDfSig);
    EXPECT_TRUE(sign(*card, sha256, hash).empty()) << "no PIN verified";

    // A wrong PIN costs a try, a malformed block does not.
    EXPECT_EQ(verifyPin(*card, "654321"), "63 C2");
    // The first block claims a length of F digits, the second is one byte short. Both fail on
    // their form before the PIN is compared, so the counter stays at the 2 left by the wrong PIN,
    // and the correct PIN then restores it to 3.
    EXPECT_EQ(run(*card, "00 20 00 81 08 2F 12 34 56 FF FF FF FF"), "6A 80");
    EXPECT_EQ(run(*card, "00 20 00 81 07 26 12 34 56 FF FF FF"), "6A 80");
    EXPECT_EQ(card->retriesLeft(0x81), 2);
    EXPECT_EQ(verifyPin(*card, "123456"), "90 00");
    EXPECT_EQ(card->retriesLeft(0x81), 3);

    // Hash and signature must agree; the hash has the length of its algorithm.
    run(*card, mse(0xAA, 0x40));
    // 20 bytes do not fit SHA-256, which needs 32. The refusal keeps the algorithm, so the right
    // hash is accepted directly after it.
    EXPECT_EQ(run(*card, hashCommand(Bytes(20, 0x11))), "6A 80");
    EXPECT_EQ(run(*card, hashCommand(hash)), "90 00");
    run(*card, mse(0xB6, 0x12));
    // PIN and hash are both in place here, so 69 85 comes from the signature algorithm 12, which
    // does not go with the SHA-256 hash.
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 85");
    EXPECT_EQ(run(*card, mse(0xB6, 0x99)), "6A 80");
    EXPECT_EQ(run(*card, mse(0xAA, 0x41)), "6A 80");
    EXPECT_EQ(run(*card, "00 2A 9E 9A"), "67 00") << "no Le";

    // Two signatures per PIN entry, then the PIN is asked again; a reset asks it too. Each
    // signature uses up its hash.
    EXPECT_FALSE(sign(*card, sha256, hash).empty());
    // The PIN still allows one more signature, but the hash is gone, hence 69 85 and not 69 82.
    // This refused attempt does not use up the allowance, as the next signature succeeds.
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 85");
    EXPECT_FALSE(sign(*card, sha256, hash).empty());
    EXPECT_TRUE(sign(*card, sha256, hash).empty());
    // The failed call to sign left a fresh hash and the algorithm in place, so the missing PIN is
    // what this answer reports.
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 82");
    EXPECT_EQ(verifyPin(*card, "123456"), "90 00");
    // The reset comes right after a successful VERIFY, so the refusal that follows can only be due
    // to the lost PIN state. It also makes selecting the application necessary again.
    card->reset();
    run(*card, kSelectDfSig);
    EXPECT_TRUE(sign(*card, sha256, hash).empty());
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 82");
}

TEST(SignatureCard, LeMustHoldTheSignature) {
    const SignatureAlgorithm& sha256 = kSignatureAlgorithms[2];
    const Bytes hash = hashOf(HashAlgorithm::Sha256, Bytes{'y'});
    auto big = makeCard({.signatureKey = RsaKey::shared(3072)});
    run(*big, kSelectDfSig);
    verifyPin(*big, "123456");
    // A short Le of 00 stands for 256 bytes at most, and a 3072-bit signature has 3072 / 8 = 384.
    EXPECT_TRUE(sign(*big, sha256, hash, "00 2A 9E 9A 00").empty())
        << "384 bytes need an extended Le";
    const Bytes s = sign(*big, sha256, hash);
    ASSERT_EQ(s.size(), 384u);
    EXPECT_TRUE(verifyRsaSignature(big->publicKeyDer(), sha256.hash, sha256.padding, hash, s));

    // Same signature, opposite rule: this version refuses the extended Le that the newer card
    // needs for long signatures, and 256 bytes still fit the short one.
    auto old = makeCard({.osVersion = 0x01});
    run(*old, kSelectDfSig);
    verifyPin(*old, "123456");
    EXPECT_TRUE(sign(*old, sha256, hash).empty()) << "this operating system takes a short Le only";
    EXPECT_EQ(sign(*old, sha256, hash, "00 2A 9E 9A 00").size(), 256u);
}

TEST(SignatureCard, CsaPasswordAndDisplayMessage) {
    auto card = makeCard();
    // VERIFY without data asks for the state and costs nothing: three tries are left, and the
    // correct password is accepted next.
    EXPECT_EQ(run(*card, "00 20 00 03"), "63 C3");
    EXPECT_EQ(run(*card, "00 20 00 03 06 32 34 36 38 31 30"), "90 00");
    EXPECT_EQ(run(*card, "00 20 00 03 06 31 31 31 31 31 31"), "63 C2");
    run(*card, kSelectDfSig);
    run(*card, "00 A4 02 0C 02 D0 00");
    // Reading the display message needs the signature PIN. The file stays selected across VERIFY,
    // so the same read succeeds afterwards without another SELECT.
    EXPECT_EQ(run(*card, "00 B0 00 00 00"), "69 82");
    verifyPin(*card, "123456");
    EXPECT_EQ(run(*card, "00 B0 00 00 00"), "5A 4F 52 56 41 2D 44 4D 90 00");
}

TEST(SignatureCard, FormatTwoPinBlock) {
    EXPECT_EQ(toHex(SignatureCard::formatTwoPinBlock("123456")), "26 12 34 56 FF FF FF FF");
    // The first byte is the format digit 2 and the number of digits. With five digits the last one
    // shares its byte with the filler, giving 5F.
    EXPECT_EQ(toHex(SignatureCard::formatTwoPinBlock("12345")), "25 12 34 5F FF FF FF FF");
    EXPECT_THROW(SignatureCard::formatTwoPinBlock("123"), std::invalid_argument);
    EXPECT_THROW(SignatureCard::formatTwoPinBlock("12a4"), std::invalid_argument);
    // Calls the constructor directly because makeCard would supply a key.
    EXPECT_THROW(SignatureCard({}), std::invalid_argument) << "no key";
}

}  // namespace
}  // namespace zv::sim

namespace zv::sim {
namespace {

// The PIN block as hex text, ready to be joined into the command strings below.
std::string block(const std::string& digits) {
    return toHex(SignatureCard::formatTwoPinBlock(digits));
}

TEST(SignatureCardSecrets, ChangesAndResetsAsTheCommandsSay) {
    // Each row on a fresh card: the commands and the answers, then the tries left of the
    // signature PIN, the CSA password and resetting code 0.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> steps;
        int pinLeft, csaLeft, codeLeft;
    };
    // Lc 10 is 16 bytes: two eight-byte blocks, the old PIN or the resetting code first and the
    // new PIN second.
    const std::string changePin = "00 24 00 81 10 ";
    const std::string resetPin = "00 2C 00 81 10 ";
    // In RESET RETRY COUNTER the high digit of P1 picks the resetting code: 00 uses code 0, 11
    // code 1, and 51 asks for a code 5 that does not exist. The low digit 1 means that no new PIN
    // follows. The CSA password travels as plain ASCII digits, old and new joined without a
    // separator, so 0C is six plus six, and 09 leaves a new password of three. Rows that begin
    // with a wrong PIN do so to make the counter's return to 3 visible.
    const Row rows[] = {
        {"signature PIN changed, the new one verifies",
         {{kSelectDfSig, "90 00"},
          {changePin + block("123456") + " " + block("654321"), "90 00"},
          {"00 20 00 81 08 " + block("654321"), "90 00"}},
         3,
         3,
         3},
        {"a wrong old PIN costs a try",
         {{changePin + block("111111") + " " + block("654321"), "63 C2"}},
         2,
         3,
         3},
        {"a new PIN below the minimum is refused without a try",
         {{changePin + block("123456") + " " + block("54321"), "6A 80"}},
         3,
         3,
         3},
        {"CSA password: the old one, then the new one",
         {{"00 24 00 03 0C 32 34 36 38 31 30 31 33 35 37 39 30", "90 00"},
          {"00 20 00 03 06 31 33 35 37 39 30", "90 00"}},
         3,
         3,
         3},
        {"CSA password shorter than its minimum refused",
         {{"00 24 00 03 09 32 34 36 38 31 30 31 33 35", "6A 80"}},
         3,
         3,
         3},
        {"resetting code 0 and a new signature PIN",
         {{"00 20 00 81 08 " + block("000000"), "63 C2"},
          {resetPin + block("12345678") + " " + block("777777"), "90 00"},
          {"00 20 00 81 08 " + block("777777"), "90 00"}},
         3,
         3,
         3},
        {"a wrong resetting code counts down the code, not the PIN",
         {{resetPin + block("12345670") + " " + block("777777"), "63 C2"}},
         3,
         3,
         2},
        {"resetting code 1 alone resets the counter and keeps the PIN",
         {{"00 20 00 81 08 " + block("000000"), "63 C2"},
          {"00 2C 11 81 08 " + block("87654321"), "90 00"},
          {"00 20 00 81 08 " + block("123456"), "90 00"}},
         3,
         3,
         3},
        {"no such resetting code", {{"00 2C 51 81 08 " + block("12345678"), "6A 88"}}, 3, 3, 3},
        {"the CSA password by a resetting code, as digits",
         {{"00 2C 00 03 10 " + block("12345678") + " " + block("135790"), "90 00"},
          {"00 20 00 03 06 31 33 35 37 39 30", "90 00"}},
         3,
         3,
         3},
        {"the application's own reset of the CSA password: counter, then the record",
         {{"00 20 00 03 01 39", "63 C2"},
          {"00 2C 03 03", "90 00"},
          {"00 A4 00 0C", "90 00"},
          {"00 A4 02 0C 02 00 12", "90 00"},
          {"00 DC 01 04 04 39 38 37 36", "90 00"},
          {"00 B2 01 04 00", "69 82"},
          {"00 20 00 03 04 39 38 37 36", "90 00"}},
         3,
         3,
         3},
    };
    for (const Row& row : rows) {
        auto card = makeCard({.minSignaturePinLength = 6, .minCsaPasswordLength = 6});
        // The commands of a row run on one card in order, each relying on the state left by the
        // one before; only this first selection is shared by all rows.
        run(*card, kSelectDfSig);
        for (const auto& [command, answer] : row.steps) {
            EXPECT_EQ(run(*card, command), answer) << row.what << ": " << command;
        }
        EXPECT_EQ(card->retriesLeft(kSignaturePinRef), row.pinLeft) << row.what;
        EXPECT_EQ(card->retriesLeft(kCsaPasswordRef), row.csaLeft) << row.what;
        EXPECT_EQ(card->resettingCodeRetriesLeft(0), row.codeLeft) << row.what;
    }
}

TEST(SignatureCardSecrets, ABlockedResettingCodeAnswers6983AndEfRcdDescribesEachCode) {
    // The third code has index 2 and is addressed by P1 21.
    auto card = makeCard(
        {.resettingCodes = {"12345678", "87654321", "11112222"}, .resettingCodeMinimum = 6});
    run(*card, kSelectDfSig);
    // Three wrong tries use up the counter; after that even the correct code gets 69 83.
    for (int i = 0; i < 3; ++i) run(*card, "00 2C 21 81 08 " + block("99999999"));
    EXPECT_EQ(run(*card, "00 2C 21 81 08 " + block("11112222")), "69 83");
    EXPECT_EQ(card->resettingCodeRetriesLeft(2), 0);
    // Each code has a counter of its own, so code 1 keeps its three tries. Index 3 lies beyond the
    // configured codes, 0 to 2.
    EXPECT_EQ(card->resettingCodeRetriesLeft(1), 3);
    EXPECT_FALSE(card->resettingCodeRetriesLeft(3));
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 35"), "90 00");
    // One record for each code, so record 3 describes code 2 and record 4 is missing. The final 60
    // is the minimum of 6 in the same split form as in the PIN's record.
    EXPECT_EQ(run(*card, "00 B2 03 04 00"), "83 02 80 03 89 02 00 60 90 00");
    EXPECT_EQ(run(*card, "00 B2 04 04 00"), "6A 83");
}

}  // namespace
}  // namespace zv::sim
