/*
 * Plays the host's part against simulated readers through their control call and compares the
 * answers as hex text. The first test is one long story: a card is inserted, an activation is
 * started, counted down, reset and ended, so its steps can't be reordered. The second reads a file
 * and then uses up queued keys, and the third holds the feature list and status answer of each
 * listed model against that model's flags.
 */
#include "zv/sim/reader_signature_app.h"

#include <gtest/gtest.h>

#include "zv/sim/filesystem_card.h"
#include "zv/sim/reader_models.h"

namespace zv::sim {
namespace {

ControlRequest direct(const std::string& command) {
    return ControlRequest{kCodeMktReaderDirect, fromHex(command), 258};
}

std::string ask(SimReader& reader, const std::string& command) {
    // A refusal such as 64 A1 comes back as data under Status::Ok; only a failed control call
    // turns into "error", which matches no expected hex string.
    const Reply r = reader.control(direct(command));
    return r.status == Status::Ok ? toHex(r.data) : "error";
}

TEST(ReaderSignatureApplication, ActivationCounterAndEnd) {
    auto r = makeSignatureReader(SignatureReaderModel::VedaAdvanced);
    ASSERT_TRUE(r.application);
    EXPECT_EQ(ask(*r.reader, "20 30 00 00 00"), "64 A1") << "no card";
    auto card = makeDemoCard();
    r.reader->insertCard(card);
    r.reader->power(PowerAction::Up);
    EXPECT_EQ(ask(*r.reader, "20 33 00 00 00"), "69 85") << "nothing active yet";
    const Reply start = r.reader->control(direct("20 30 00 00 00"));
    // Must stop the test on failure, because first(4) and last(2) below need the four id bytes and
    // the status word.
    ASSERT_EQ(start.data.size(), 6u);
    EXPECT_EQ(toHex(std::span(start.data).last(2)), "90 00");
    const std::string id = toHex(std::span(start.data).first(4));
    EXPECT_EQ(ask(*r.reader, "20 31 00 00 04 " + id), "00 90 00");
    EXPECT_EQ(ask(*r.reader, "20 31 00 00 04 00 00 00 00"), "69 85");
    EXPECT_EQ(ask(*r.reader, "20 31 00 00 04"), "69 85");
    // P1 carries the new count, so the next status query begins with 03 instead of 00.
    EXPECT_EQ(ask(*r.reader, "20 32 03 00 00"), "90 00");
    EXPECT_EQ(ask(*r.reader, "20 31 00 00 04 " + id), "03 90 00");

    // Signatures count down; other commands and refused signatures do not.
    r.application->observeCardCommand(fromHex("00 2A 9E 9A 00 00 00"), fromHex("AA BB 90 00"));
    r.application->observeCardCommand(fromHex("00 2A 9E 9A 00"), fromHex("69 82"));
    r.application->observeCardCommand(fromHex("00 2A 90 A0 02 90 00"), fromHex("90 00"));
    // Of the three exchanges only the first counts: 3 - 1 = 2.
    EXPECT_EQ(r.application->counter(), 2);
    // A card powered anew has forgotten its PIN.
    r.reader->power(PowerAction::Reset);
    // The id is still accepted after the reset, but the count has gone from 2 to 0.
    EXPECT_EQ(ask(*r.reader, "20 31 00 00 04 " + id), "00 90 00");

    // Another card in the slot is no longer the activation's.
    r.reader->insertCard(makeDemoCard());
    EXPECT_EQ(ask(*r.reader, "20 31 00 00 04 " + id), "69 85");
    EXPECT_EQ(ask(*r.reader, "20 33 00 00 00"), "90 00");
    EXPECT_EQ(ask(*r.reader, "20 33 00 00 00"), "69 85");
    // The attempt without a card at the top isn't counted as a start.
    EXPECT_EQ(r.application->starts(), 1u);
}

TEST(ReaderSignatureApplication, FirmwareFileAndKeysBeside) {
    auto r = makeSignatureReader(SignatureReaderModel::VedaAdvanced);
    EXPECT_EQ(ask(*r.reader, "00 B0 00 00 00"), "69 86") << "not selected";
    EXPECT_EQ(ask(*r.reader, "00 A4 00 00 02 00 20"), "90 00");
    const std::string text = ask(*r.reader, "00 B0 00 00 00");
    EXPECT_EQ(text.substr(text.size() - 5), "90 00");
    // Hex text of n bytes takes 3n - 1 characters, so this asks for at least eight bytes, status
    // word included.
    EXPECT_GE(text.size(), 8u * 3 - 1);
    r.reader->pressKeys("E7EC");
    // The three commands share one key queue: the first takes E, the second 7 and E, the third C.
    EXPECT_EQ(ask(*r.reader, "20 16 50 00 00"), "90 00") << "the confirmation key";
    EXPECT_EQ(ask(*r.reader, "20 16 50 00 00"), "37 90 00") << "one digit";
    EXPECT_EQ(ask(*r.reader, "20 16 50 00 00"), "64 01") << "cancel";
}

TEST(SignatureReaderModels, NamesDriversAndApplications) {
    for (const SignatureReaderModelInfo& m : kSignatureReaderModels) {
        auto r = makeSignatureReader(m.model);
        EXPECT_EQ(r.reader->info().name, m.name);
        EXPECT_EQ(r.application != nullptr, m.signatureApplication) << m.name;
        // The feature list: part-10 PIN features where the model has them, always reader-direct.
        const Reply list = r.reader->control({pcscLiteCode(kIoctlGetFeatureRequest), {}, 258});
        ASSERT_EQ(list.status, Status::Ok) << m.name;
        bool pin = false;
        bool mkt = false;
        // Each feature entry is six bytes long: tag, length and a four-byte control code.
        for (size_t i = 0; i + 6 <= list.data.size(); i += 6) {
            pin |= list.data[i] == kFeatureVerifyPinStart;
            mkt |= list.data[i] == kFeatureMktReaderDirect;
        }
        EXPECT_EQ(pin, m.part10Pin) << m.name;
        EXPECT_TRUE(mkt) << m.name;
        const uint32_t code = m.serialDriver ? kIoctlZorvaSpecific : kCodeMktReaderDirect;
        const Reply status = r.reader->control({code, fromHex("20 13 00 81 00"), 258});
        // The second byte counts the units that follow: 02 for 40 50, 01 for 50 alone.
        EXPECT_EQ(toHex(status.data), m.display ? "81 02 40 50 90 00" : "81 01 50 90 00") << m.name;
    }
}

}  // namespace
}  // namespace zv::sim
