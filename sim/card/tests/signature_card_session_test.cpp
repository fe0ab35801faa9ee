// The card's side of the signature sessions: the init-info file and EF_ID by short identifier
// from the MF, MSE RESTORE of the two security environments, hashing on the card in chained
// PSO HASH commands (from the start or from a host's intermediate value), and signing the
// card's own last hash.
#include <gtest/gtest.h>

#include <string>

#include "zv/sim/hash_chain.h"
#include "zv/sim/signature_card.h"

namespace zv::sim {
namespace {

using namespace sigcard;

// The 2048-bit key gives signatures of 256 bytes, which fit the largest answer the signing test
// asks for.
std::shared_ptr<SignatureCard> makeCard() {
    auto card =
        std::make_shared<SignatureCard>(SignatureCardOptions{.signatureKey = RsaKey::shared(2048)});
    card->powerOn();
    return card;
}

std::string run(SimCard& card, const std::string& apdu) {
    return toHex(card.transmit(fromHex(apdu)));
}

// Drops the two status bytes. The answer must hold at least those two, which is why callers assert
// the size first where a short answer would matter.
Bytes data(const Bytes& answer) { return Bytes(answer.begin(), answer.end() - 2); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One PSO HASH: class 10 (more to come) or 00 (last), a data object and Le 00.
Bytes psoHash(bool more, uint8_t tag, const Bytes& value) {
    // From 128 bytes on, the length no longer fits the short BER form and takes the prefix 81. A
    // piece of 192 bytes becomes 80 81 C0 and the value, 195 bytes in all, so Lc is C3. Lc is a
    // single byte here, so a value may have at most 252 bytes.
    Bytes object{tag};
    if (value.size() >= 128) object.push_back(0x81);
    object.push_back(static_cast<uint8_t>(value.size()));
    object = concat(object, value);
    Bytes apdu{static_cast<uint8_t>(more ? 0x10 : 0x00), 0x2A, 0x90, 0xA0,
               static_cast<uint8_t>(object.size())};
    apdu = concat(apdu, object);
    apdu.push_back(0x00);
    return apdu;
}

// ht is the reference that MSE SET sends to the card, h the same algorithm for the host's own
// computation; the two must agree or the comparison fails.
struct HashCase {
    const char* name;
    uint8_t ht;
    HashAlgorithm h;
};
constexpr HashCase kHashes[] = {
    {"SHA-1", 0x10, HashAlgorithm::Sha1},     {"RIPEMD-160", 0x20, HashAlgorithm::Ripemd160},
    {"SHA-256", 0x40, HashAlgorithm::Sha256}, {"SHA-384", 0x50, HashAlgorithm::Sha384},
    {"SHA-512", 0x60, HashAlgorithm::Sha512},
};

// Has the card hash data in chained commands of at most block bytes, starting from the given
// intermediate value; returns the answer to the last command.
Bytes hashOnCard(SimCard& card, uint8_t ht, const Bytes& start, const Bytes& rest, size_t block) {
    // The order matters: the application is selected first, then the hash algorithm, then the
    // start value under tag 90, and the text follows under tag 80. An empty start value still goes
    // out, as the object 90 00, and makes the card begin from the algorithm's own initial state.
    EXPECT_EQ(run(card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "90 00");
    EXPECT_EQ(toHex(card.transmit(Bytes{0x00, 0x22, 0x41, 0xAA, 0x03, 0x80, 0x01, ht})), "90 00");
    EXPECT_EQ(toHex(card.transmit(psoHash(true, 0x90, start))), "90 00");
    Bytes answer;
    // The last piece goes out with class 00 and its answer carries the hash. With 300 bytes and
    // block 128 the pieces are 128, 128 and 44. An empty rest sends no piece, and the returned
    // answer is empty.
    for (size_t at = 0; at < rest.size(); at += block) {
        const size_t n = std::min(block, rest.size() - at);
        const Bytes piece(rest.begin() + static_cast<std::ptrdiff_t>(at),
                          rest.begin() + static_cast<std::ptrdiff_t>(at + n));
        answer = card.transmit(psoHash(at + n < rest.size(), 0x80, piece));
    }
    return answer;
}

TEST(SignatureCardSession, ReadsTheInitInfoAndEfIdFromTheMasterFile) {
    auto card = makeCard();
    EXPECT_EQ(run(*card, "00 A4 00 0C"), "90 00");
    // P2 BC is the short identifier 23 times 8, plus 4 for a record given by number.
    const Bytes efId = card->transmit(fromHex("00 B2 01 BC 00"));
    ASSERT_GE(efId.size(), 2u);
    EXPECT_EQ(data(efId), card->efIdRecord()) << "record 1 of short EF 23";
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 01 02"), "90 00");
    EXPECT_EQ(data(card->transmit(fromHex("00 B0 00 00 00"))), card->initInfo());
}

TEST(SignatureCardSession, CountsTheRestoresOfEachSecurityEnvironment) {
    auto card = makeCard();
    const struct {
        const char* apdu;
        const char* answer;
    } steps[] = {
        {"00 22 F3 01", "90 00"}, {"00 22 F3 02", "90 00"},       {"00 22 F3 01", "90 00"},
        {"00 22 F3 03", "6A 88"}, {"00 22 F3 01 01 00", "67 00"},
    };
    // The restores of an unknown environment and of one with a data field are refused and must
    // leave the counts alone, so environment 1 ends at two and environment 2 at one.
    for (const auto& s : steps) EXPECT_EQ(run(*card, s.apdu), s.answer) << s.apdu;
    EXPECT_EQ(card->restores(1), 2u);
    EXPECT_EQ(card->restores(2), 1u);
}

TEST(SignatureCardSession, HashesInChainsEqualToOpenSslFromTheStartAndFromAnIntermediateValue) {
    for (const HashCase& c : kHashes) {
        // An intermediate value exists at block boundaries alone, so the head is exactly two
        // blocks long.
        const size_t block = hashBlockSize(c.h);
        Bytes head(2 * block);
        for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 7);
        const Bytes rest(500, 0x5A);
        const Bytes whole = concat(head, rest);
        // Each piece but the last must fill whole blocks: 192 is three blocks of 64, and 128 is
        // one block of the larger size.
        const size_t chunk = block == 64 ? 192 : 128;

        auto card = makeCard();
        const Bytes fromStart = hashOnCard(*card, c.ht, {}, whole, chunk);
        EXPECT_EQ(toHex(fromStart), toHex(withStatus(hashOf(c.h, whole), 0x9000))) << c.name;

        const IntermediateHash mid = intermediateOf(c.h, head);
        ASSERT_EQ(mid.value.size(), intermediateLength(c.h)) << c.name;
        // The counter tells the card how much the head already contributed; without it the final
        // padding would encode the length of the rest alone and the result would differ from the
        // hash of the whole.
        const Bytes resumed =
            hashOnCard(*card, c.ht, concat(mid.value, mid.counter()), rest, chunk);
        EXPECT_EQ(toHex(resumed), toHex(withStatus(hashOf(c.h, whole), 0x9000))) << c.name;
    }
}

TEST(SignatureCardSession, RefusesChainsItCannotContinue) {
    auto card = makeCard();
    const Bytes mid = intermediateOf(HashAlgorithm::Sha256, Bytes(64, 1)).value;
    struct Case {
        const char* what;
        Bytes start;
    };
    // Each case breaks one rule. The first has a full value but a count of 8, which ends inside a
    // block; the second has a whole-block count, 0x200, but 31 bytes of value instead of 32; the
    // third is shorter than the eight-byte counter itself.
    const Case cases[] = {
        {"a counter of a part block", concat(mid, fromHex("00 00 00 00 00 00 00 08"))},
        {"a value of the wrong length", concat(Bytes(31, 0), fromHex("00 00 00 00 00 00 02 00"))},
        {"no counter", Bytes(7, 0)},
    };
    EXPECT_EQ(run(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "90 00");
    EXPECT_EQ(run(*card, "00 22 41 AA 03 80 01 40"), "90 00");
    // One MSE serves all the cases: 6A 80 instead of 69 85 each time shows that a refused start
    // leaves the chosen algorithm in place.
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(card->transmit(psoHash(true, 0x90, c.start))), "6A 80") << c.what;
    }
    // The object announces two bytes and one follows.
    EXPECT_EQ(toHex(card->transmit(fromHex("10 2A 90 A0 03 80 02 01"))), "6A 80")
        << "a data object longer than the data";

    // Without a hash algorithm there is nothing to hash with.
    auto other = makeCard();
    EXPECT_EQ(run(*other, "00 A4 04 0C 06 D2 76 00 00 66 01"), "90 00");
    EXPECT_EQ(toHex(other->transmit(psoHash(true, 0x90, {}))), "69 85");
}

TEST(SignatureCardSession, SignsItsOwnLastHashByTheAlgorithmReference) {
    auto card = makeCard();
    const Bytes document(300, 'd');
    // The card's PIN first: a signature needs it.
    Bytes verify{0x00, 0x20, 0x00, 0x81, 0x08};
    // The PIN is verified before the application is selected, and hashOnCard selects it again on
    // every pass, so the verified state has to survive those selections.
    verify = concat(verify, SignatureCard::formatTwoPinBlock("123456"));
    ASSERT_EQ(toHex(card->transmit(verify)), "90 00");
    for (const SignatureAlgorithm& a : kSignatureAlgorithms) {
        const Bytes answer = hashOnCard(*card, a.ht, {}, document, 128);
        ASSERT_EQ(answer.size(), hashLength(a.hash) + 2);
        EXPECT_EQ(toHex(card->transmit(Bytes{0x00, 0x22, 0x41, 0xB6, 0x03, 0x80, 0x01, a.dst})),
                  "90 00");
        // No hash is sent here: the card signs the one left by the chain, and the host checks the
        // signature against the copy in that chain's last answer.
        const Bytes signature = card->transmit(fromHex("00 2A 9E 9A 00 00 00"));
        ASSERT_GT(signature.size(), 2u) << toHex(signature);
        EXPECT_TRUE(verifyRsaSignature(card->publicKeyDer(), a.hash, a.padding, data(answer),
                                       data(signature)))
            << int(a.dst);
    }
    EXPECT_EQ(card->signatures(), std::size(kSignatureAlgorithms));
}

}  // namespace
}  // namespace zv::sim
