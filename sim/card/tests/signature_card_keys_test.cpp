// The signature card's keys beside signing: what each command answers in which state, checked
// with nothing but the public keys the card's files give out.
#include <gtest/gtest.h>

#include <string>

#include "zv/sim/signature_card.h"

namespace zv::sim {
namespace {

using namespace sigcard;

// A powered signature card with no application selected and no password verified, so each test
// takes these steps itself and can check the refusals before them.
struct Fixture {
    explicit Fixture(SignatureCardOptions o = {}) {
        // The signature key is set whatever the options say, while an authentication key given by
        // the test is kept. The default of 1024 bits is what makes tokens 128 bytes long.
        o.signatureKey = RsaKey::shared(2048);
        if (!o.authenticationKey) o.authenticationKey = RsaKey::shared(1024);
        card = std::make_shared<SignatureCard>(o);
        card->powerOn();
    }
    std::string run(const std::string& apdu) { return toHex(card->transmit(fromHex(apdu))); }
    // Returns the data without its status word. A status other than 90 00 is reported, but the
    // test goes on.
    Bytes answer(const std::string& apdu) {
        Bytes a = card->transmit(fromHex(apdu));
        EXPECT_EQ(toHex(Bytes(a.end() - 2, a.end())), "90 00") << apdu;
        return Bytes(a.begin(), a.end() - 2);
    }
    Bytes transmit(const Bytes& apdu) { return card->transmit(apdu); }
    // A transparent file read in chunks of 256 bytes, as far as it goes.
    Bytes readWhole() {
        Bytes file;
        for (size_t offset = 0;; offset += 256) {
            // The offset is split over P1 and P2, so the second chunk, at 256, is read with 01 00.
            // Le 00 asks for 256 bytes.
            const Bytes read = {0x00, 0xB0, static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset), 0x00};
            const Bytes a = card->transmit(read);
            const std::string sw = toHex(Bytes(a.end() - 2, a.end()));
            file.insert(file.end(), a.begin(), a.end() - 2);
            // A short chunk or another status marks the end. A file of exactly 512 bytes takes a
            // third read, whose status ends the loop.
            if (sw != "90 00" || a.size() - 2 < 256) return file;
        }
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void verifyCsa() { ASSERT_EQ(run("00 20 00 03 06 32 34 36 38 31 30"), "90 00"); }
    void sig() { ASSERT_EQ(run("00 A4 04 0C 06 D2 76 00 00 66 01"), "90 00"); }
    std::shared_ptr<SignatureCard> card;
};

// Data of 256 bytes or more gets an extended length: 300 bytes are announced as 00 01 2C, while 40
// bytes take the single byte 28.
Bytes command(const std::string& header, const Bytes& data, bool le) {
    Bytes apdu = fromHex(header);
    if (data.size() >= 256) {
        apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(data.size() >> 8),
                                 static_cast<uint8_t>(data.size())});
    } else {
        apdu.push_back(static_cast<uint8_t>(data.size()));
    }
    apdu.insert(apdu.end(), data.begin(), data.end());
    if (le) apdu.push_back(0x00);
    return apdu;
}

// The key a public-key file describes: the modulus (81) and the exponent (82) at its start.
Bytes keyOfFile(const Bytes& file) {
    // Reads one tag-length-value object at the given offset, without checking its tag, and sets
    // end to the offset behind it. A 128-byte modulus starts 81 81 80, so its head is 3 bytes and
    // end becomes 131; a 256-byte one starts 81 82 01 00, with a head of 4 and an end of 260.
    auto object = [&](size_t at, size_t& end) {
        size_t length = file[at + 1];
        size_t head = 2;
        if (length == 0x81) {
            length = file[at + 2];
            head = 3;
        } else if (length == 0x82) {
            length = static_cast<size_t>(file[at + 2]) << 8 | file[at + 3];
            head = 4;
        }
        end = at + head + length;
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + head),
                     file.begin() + static_cast<std::ptrdiff_t>(end));
    };
    size_t end = 0;
    const Bytes modulus = object(0, end);
    // The start is passed by value, so end can serve as the start of the exponent and take the new
    // end in the same call.
    const Bytes exponent = object(end, end);
    return rsaPublicKeyDer(modulus, exponent).value();
}

