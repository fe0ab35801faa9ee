#include "zv/sim/signature_card.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::sim {
namespace {

using namespace sigcard;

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

const char* kSelectDfSig = "00 A4 04 0C 06 D2 76 00 00 66 01";

// VERIFY with the format-2 block of the card's PIN.
std::string verifyPin(SimCard& card, const std::string& digits) {
    Bytes apdu{0x00, 0x20, 0x00, 0x81, 0x08};
    const Bytes block = SignatureCard::formatTwoPinBlock(digits);
    apdu.insert(apdu.end(), block.begin(), block.end());
    return toHex(card.transmit(apdu));
}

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

std::string mse(uint8_t p2, uint8_t ref) {
    return toHex(Bytes{0x00, 0x22, 0x41, p2, 0x03, 0x80, 0x01, ref});
}

// Hashes, signs with extended Le and returns the signature (empty when the card refused).
Bytes sign(SimCard& card, const SignatureAlgorithm& alg, const Bytes& hash,
           const char* pso = "00 2A 9E 9A 00 00 00") {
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
    ASSERT_EQ(efId.size(), 26u);
    EXPECT_EQ(data(efId), card->efIdRecord());
    EXPECT_EQ(efId[23], 0x02) << "byte 23 is the operating-system version";
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 2F 02"), "90 00");
    EXPECT_EQ(data(card->transmit(fromHex("00 B0 00 00 00"))).size(), 12u);
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 15"), "90 00");
    EXPECT_EQ(run(*card, "00 B2 01 04 00").substr(0, 8), "83 02 00") << "record 1 is no CSA";
    EXPECT_EQ(run(*card, "00 B2 03 04 00"), "83 02 03 00 89 02 00 85 90 00") << "13 = 8 + 5";
    EXPECT_EQ(run(*card, kSelectDfSig), "90 00");
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 15"), "90 00");
    EXPECT_EQ(run(*card, "00 B2 01 04 00"), "83 02 81 00 89 02 00 60 90 00");
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 13"), "90 00");
    EXPECT_EQ(run(*card, "00 B2 01 04 00"), "83 01 82 D0 08 81 82 01 00 82 02 00 11 90 00");
    EXPECT_EQ(run(*card, "00 B2 03 04 00").substr(0, 9), "83 01 84 ");
    EXPECT_EQ(run(*card, "00 B2 04 04 00"), "6A 83");

    auto small = makeCard({.csaRecordFirst = true, .signatureKey = RsaKey::shared(1024)});
    run(*small, kSelectDfSig);
    run(*small, "00 A4 02 0C 02 00 13");
    EXPECT_EQ(run(*small, "00 B2 02 04 00"), "83 01 83 D0 07 81 81 80 82 02 00 11 90 00");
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
            const Bytes a = card->transmit(Bytes{0x00, 0xB0, static_cast<uint8_t>(offset >> 8),
                                                 static_cast<uint8_t>(offset), 0x00});
            words.push_back(toHex(std::span(a).last(2)));
            read.insert(read.end(), a.begin(), a.end() - 2);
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
        const Bytes hash = hashOf(alg.hash, Bytes{'d', 'o', 'c', alg.dst});
        const Bytes signature = sign(*card, alg, hash);
        ASSERT_EQ(signature.size(), 256u) << int(alg.dst);
        EXPECT_TRUE(
            verifyRsaSignature(card->publicKeyDer(), alg.hash, alg.padding, hash, signature))
            << int(alg.dst);
        Bytes other = hash;
        other[0] ^= 1;
        EXPECT_FALSE(
            verifyRsaSignature(card->publicKeyDer(), alg.hash, alg.padding, other, signature));
    }
    EXPECT_EQ(card->signatures(), std::size(kSignatureAlgorithms));
    // A short Le of 00 asks for 256 bytes: enough for a 2048-bit key.
    const Bytes hash = hashOf(HashAlgorithm::Sha256, Bytes{1, 2, 3});
    EXPECT_EQ(sign(*card, kSignatureAlgorithms[2], hash, "00 2A 9E 9A 00").size(), 256u);
}

