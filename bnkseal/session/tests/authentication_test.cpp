// Authentication and decryption of a session on a scripted reader: the 40 % boundary, the
// padding the card is told, the keys of the decipherment and its masked answer, the commands
// of the device and mutual authentications with their length encodings.
#include <algorithm>

#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::resultText;
using testing::SessionTest;
using testing::traceLines;

// SELECT by DF name with P2 0C, so the card answers with the status word alone.
const char* const kSelectDfSig = "00 A4 04 0C 06 D2 76 00 00 66 01";

class Authentication : public SessionTest {
  protected:
    // The option must be set before the session opens: cardFor() makes the card of a reader name
    // once and returns the same one afterwards, whatever cardOptions says by then.
    SessionPtr scripted(bool ownKeyEnciphermentKey = false) {
        cardOptions.ownKeyEnciphermentKey = ownKeyEnciphermentKey;
        return scriptedSession(handle);
    }
    int handle = 0;
};

// The modulus has 256 bytes and 40 % of it is 102.4, so 102 bytes are the most that go to the card
// and 103 are refused with 00 02 before a command is sent.
TEST_F(Authentication, DataUpToFortyPercentOfTheModulusIsAuthenticatedWithItsPadding) {
    const SessionPtr s = scripted();
    ASSERT_EQ(s->modLengthSKCHAUT(), 256);
    auto& r = readerOf(handle);
    EXPECT_EQ(resultText(s->CHECK_LENGTHSKCHAUT(256)), "0 / ''");
    EXPECT_EQ(resultText(s->CHECK_LENGTHSKCHAUT(255)), "3 / '00 01 '");
    C_Bytelist token;
    const std::size_t before = r.sent.size();
    EXPECT_EQ(resultText(s->cs_authentication(C_Bytelist(103, 0x11), token)), "3 / '00 02 '");
    EXPECT_EQ(r.sent.size(), before) << "nothing sent";
    struct Case {
        int padding;  // -1: the fixed 05
        const char* mse;
    };
    // The cases differ in the last byte of the MSE SET, the padding. cs_authentication() takes no
    // padding and has to name 05 itself, so the first two cases expect the same command.
    const Case cases[] = {{-1, "00 22 41 A4 06 84 01 82 80 01 05"},
                          {0x05, "00 22 41 A4 06 84 01 82 80 01 05"},
                          {0x08, "00 22 41 A4 06 84 01 82 80 01 08"}};
    bool first = true;
    for (const Case& c : cases) {
        // Only the first authentication restores environment 1. The session then knows which
        // environment is active and does not send the command again, while the SELECT is repeated
        // each time.
        if (first) r.expect(hex("00 22 F3 01"), hex("90 00"));
        first = false;
        r.expect(hex(kSelectDfSig), hex("90 00"));
        r.expect(hex(c.mse), hex("90 00"));
        // INTERNAL AUTHENTICATE with Lc 66, the 102 data bytes, and a closing Le of 00 that asks
        // for the token.
        C_Bytelist authenticate = hex("00 88 00 00 66");
        authenticate += C_Bytelist(102, 0x11);
        authenticate += std::uint8_t{0x00};
        r.expect(authenticate, hex("AA BB 90 00"));
        const C_Bytelist data(102, 0x11);
        const C_BnkSealResult result = c.padding < 0
                                           ? s->cs_authentication(data, token)
                                           : s->cs_authentication_selPad(c.padding, data, token);
        EXPECT_EQ(resultText(result), "0 / ''") << c.mse;
        EXPECT_EQ(token, hex("AA BB"));
        EXPECT_TRUE(r.scriptDone()) << c.mse;
    }
    // A refusal other than 69 82 ends the authentication with the card's status.
    r.expect(hex(kSelectDfSig), hex("90 00"));
    r.expect(hex("00 22 41 A4 06 84 01 82 80 01 05"), hex("90 00"));
    r.expect(hex("00 88 00 00 01 11 00"), hex("6A 80"));
    // The error bytes are the first four bytes of the refused command followed by the status word,
    // as TransparentCmd() puts them together.
    EXPECT_EQ(resultText(s->cs_authentication(hex("11"), token)), "5 / '00 88 00 00 6a 80 '");
}