TEST(SignatureCardKeys, ClientServerAuthenticationNeedsTheCsaPasswordAndUsesTheChosenPadding) {
    Fixture f;
    f.sig();
    // Forty bytes suit the first padding but can't be a SHA-256 value, which the refusal further
    // down needs.
    const Bytes data(40, 0x11);
    const Bytes internalAuthenticate = command("00 88 00 00", data, true);
    EXPECT_EQ(toHex(f.transmit(internalAuthenticate)), "69 85") << "no MSE SET AT yet";
    EXPECT_EQ(f.run("00 22 41 A4 06 84 01 82 80 01 16"), "6A 80") << "a padding not offered";
    ASSERT_EQ(f.run("00 22 41 A4 06 84 01 82 80 01 05"), "90 00");
    // With a key chosen the refusal changes from 69 85, conditions not met, to 69 82, password
    // missing.
    EXPECT_EQ(toHex(f.transmit(internalAuthenticate)), "69 82");
    f.verifyCsa();
    Bytes token = f.transmit(internalAuthenticate);
    ASSERT_EQ(token.size(), 128u + 2);
    token.resize(128);
    f.answer("00 A4 02 0C 02 0E 02");
    const Bytes key = keyOfFile(f.answer("00 B0 00 00 00"));
    // The key comes from the card's own file, so this fails if either the token or the file
    // belongs to another key.
    EXPECT_EQ(recoverRsaSigned(key, token), data);
    // The refused attempts before this one weren't counted.
    EXPECT_EQ(f.card->authentications(), 1u);

    // The SHA-256 padding takes a hash value and signs it in a DigestInfo.
    ASSERT_EQ(f.run("00 22 41 A4 06 84 01 82 80 01 46"), "90 00");
    EXPECT_EQ(f.card->authenticationPadding(), 0x46);
    const Bytes hash = hashOf(HashAlgorithm::Sha256, data);
    // No new VERIFY is needed: the CSA password stays verified through the first use and the new
    // choice of padding.
    token = f.transmit(command("00 88 00 00", hash, true));
    token.resize(token.size() - 2);
    EXPECT_TRUE(verifyRsaSignature(f.card->authenticationKey().publicKeyDer(),
                                   HashAlgorithm::Sha256, RsaPadding::Pkcs1V15, hash, token));
    EXPECT_EQ(toHex(f.transmit(internalAuthenticate)), "6A 80") << "not a SHA-256 value";
    // A restore ends the choice.
    EXPECT_EQ(f.run("00 22 F3 01"), "90 00");
    EXPECT_EQ(toHex(f.transmit(internalAuthenticate)), "69 85");
}

TEST(SignatureCardKeys, PublicKeyFilesGiveTheKeysThatCheckTheCardsAnswers) {
    // Three keys of different sizes, 1024, 1536 and 2048 bits, so a file that gave out the wrong
    // key would be noticed.
    Fixture f(SignatureCardOptions{.ownKeyEnciphermentKey = true,
                                   .keyEnciphermentKey = RsaKey::shared(1536)});
    f.sig();
    struct File {
        const char* select;
        const RsaKey* key;
    };
    const File files[] = {{"00 A4 02 0C 02 0E 02", &f.card->authenticationKey()},
                          {"00 A4 02 0C 02 0E 03", &f.card->keyEnciphermentKey()},
                          {"00 A4 02 0C 02 0E 04", f.card->options().signatureKey.get()}};
    for (const File& file : files) {
        f.answer(file.select);
        // The file of the 2048-bit key has to be read in chunks, as its modulus object alone takes
        // 260 bytes.
        EXPECT_EQ(keyOfFile(f.readWhole()), file.key->publicKeyDer()) << file.select;
    }
    f.answer("00 A4 02 0C 02 B0 00");
    EXPECT_EQ(f.answer("00 B0 00 00 00"), f.card->keyFile(0xB000));
    EXPECT_EQ(f.card->keyEnciphermentKey().bits(), 1536u);
}