TEST(SignatureCard, RefusesSignaturesItWasNotPreparedFor) {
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
    EXPECT_EQ(run(*card, "00 20 00 81 08 2F 12 34 56 FF FF FF FF"), "6A 80");
    EXPECT_EQ(run(*card, "00 20 00 81 07 26 12 34 56 FF FF FF"), "6A 80");
    EXPECT_EQ(card->retriesLeft(0x81), 2);
    EXPECT_EQ(verifyPin(*card, "123456"), "90 00");
    EXPECT_EQ(card->retriesLeft(0x81), 3);

    // Hash and signature must agree; the hash has the length of its algorithm.
    run(*card, mse(0xAA, 0x40));
    EXPECT_EQ(run(*card, hashCommand(Bytes(20, 0x11))), "6A 80");
    EXPECT_EQ(run(*card, hashCommand(hash)), "90 00");
    run(*card, mse(0xB6, 0x12));
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 85");
    EXPECT_EQ(run(*card, mse(0xB6, 0x99)), "6A 80");
    EXPECT_EQ(run(*card, mse(0xAA, 0x41)), "6A 80");
    EXPECT_EQ(run(*card, "00 2A 9E 9A"), "67 00") << "no Le";

    // Two signatures per PIN entry, then the PIN is asked again; a reset asks it too. Each
    // signature uses up its hash.
    EXPECT_FALSE(sign(*card, sha256, hash).empty());
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 85");
    EXPECT_FALSE(sign(*card, sha256, hash).empty());
    EXPECT_TRUE(sign(*card, sha256, hash).empty());
    EXPECT_EQ(run(*card, "00 2A 9E 9A 00 00 00"), "69 82");
    EXPECT_EQ(verifyPin(*card, "123456"), "90 00");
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
    EXPECT_TRUE(sign(*big, sha256, hash, "00 2A 9E 9A 00").empty())
        << "384 bytes need an extended Le";
    const Bytes s = sign(*big, sha256, hash);
    ASSERT_EQ(s.size(), 384u);
    EXPECT_TRUE(verifyRsaSignature(big->publicKeyDer(), sha256.hash, sha256.padding, hash, s));

    auto old = makeCard({.osVersion = 0x01});
    run(*old, kSelectDfSig);
    verifyPin(*old, "123456");
    EXPECT_TRUE(sign(*old, sha256, hash).empty()) << "this operating system takes a short Le only";
    EXPECT_EQ(sign(*old, sha256, hash, "00 2A 9E 9A 00").size(), 256u);
}

TEST(SignatureCard, CsaPasswordAndDisplayMessage) {
    auto card = makeCard();
    EXPECT_EQ(run(*card, "00 20 00 03"), "63 C3");
    EXPECT_EQ(run(*card, "00 20 00 03 06 32 34 36 38 31 30"), "90 00");
    EXPECT_EQ(run(*card, "00 20 00 03 06 31 31 31 31 31 31"), "63 C2");
    run(*card, kSelectDfSig);
    run(*card, "00 A4 02 0C 02 D0 00");
    EXPECT_EQ(run(*card, "00 B0 00 00 00"), "69 82");
    verifyPin(*card, "123456");
    EXPECT_EQ(run(*card, "00 B0 00 00 00"), "5A 4F 52 56 41 2D 44 4D 90 00");
}

TEST(SignatureCard, FormatTwoPinBlock) {
    EXPECT_EQ(toHex(SignatureCard::formatTwoPinBlock("123456")), "26 12 34 56 FF FF FF FF");
    EXPECT_EQ(toHex(SignatureCard::formatTwoPinBlock("12345")), "25 12 34 5F FF FF FF FF");
    EXPECT_THROW(SignatureCard::formatTwoPinBlock("123"), std::invalid_argument);
    EXPECT_THROW(SignatureCard::formatTwoPinBlock("12a4"), std::invalid_argument);
    EXPECT_THROW(SignatureCard({}), std::invalid_argument) << "no key";
}

}  // namespace
}  // namespace zv::sim