TEST_F(Authentication, DecipheringUsesTheCardsKeyAndKeepsThePlaintextOutOfTheTrace) {
    // One run for each kind of card: without an encipherment key of its own the MSE SET names key
    // 82, with one it names key 83.
    for (bool ownKe : {false, true}) {
        const SessionPtr s = scripted(ownKe);
        auto& r = readerOf(handle);
        r.expect(hex(kSelectDfSig), hex("90 00"));
        r.expect(hex("00 22 F3 01"), hex("90 00"));
        r.expect(
            hex(ownKe ? "00 22 41 B8 06 84 01 83 80 01 1A" : "00 22 41 B8 06 84 01 82 80 01 1A"),
            hex("90 00"));
        // Lc C9 is 201: one byte 81 in front of the 200 bytes of the cryptogram. The last 00 is
        // Le.
        C_Bytelist decipher = hex("00 2A 80 86 C9 81");
        decipher += C_Bytelist(200, 0x5A);
        decipher += std::uint8_t{0x00};
        r.expect(decipher, hex("53 45 43 52 45 54 90 00"));
        C_Bytelist plaintext;
        EXPECT_EQ(resultText(s->decrypt(C_Bytelist(200, 0x5A), plaintext)), "0 / ''");
        EXPECT_EQ(plaintext, hex("53 45 43 52 45 54"));
        EXPECT_TRUE(r.scriptDone());
        // The searched bytes have no hex letters, so the search does not depend on whether the
        // trace writes upper or lower case.
        for (const std::string& line : traceLines()) {
            EXPECT_EQ(line.find("53 45 43 52 45 54"), std::string::npos) << line;
        }
        // Both must go before the next run. A card left in the list would be found again under the
        // same reader name and keep the old key option.
        C_BnkSeal::clear();
        cards.clear();
    }
}

