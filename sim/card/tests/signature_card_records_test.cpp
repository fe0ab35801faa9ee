// The card's retry-counter files and notepad: SEEK finds the CSA password's description, EF 0016
// gives the tries left as they stand, and the notepad's records open only to a verified CSA
// password.
#include <gtest/gtest.h>

#include <string>

#include "zv/sim/signature_card.h"

namespace zv::sim {
namespace {

// A card already powered on; csaRecordFirst moves the CSA password's entry from record 3 to record
// 1.
std::shared_ptr<SignatureCard> makeCard(bool csaRecordFirst = false) {
    auto card = std::make_shared<SignatureCard>(SignatureCardOptions{
        .csaRecordFirst = csaRecordFirst, .signatureKey = RsaKey::shared(1024)});
    card->powerOn();
    return card;
}

std::string run(SimCard& card, const std::string& apdu) {
    return toHex(card.transmit(fromHex(apdu)));
}

TEST(SignatureCardRecords, RetryCountersFollowTheEntries) {
    for (const bool first : {false, true}) {
        auto card = makeCard(first);
        // The number SEEK reports is also the record to read in EF 0016, so one value serves both
        // files.
        const std::string n = first ? "01" : "03";
        EXPECT_EQ(run(*card, "00 A4 00 0C"), "90 00");
        EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 15"), "90 00");
        EXPECT_EQ(run(*card, "00 A2 01 07 04 04 02 0E 03 00"), "04 02 0E 03 " + n + " 90 00");
        EXPECT_EQ(run(*card, "00 A2 01 07 04 04 02 0E 81 00"), "6A 83") << "only the CSA password";
        EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 16"), "90 00");
        // The first 90 belongs to the record, not to the status word: 90 03 means three tries
        // left, and after the wrong password below the same record reads 90 02.
        EXPECT_EQ(run(*card, "00 B2 " + n + " 04 00"), "90 03 90 00");
        EXPECT_EQ(run(*card, "00 20 00 03 03 31 31 31"), "63 C2");
        EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 16"), "90 00");
        EXPECT_EQ(run(*card, "00 B2 " + n + " 04 00"), "90 02 90 00");
    }
    auto card = makeCard();
    // Inside the application the same identifier 0016 names another file, whose record 1 counts
    // the tries of the signature PIN.
    EXPECT_EQ(run(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "90 00");
    EXPECT_EQ(run(*card, "00 A4 02 0C 02 00 16"), "90 00");
    EXPECT_EQ(run(*card, "00 20 00 81 08 26 11 11 11 FF FF FF FF"), "63 C2");
    EXPECT_EQ(run(*card, "00 B2 01 04 00"), "90 02 90 00");
}

TEST(SignatureCardRecords, TheNotepadOpensToTheCsaPassword) {
    auto card = makeCard();
    EXPECT_EQ(run(*card, "00 A4 04 0C 09 D2 76 00 00 25 4E 50 01 00"), "90 00");
    // P2 D4 addresses the notepad by short identifier: 26 * 8 + 4, with 4 for a record given by
    // number, so no SELECT of the file is needed.
    EXPECT_EQ(run(*card, "00 B2 05 D4 00"), "69 82");
    EXPECT_EQ(run(*card, "00 DC 05 D4 02 AB CD"), "69 82");
    EXPECT_EQ(run(*card, "00 20 00 03 06 32 34 36 38 31 30"), "90 00");
    EXPECT_EQ(run(*card, "00 DC 05 D4 02 AB CD"), "90 00");
    EXPECT_EQ(run(*card, "00 B2 05 D4 00"), "AB CD 90 00");
    // FE is the last record; never written, it reads as a single 00.
    EXPECT_EQ(run(*card, "00 B2 FE D4 00"), "00 90 00") << "254 records";
    EXPECT_EQ(run(*card, "00 B2 FF D4 00"), "6A 86");
}

}  // namespace
}  // namespace zv::sim