TEST(SignatureCardKeys, DeciphersWithTheKeyMseSetCtChose) {
    // The 1536-bit key is passed in both rounds. Without ownKeyEnciphermentKey the reference 83 is
    // unknown, and the card deciphers with the key behind 82 instead.
    for (const bool ownKey : {false, true}) {
        SCOPED_TRACE(ownKey ? "own key-encipherment key" : "SK.CH.AUT deciphers");
        Fixture f(SignatureCardOptions{.ownKeyEnciphermentKey = ownKey,
                                       .keyEnciphermentKey = RsaKey::shared(1536)});
        f.sig();
        const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
        const Bytes cryptogram =
            encryptRsa(f.card->keyEnciphermentKey().publicKeyDer(), secret).value();
        // The cryptogram follows a leading 81. For a 1536-bit key this makes 1 + 192 = 193 bytes,
        // still within a short length.
        Bytes data{0x81};
        data.insert(data.end(), cryptogram.begin(), cryptogram.end());
        const Bytes decipher = command("00 2A 80 86", data, true);
        EXPECT_EQ(toHex(f.transmit(decipher)), "69 85") << "no MSE SET CT";
        EXPECT_EQ(f.run("00 22 41 B8 06 84 01 83 80 01 1A"), ownKey ? "90 00" : "6A 88");
        if (!ownKey) {
            ASSERT_EQ(f.run("00 22 41 B8 06 84 01 82 80 01 1A"), "90 00");
        }
        EXPECT_EQ(toHex(f.transmit(decipher)), "69 82");
        f.verifyCsa();
        Bytes plain = f.transmit(decipher);
        EXPECT_EQ(toHex(Bytes(plain.end() - 2, plain.end())), "90 00");
        plain.resize(plain.size() - 2);
        EXPECT_EQ(plain, secret);
        Bytes wrong = data;
        // The first fault is in the leading byte, the second inside the cryptogram, and both give
        // the same 6A 80.
        wrong[0] = 0x80;
        EXPECT_EQ(toHex(f.transmit(command("00 2A 80 86", wrong, true))), "6A 80");
        wrong = data;
        wrong[5] ^= 0xFF;
        EXPECT_EQ(toHex(f.transmit(command("00 2A 80 86", wrong, true))), "6A 80");
        // Only the decipherment that gave the plain text counts, not the refusals before and after
        // it.
        EXPECT_EQ(f.card->decipherments(), 1u);
    }
}

// The order is: security environment 2, the CAR, the certificate, the key reference, INTERNAL
// AUTHENTICATE, GET CHALLENGE, EXTERNAL AUTHENTICATE. Several steps are first tried too early,
// which has to give 69 85 and must not spoil the right order afterwards.
TEST(SignatureCardKeys, DeviceAuthenticationRunsInItsOrderInSecurityEnvironmentTwo) {
    Fixture f;
    // The card's certificate holds its CAR inside 7F 21.
    const Bytes certificate = f.card->keyFile(0x2F03);
    // Over 256 bytes, so the whole-file read below has to join more than one chunk.
    ASSERT_GT(certificate.size(), 256u);
    f.answer("00 A4 02 0C 02 2F 03");
    EXPECT_EQ(f.readWhole(), certificate);
    f.sig();
    const std::string car = "83 08 44 45 5A 4F 52 56 30 31";
    EXPECT_EQ(f.run("00 22 81 B6 0A " + car), "69 85") << "SE 1";
    ASSERT_EQ(f.run("00 22 F3 02"), "90 00");
    ASSERT_EQ(f.run("00 22 81 B6 0A " + car), "90 00");

    // The first eight bytes are the CAR set above; with four more they make the 12 bytes that 83
    // 0C announces.
    const Bytes keyReference = fromHex("44 45 5A 4F 52 56 30 31 11 22 33 44");
    Bytes at{0x83, 0x0C};
    at.insert(at.end(), keyReference.begin(), keyReference.end());
    at.insert(at.end(), {0x84, 0x01, 0x05});
    EXPECT_EQ(toHex(f.transmit(command("00 22 C1 A4", at, false))), "69 85") << "no certificate";

    // 5F 37 and 5F 38 together over 256 bytes: extended Lc.
    Bytes verify = {0x5F, 0x37, 0x82, 0x01, 0x00};
    verify.insert(verify.end(), 256, 0x37);
    verify.insert(verify.end(), {0x5F, 0x38, 0x04, 1, 2, 3, 4});
    // One byte less leaves three where 5F 38 04 promises four, and the card answers 6A 80.
    Bytes truncated(verify.begin(), verify.end() - 1);
    EXPECT_EQ(toHex(f.transmit(command("00 2A 00 AE", truncated, false))), "6A 80");
    ASSERT_EQ(toHex(f.transmit(command("00 2A 00 AE", verify, false))), "90 00");
    ASSERT_EQ(toHex(f.transmit(command("00 22 C1 A4", at, false))), "90 00");

    EXPECT_EQ(f.run("00 82 00 00 04 01 02 03 04"), "69 85") << "no challenge yet";
    Bytes challenge(8, 0x99);
    // Eight challenge bytes and the last eight of the key reference make the 16 bytes that the
    // token has to give back.
    challenge.insert(challenge.end(), keyReference.end() - 8, keyReference.end());
    Bytes token = f.transmit(command("00 88 00 00", challenge, true));
    token.resize(token.size() - 2);
    EXPECT_EQ(recoverRsaSigned(f.card->authenticationKey().publicKeyDer(), token), challenge);
    EXPECT_EQ(f.answer("00 84 00 00 00").size(), 8u);
    // The content is filler: this step checks the order and the extended length of 300 bytes, not
    // a real token.
    Bytes ifdToken(300, 0x42);
    EXPECT_EQ(toHex(f.transmit(command("00 82 00 00", ifdToken, false))), "90 00");
    EXPECT_EQ(f.card->authentications(), 0u) << "not the client-server key's use";
}

