// The signature road of a session: every signature OID signs and the card's key verifies it,
// OIDs that are not in the table, the card's own last hash, and the hash commands as the card
// gets them, with the card model's answers equal to OpenSSL's.
#include "session/SigningTables.h"
#include "session/tests/SessionFixture.h"
#include "zv/sim/hash_chain.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::resultText;
using testing::SessionTest;
using zv::sim::HashAlgorithm;

C_Bytelist text(const std::string& s) { return C_Bytelist(s.begin(), s.end()); }
C_Bytelist list(const zv::sim::Bytes& b) { return C_Bytelist(b.begin(), b.end()); }
zv::sim::Bytes simBytes(const C_Bytelist& b) { return zv::sim::Bytes(b.begin(), b.end()); }

// Two kinds of session: ready() signs and hashes on the card model, so results can be checked
// cryptographically; scripted() fixes the exact commands and answers, for refusals and for the
// bytes on the wire.
class Signing : public SessionTest {
  protected:
    // An initialised session on the card model, the PIN typed once.
    SessionPtr ready() {
        const int handle = openReader();
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a helper
        // returning a session cannot do. A failed init therefore shows here, and the test runs on.
        EXPECT_EQ(initReader(handle), 1) << resultText(last);
        readerOf(handle).typedPins = {"123456"};
        return C_BnkSeal::getBnkSealByCtHandle(handle);
    }
    // A session whose card commands the test scripts.
    SessionPtr scripted() {
        // Has to be set before openReader() below. With applicationActive false the reader layer
        // fails a command with an error of its own, and the script would not be what is tested.
        access.prepare = [](C_FakeReader& r) { r.applicationActive = true; };
        return C_BnkSeal::getBnkSealByCtHandle(openReader());
    }
    // An unchecked downcast: it holds only while the fixture gives its sessions a C_FakeReader.
    C_FakeReader& fake(const SessionPtr& s) { return static_cast<C_FakeReader&>(s->reader()); }
};

// The lookup's result is dereferenced unchecked, so dst must be one the card model knows; 0x42 and
// the dst of each row in kSignatureOids are passed.
const zv::sim::SignatureAlgorithm& algorithmOf(std::uint8_t dst) {
    return *zv::sim::signatureAlgorithm(dst);
}

TEST_F(Signing, EverySignatureOidSignsSoThatTheCardsKeyVerifiesIt) {
    const SessionPtr s = ready();
    const auto card = cardFor(s->readerName());
    for (const SignatureOid& oid : kSignatureOids) {
        const zv::sim::SignatureAlgorithm& a = algorithmOf(oid.dst);
        EXPECT_EQ(a.ht, oid.ht) << oid.text;
        // The hashed text is 'o' and the row's dst, so rows that differ in dst sign different
        // hashes and a signature made for one would not verify for the other.
        const zv::sim::Bytes hash = zv::sim::hashOf(a.hash, zv::sim::Bytes{'o', oid.dst});
        C_Bytelist signature;
        // resultText gives the return code and then the SCEC bytes in quotes, so "0 / ''" is
        // success with an empty SCEC. ASSERT, since the checks below need a signature.
        ASSERT_EQ(resultText(s->digital_signature(text(oid.text), list(hash), signature)), "0 / ''")
            << oid.text;
        // 256 is 0x100, and its low byte is 00: a length taken from one byte would give an empty
        // signature.
        EXPECT_EQ(signature.size(), 256u) << "whole, though its length byte was 00";
        EXPECT_TRUE(zv::sim::verifyRsaSignature(card->publicKeyDer(), a.hash, a.padding, hash,
                                                simBytes(signature)))
            << oid.text;
    }
    // One signature on the card for each table row: none was repeated and none left out.
    EXPECT_EQ(card->signatures(), std::size(kSignatureOids));
    EXPECT_EQ(card->restores(1), 1u) << "SE 1 once, by the first operation";
}

TEST_F(Signing, AnOidNotInTheTableSendsNothing) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    // Counted after ready(), whose initialisation may have sent commands of its own; only what the
    // refused calls add would show.
    const std::size_t before = r.sent.size();
    // The last one is the SHA-256 OID, which hash() accepts: digital_signature() takes signature
    // OIDs only. The empty string stands for a caller that gives no OID.
    const char* const oids[] = {"1.2.840.113549.1.1.10", "1.2.840.113549.1.1.1", "",
                                "2.16.840.1.101.3.4.2.1"};
    for (const char* oid : oids) {
        C_Bytelist signature;
        EXPECT_EQ(resultText(s->digital_signature(text(oid), C_Bytelist(32, 1), signature)),
                  "3 / '00 03 '")
            << oid;
    }
    // A valid OID with a zero byte after it, as a caller counting the terminator would pass it.
    // The whole byte list is compared, length included, so it does not match.
    C_Bytelist withZero = text("1.2.840.113549.1.1.11");
    withZero += std::uint8_t{0};
    C_Bytelist signature;
    EXPECT_EQ(resultText(s->digital_signature(withZero, C_Bytelist(32, 1), signature)),
              "3 / '00 03 '");
    C_Bytelist value;
    // The reverse mix-up: a signature OID is refused by hash() with the same result.
    EXPECT_EQ(resultText(s->hash(text("1.2.840.113549.1.1.11"), hex("01"), {}, {}, value)),
              "3 / '00 03 '");
    EXPECT_EQ(r.sent.size(), before);
}