TEST_F(Authentication, DeviceAuthenticationSendsItsCommandsWithTheirLengths) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    // The card's certificate names its certification authority in 42.
    const C_Bytelist card = hex("7F 21 0C 42 08 01 02 03 04 05 06 07 08 5F 37 00");
    r.expect(hex("00 A4 00 0C"), hex("90 00"));
    r.expect(hex("00 A4 02 0C 02 2F 03"), hex("90 00"));
    // The answer carries data together with 62 82. TransparentCmd() accepts that status like 90 00
    // and hands the data on, so the end of the file is no error here.
    r.expect(hex("00 B0 00 00 00"), card + hex("62 82"));
    r.expect(hex(kSelectDfSig), hex("90 00"));
    r.expect(hex("00 22 F3 02"), hex("90 00"));
    // The eight bytes after 83 08 are the contents of 42 in the certificate just read, so this
    // command can only follow the reading of the file.
    r.expect(hex("00 22 81 B6 0A 83 08 01 02 03 04 05 06 07 08"), hex("90 00"));
    C_Bytelist certificate;
    EXPECT_EQ(resultText(s->icc_ifd_init(certificate)), "0 / ''");
    EXPECT_EQ(certificate, card);

    // The host's certificate: a signature of 250 bytes and a remainder, 256 bytes and more
    // together.
    C_Bytelist signature = hex("5F 37 81 FA") + C_Bytelist(250, 0x37);
    C_Bytelist remainder = hex("5F 38 03 38 38 38");
    // The length 01 04 is 260: 4 + 250 bytes of signature object and 3 + 3 bytes of remainder.
    C_Bytelist ifd = hex("7F 21 82 01 04") + signature + remainder;
    const C_Bytelist keyReference = hex("A1 A2 A3 A4 B1 B2 B3 B4 B5 B6 B7 B8");
    const C_Bytelist rndIfd = hex("01 01 01 01 01 01 01 01");
    // The card gets the contents of 7F 21 without its tag and length. 260 bytes do not fit a
    // one-byte Lc, so the length goes in the extended form 00 01 04.
    C_Bytelist verify = hex("00 2A 00 AE 00 01 04") + signature + remainder;
    r.expect(verify, hex("90 00"));
    // Lc 11 is 17: 83 0C with the twelve bytes of the key reference, then 84 01 05.
    r.expect(hex("00 22 C1 A4 11 83 0C A1 A2 A3 A4 B1 B2 B3 B4 B5 B6 B7 B8 84 01 05"),
             hex("90 00"));
    // The 16 data bytes are the host's random number and the last eight of the twelve key
    // reference bytes, B1 to B8.
    r.expect(hex("00 88 00 00 10 01 01 01 01 01 01 01 01 B1 B2 B3 B4 B5 B6 B7 B8 00"),
             hex("70 71 72 90 00"));
    // The card's random number is fetched only after the internal authentication. The two answers
    // differ, so exchanged output parameters would show.
    r.expect(hex("00 84 00 00 00"), hex("C1 C2 C3 C4 C5 C6 C7 C8 90 00"));
    C_Bytelist rndIcc, token;
    EXPECT_EQ(resultText(s->icc_aut(ifd, keyReference, rndIfd, rndIcc, token)), "0 / ''");
    EXPECT_EQ(rndIcc, hex("C1 C2 C3 C4 C5 C6 C7 C8"));
    EXPECT_EQ(token, hex("70 71 72"));

    // 255 is the last length that fits the one-byte Lc; 256 takes the extended form 00 01 00. No
    // Le follows, as no answer data is expected.
    for (std::size_t n : {255u, 256u}) {
        const C_Bytelist t(n, 0x7E);
        C_Bytelist external = n < 256 ? hex("00 82 00 00 FF") : hex("00 82 00 00 00 01 00");
        r.expect(external + t, hex("90 00"));
        EXPECT_EQ(resultText(s->ifd_aut(t)), "0 / ''") << n;
    }
    EXPECT_TRUE(r.scriptDone());
}

// The init call selects the application in environment 1 and only then changes to environment 2.
// The order of the script is the order the card needs to see.
TEST_F(Authentication, MutualAuthenticationRunsInTheSecondEnvironment) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.expect(hex(kSelectDfSig), hex("90 00"));
    r.expect(hex("00 22 F3 02"), hex("90 00"));
    r.expect(hex("00 84 00 00 00"), hex("01 02 03 04 05 06 07 08 90 00"));
    C_Bytelist rnd;
    EXPECT_EQ(resultText(s->mutual_aut_init(rnd)), "0 / ''");
    EXPECT_EQ(rnd, hex("01 02 03 04 05 06 07 08"));
    // No MSE comes before this command: mutual_aut() relies on the environment that
    // mutual_aut_init() left active. Unlike ifd_aut() it sends an Le, because the card answers
    // with data.
    r.expect(hex("00 82 00 12 03 0A 0B 0C 00"), hex("0D 0E 0F 90 00"));
    C_Bytelist answer;
    EXPECT_EQ(resultText(s->mutual_aut(hex("0A 0B 0C"), answer)), "0 / ''");
    EXPECT_EQ(answer, hex("0D 0E 0F"));
    // A challenge afterwards goes back to the first environment.
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.expect(hex("00 84 00 00 00"), hex("11 12 13 14 15 16 17 18 90 00"));
    C_Bytelist challenge;
    EXPECT_EQ(resultText(s->get_challenge(challenge)), "0 / ''");
    EXPECT_TRUE(r.scriptDone());
}

}  // namespace
}  // namespace zv::bnkseal