TEST(SignatureCardKeys, MutualAuthenticationAnswersTheChallengeOfSecurityEnvironmentTwo) {
    Fixture f;
    f.sig();
    // Refused in the first security environment, where no challenge has been fetched either.
    EXPECT_EQ(f.run("00 82 00 12 08 01 02 03 04 05 06 07 08 00"), "69 85");
    ASSERT_EQ(f.run("00 22 F3 02"), "90 00");
    const Bytes rnd0 = f.answer("00 84 00 00 00");
    ASSERT_EQ(rnd0, f.card->lastChallenge());
    const Bytes answer = f.answer("00 82 00 12 08 01 02 03 04 05 06 07 08 00");
    ASSERT_EQ(answer.size(), 16u);
    // The card's own challenge forms the second half of the 16-byte answer, and this use spends
    // it, so the same command is refused until a new one is fetched.
    EXPECT_EQ(Bytes(answer.begin() + 8, answer.end()), rnd0);
    EXPECT_EQ(f.run("00 82 00 12 08 01 02 03 04 05 06 07 08 00"), "69 85") << "spent";
}

TEST(SignatureCardKeys, UsageCountersCountEachKeysUse) {
    Fixture f(SignatureCardOptions{.keyUsageCounter = 300});
    f.sig();
    f.answer("00 A4 02 0C 02 00 13");
    auto counter = [&](int record) {
        const Bytes r = f.answer("00 B2 0" + std::to_string(record) + " 04 00");
        // The counter is the last four bytes of the record, high byte first: 00 00 01 2C is 300.
        return static_cast<uint32_t>(r[r.size() - 4]) << 24 | r[r.size() - 3] << 16 |
               r[r.size() - 2] << 8 | r[r.size() - 1];
    };
    EXPECT_EQ(counter(1), 300u);
    EXPECT_EQ(counter(2), 300u);
    f.verifyCsa();
    ASSERT_EQ(f.run("00 22 41 A4 06 84 01 82 80 01 05"), "90 00");
    f.answer("00 88 00 00 04 01 02 03 04 00");
    f.answer("00 88 00 00 04 01 02 03 04 00");
    f.answer("00 A4 02 0C 02 00 13");
    EXPECT_EQ(counter(1), 300u);
    // Two uses of key 82 raise record 2 from 300 to 302, while the records on either side keep
    // their start value.
    EXPECT_EQ(counter(2), 302u);
    EXPECT_EQ(counter(3), 300u);
    // Without a start value there are no counters.
    Fixture none;
    none.sig();
    none.answer("00 A4 02 0C 02 00 13");
    const Bytes record = none.answer("00 B2 01 04 00");
    // With a counter, tag 91, a length byte and the four value bytes would end the record, so the
    // tag would stand six bytes from the end.
    EXPECT_NE(record[record.size() - 6], 0x91);
}