TEST_F(Signing, SignsTheCardsOwnLastHash) {
    const SessionPtr s = ready();
    const auto card = cardFor(s->readerName());
    const C_Bytelist document(1000, 'x');
    C_Bytelist value;
    // The hash stays on the card as well as being returned in value; the signature below depends
    // on this call having gone first.
    ASSERT_EQ(resultText(s->hash(text("2.16.840.1.101.3.4.2.1"), document, {}, {}, value)),
              "0 / ''");
    EXPECT_EQ(value, list(zv::sim::hashOf(HashAlgorithm::Sha256, simBytes(document))));
    // Taken after hash(), whose own hash commands would otherwise fail the loop below.
    const std::size_t before = fake(s).sent.size();
    C_Bytelist signature;
    // An empty hash argument asks for a signature over the hash the card computed last.
    ASSERT_EQ(resultText(s->digital_signature(text("1.2.840.113549.1.1.11"), {}, signature)),
              "0 / ''");
    // 0x42 is the dst of the OID just used, the same byte that the next test expects in its MSE
    // SET for that OID.
    const zv::sim::SignatureAlgorithm& a = algorithmOf(0x42);
    EXPECT_TRUE(zv::sim::verifyRsaSignature(card->publicKeyDer(), a.hash, a.padding,
                                            simBytes(value), simBytes(signature)));
    // No hash of its own: neither MSE SET HT nor PSO HASH went out for the signature.
    for (std::size_t i = before; i < fake(s).sent.size(); ++i) {
        const C_Bytelist& apdu = fake(s).sent[i];
        EXPECT_FALSE(apdu.substr(0, 4) == hex("00 22 41 AA")) << toHexTrace(apdu);
        // Compared from the second byte, so that both a chained block (class 10) and a last one
        // (class 00) would be caught.
        EXPECT_FALSE(apdu.substr(1, 3) == hex("2A 90 A0")) << toHexTrace(apdu);
    }
}

TEST_F(Signing, ARefusedSignatureEnvironmentIsATimeOutResult) {
    const SessionPtr s = scripted();
    // The card's 6A 80 does not appear in the result, which equals that of an unknown OID.
    // scriptDone() tells the two apart: here the command did go out.
    fake(s).expect(hex("00 22 41 B6 03 80 01 42"), hex("6A 80"));
    C_Bytelist signature;
    EXPECT_EQ(resultText(s->digital_signature(text("1.2.840.113549.1.1.11"), C_Bytelist(32, 7),
                                              signature)),
              "3 / '00 03 '");
    EXPECT_TRUE(fake(s).scriptDone());
}

TEST_F(Signing, HashesEveryHashOidEqualToOpenSslWithAndWithoutAnIntermediateValue) {
    const SessionPtr s = ready();
    struct Case {
        const char* oid;
        HashAlgorithm h;
    };
    const Case cases[] = {
        {"1.3.14.3.2.26", HashAlgorithm::Sha1},
        {"1.3.36.3.2.1", HashAlgorithm::Ripemd160},
        {"2.16.840.1.101.3.4.2.1", HashAlgorithm::Sha256},
        {"2.16.840.1.101.3.4.2.2", HashAlgorithm::Sha384},
        {"2.16.840.1.101.3.4.2.3", HashAlgorithm::Sha512},
    };
    for (const Case& c : cases) {
        // An intermediate value exists only at a block boundary, so the head is three whole
        // blocks: 192 bytes for a block of 64, 384 for a block of 128.
        zv::sim::Bytes head(3 * zv::sim::hashBlockSize(c.h));
        for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i);
        // 777 is 768 + 9, and 768 is a multiple of both 64 and 128: the card has to pad a last
        // block of 9 bytes for each algorithm.
        const zv::sim::Bytes rest(777, 0xA5);
        zv::sim::Bytes whole = head;
        whole.insert(whole.end(), rest.begin(), rest.end());
        const C_Bytelist expected = list(zv::sim::hashOf(c.h, whole));

        C_Bytelist value;
        EXPECT_EQ(resultText(s->hash(text(c.oid), list(whole), {}, {}, value)), "0 / ''") << c.oid;
        EXPECT_EQ(value, expected) << c.oid;

        const zv::sim::IntermediateHash mid = zv::sim::intermediateOf(c.h, head);
        // Emptied so that the second comparison cannot pass on the value left by the first call.
        value.clear();
        EXPECT_EQ(resultText(s->hash(text(c.oid), list(rest), list(mid.value), list(mid.counter()),
                                     value)),
                  "0 / ''")
            << c.oid;
        EXPECT_EQ(value, expected) << c.oid << " from an intermediate value";
    }
}

// A data command: its header with the data object's tag and length, then that many data bytes.
C_Bytelist dataCommand(const std::string& head, std::uint8_t fill) {
    C_Bytelist apdu = hex(head);
    // Byte 4 is Lc, byte 5 the tag 80, byte 6 the length; 81 there means that the length follows
    // in byte 7. "C3 80 81 C0" gives 192 data bytes, "0A 80 08" gives 8.
    const std::size_t n = apdu[6] == 0x81 ? apdu[7] : apdu[6];
    return apdu + C_Bytelist(n, fill) + hex("00");
}

TEST_F(Signing, HashCommandsAsTheCardGetsThem) {
    // The counter is in bits: 0x0200 is 512, the 64 bytes of one SHA-1 block already hashed.
    const C_Bytelist counter = hex("00 00 00 00 00 00 02 00");
    struct Case {
        const char* what;
        const char* oid;
        std::size_t dataLength;
        C_Bytelist intermediate;
        std::vector<C_Bytelist> commands;  // after SELECT DF_SIG and the restore
    };
    // Tag 90 opens the chain, empty for a new hash, else with value and counter: 20 + 8 = 28
    // bytes, 1C. Data goes under tag 80, class 10 while more follows and 00 on the last. An exact
    // 128 bytes is itself the last command; no empty one comes after it.
    const Case cases[] = {
        {"200 bytes of SHA-256: a chained block of 192 and a last one of 8",
         "2.16.840.1.101.3.4.2.1",
         200,
         {},
         {hex("00 22 41 AA 03 80 01 40"), hex("10 2A 90 A0 02 90 00 00"),
          dataCommand("10 2A 90 A0 C3 80 81 C0", 0x33), dataCommand("00 2A 90 A0 0A 80 08", 0x33)}},
        {"128 bytes of SHA-512: one command, the last",
         "2.16.840.1.101.3.4.2.3",
         128,
         {},
         {hex("00 22 41 AA 03 80 01 60"), hex("10 2A 90 A0 02 90 00 00"),
          dataCommand("00 2A 90 A0 83 80 81 80", 0x33)}},
        {"an intermediate value with its counter",
         "1.3.14.3.2.26",
         20,
         C_Bytelist(20, 0xAB),
         {hex("00 22 41 AA 03 80 01 10"),
          hex("10 2A 90 A0 1E 90 1C") + C_Bytelist(20, 0xAB) + counter + hex("00"),
          dataCommand("00 2A 90 A0 16 80 14", 0x33)}},
    };
    for (const Case& c : cases) {
        // A new session for each case, as each script begins again with SELECT and the restore.
        const SessionPtr s = scripted();
        C_FakeReader& r = fake(s);
        r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
        r.expect(hex("00 22 F3 01"), hex("90 00"));
        for (std::size_t i = 0; i < c.commands.size(); ++i) {
            // Only the last command is answered with data. Two bytes are no real hash length,
            // which shows that the answer is handed on as it came.
            r.expect(c.commands[i], i + 1 == c.commands.size() ? hex("DE AD 90 00") : hex("90 00"));
        }
        C_Bytelist value;
        EXPECT_EQ(resultText(s->hash(text(c.oid), C_Bytelist(c.dataLength, 0x33), c.intermediate,
                                     c.intermediate.empty() ? C_Bytelist{} : counter, value)),
                  "0 / ''")
            << c.what;
        EXPECT_EQ(value, hex("DE AD")) << c.what << ": the answer to the last";
        EXPECT_TRUE(r.scriptDone()) << c.what;
        C_BnkSeal::clear();
    }
}

TEST_F(Signing, AHashWithoutDataOrARefusedBlockNeverReportsAHash) {
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    C_Bytelist value = hex("01");
    // Refused before anything is sent, even SELECT and the restore; those are scripted only for
    // the second call below.
    EXPECT_EQ(resultText(s->hash(text("1.3.14.3.2.26"), {}, {}, {}, value)), "3 / '00 02 '");
    EXPECT_TRUE(r.sent.empty()) << "no chain is left open on the card";
    r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.expect(hex("00 22 41 AA 03 80 01 10"), hex("90 00"));
    r.expect(hex("10 2A 90 A0 02 90 00 00"), hex("90 00"));
    // A single byte is the last block at once: class 00, and Lc 03 for tag, length and the byte
    // 55.
    r.expect(hex("00 2A 90 A0 03 80 01 55 00"), hex("69 85"));
    // The card's refusal comes back as code 5, with the first four bytes of the refused command
    // and then its status word.
    EXPECT_EQ(resultText(s->hash(text("1.3.14.3.2.26"), hex("55"), {}, {}, value)),
              "5 / '00 2a 90 a0 69 85 '");
    EXPECT_TRUE(r.scriptDone());
}

}  // namespace
}  // namespace zv::bnkseal