TEST(SignatureCardKeys, SmallCommandsAndTheirRefusals) {
    Fixture f(SignatureCardOptions{.protocolData = {0xAB, 0xCD}});
    struct Case {
        const char* apdu;
        const char* answer;
    };
    // The last three cases build on each other: the application, then its file 0E 02, then the
    // first three bytes of that file. In the B0 EE answers 04 00 is 1024 and 08 00 is 2048, the
    // sizes of the fixture's two keys in bits.
    const Case cases[] = {
        {"00 CA DF 20 00", "DF 20 02 AB CD 90 00"},
        {"00 CA DF 21 00", "6A 88"},
        {"B0 EE 00 83 00", "83 01 83 02 02 04 00 90 00"},
        {"B0 EE 00 82 00", "83 01 82 02 02 08 00 90 00"},
        {"B0 EE 00 85 00", "6A 88"},
        {"00 84 00 01 00", "6A 86"},
        {"00 84 00 00", "67 00"},
        // Secure-messaging classes are taken as they stand.
        {"0C A4 04 0C 06 D2 76 00 00 66 01", "90 00"},
        {"08 A4 02 0C 02 0E 02", "90 00"},
        {"0C B0 00 00 03", "81 81 80 90 00"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.run(c.apdu), c.answer) << c.apdu;
    Fixture unknown(SignatureCardOptions{.keyInfoCommand = false});
    EXPECT_EQ(unknown.run("B0 EE 00 83 00"), "6D 00");
}

TEST(SignatureCardKeys, InjectedAnswersComeOnceInOrder) {
    Fixture f;
    // Answers wait by instruction byte: the two for A4 keep their order though one for B0 was
    // injected between them. Once they are used up, SELECT works normally again.
    f.card->injectAnswer(0xA4, 0x6A82);
    f.card->injectAnswer(0xB0, 0x6282, {0x01, 0x02});
    f.card->injectAnswer(0xA4, 0x6B00);
    EXPECT_EQ(f.run("00 A4 04 0C 06 D2 76 00 00 66 01"), "6A 82");
    EXPECT_EQ(f.run("00 B0 00 00 00"), "01 02 62 82");
    EXPECT_EQ(f.run("00 A4 04 0C 06 D2 76 00 00 66 01"), "6B 00");
    EXPECT_EQ(f.run("00 A4 04 0C 06 D2 76 00 00 66 01"), "90 00");
}

// The status 63 Dx takes the place of 63 Cx while a secret isn't in use; the last digit still
// gives the tries left.
TEST(SignatureCardKeys, ASecretNotYetInUseSaysSoUntilItsFirstChange) {
    Fixture f(SignatureCardOptions{.secretsNotInUse = {kSignaturePinRef, kCsaPasswordRef}});
    f.sig();
    EXPECT_EQ(f.run("00 20 00 81"), "63 D3");
    EXPECT_EQ(f.run("00 20 00 03"), "63 D3");
    const Bytes oldBlock = SignatureCard::formatTwoPinBlock("123456");
    // The command carries the old PIN block followed by the new one.
    Bytes change = oldBlock;
    const Bytes newBlock = SignatureCard::formatTwoPinBlock("654321");
    change.insert(change.end(), newBlock.begin(), newBlock.end());
    ASSERT_EQ(toHex(f.transmit(command("00 24 00 81", change, false))), "90 00");
    EXPECT_EQ(f.run("00 20 00 81"), "90 00") << "verified by its change";
    // The change left the PIN verified, which would answer 90 00 and hide the counter. The reset
    // drops that, and the application must then be selected again.
    f.card->reset();
    f.sig();
    EXPECT_EQ(f.run("00 20 00 81"), "63 C3") << "in use now";
    EXPECT_EQ(f.run("00 20 00 03"), "63 D3");
    // A wrong try counts on a secret not yet in use too.
    EXPECT_EQ(f.run("00 20 00 03 06 31 31 31 31 31 31"), "63 C2");
    // The wrong try itself was answered in the 63 Cx form, but the query still says D: a failed
    // VERIFY doesn't bring the secret into use.
    EXPECT_EQ(f.run("00 20 00 03"), "63 D2");
}

}  // namespace
}  // namespace zv::sim
