// The signature road end to end through a private pcscd, on each reader model that enters PINs
// through the part-10 features: initialisation (full, then short from a second object and from
// a second process), signatures verified with the card's public key, the counter deciding on PIN
// and counter command, refused consent, a card pulled mid-operation, and a trace without secrets.
#include "access/tests/SignatureRoad.h"
#include "child_process.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::modelName;
using testing::SignatureRoad;
using zv::sim::kSignatureAlgorithms;
using zv::sim::SignatureReaderModel;

const zv::sim::SignatureAlgorithm& kSha256 = kSignatureAlgorithms[2];

zv::sim::Bytes hashOf(const std::string& text) {
    return zv::sim::hashOf(kSha256.hash, zv::sim::Bytes(text.begin(), text.end()));
}

// Runs the peer program (a second process of the same user) and returns what it printed.
std::string runPeer(const std::vector<std::string>& args) {
    zv::sim::test::ChildProcess peer(ZV_SIGNATURE_PEER, args);
    peer.closeInput();
    std::string text;
    for (const std::string& piece : peer.linesUntil("")) text += piece;
    return text;
}

class Road : public ::testing::TestWithParam<SignatureReaderModel> {
  protected:
    SignatureRoad road{{.model = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(Part10Readers, Road,
                         ::testing::Values(SignatureReaderModel::VedaAdvanced,
                                           SignatureReaderModel::Class3,
                                           SignatureReaderModel::LumiVexReaderIII),
                         modelName);

TEST_P(Road, InitialisesFullThenShortFromASecondObjectAndASecondProcess) {
    auto first = road.open();
    const C_KtResult full = road.init(*first);
    ASSERT_FALSE(full.haserror()) << toHexTrace(full.error);
    const zv::sim::Bytes ssd = road.card->efSsd();
    const zv::sim::Bytes efId = road.card->efIdRecord();
    ASSERT_EQ(full.data.size(), 49 + ssd.size());
    EXPECT_EQ(full.data.substr(49), C_Bytelist(ssd.begin(), ssd.end()));
    EXPECT_EQ(full.data.substr(4, 24), C_Bytelist(efId.begin(), efId.end()));
    const unsigned starts = road.sim.application ? road.sim.application->starts() : 0;

    auto second = road.open();
    const C_KtResult again = road.init(*second);
    EXPECT_EQ(again.data, full.data) << "the short path, from the record";
    if (road.sim.application) {
        EXPECT_EQ(road.sim.application->starts(), starts);
    }

    const std::string peer =
        runPeer({initRecordName(), road.readerName(), road.class3() ? "1" : "0"});
    const std::string cardData = toHexTrace(full.data).substr(12);  // behind the activation ID
    ASSERT_GT(peer.size(), 12u) << peer;
    EXPECT_EQ(peer.substr(12), cardData);
    if (road.class3()) {
        // The host-made activation of a class-3 reader belongs to its process: another one
        // starts its own.
        EXPECT_NE(peer, toHexTrace(full.data));
    } else {
        EXPECT_EQ(peer, toHexTrace(full.data)) << "the reader still holds the activation";
        EXPECT_EQ(road.sim.application->starts(), starts) << "the short path";
    }
}

TEST_P(Road, SignsHashesOfEveryLengthVerifiedWithTheCardsKey) {
    auto reader = road.open();
    ASSERT_FALSE(road.init(*reader).haserror());
    bool first = true;
    for (const auto& a : kSignatureAlgorithms) {
        const zv::sim::Bytes hash = zv::sim::hashOf(a.hash, zv::sim::Bytes{'d', a.dst});
        road.keysForSignature(first);
        const C_KtResult r = road.sign(*reader, a, hash);
        ASSERT_FALSE(r.haserror()) << int(a.dst) << ": " << toHexTrace(r.error);
        EXPECT_TRUE(road.verifies(r, a, hash)) << int(a.dst);
        // A class-3 reader keeps no counter: every signature needs the PIN.
        first = road.class3();
    }
    EXPECT_EQ(road.card->signatures(), std::size(kSignatureAlgorithms));
}

TEST_P(Road, RefusedConsentSignsNothing) {
    auto reader = road.open();
    ASSERT_FALSE(road.init(*reader).haserror());
    if (road.class3()) {
        road.dialogs.~DialogEnvironment();
        new (&road.dialogs) zvtest::DialogEnvironment({"ASK result cancel"});
    } else {
        road.sim.reader->pressKeys("C");
    }
    EXPECT_EQ(road.sign(*reader, kSha256, hashOf("no")).error, hex("00 01 02 09 00 00"));
    EXPECT_EQ(road.card->signatures(), 0u);
}

TEST_P(Road, ACardPulledDuringThePinEntryEndsTheSignature) {
    auto reader = road.open();
    ASSERT_FALSE(road.init(*reader).haserror());
    road.keysForSignature(false);
    // The reader reports no key while the card goes; then pcscd sees it gone.
    // The handler lives in the reader: it holds no owning pointer to it.
    zv::sim::KeypadReader* sim = road.sim.reader.get();
    sim->onControl(zv::sim::kCodeGetKeyPressed, [sim](const zv::sim::ControlRequest&) {
        if (sim->card()) sim->removeCard();
        return zv::sim::Reply::ok({0x00});
    });
    const C_KtResult r = road.sign(*reader, kSha256, hashOf("pulled"));
    EXPECT_EQ(r.error, hex("00 01 02 08 00 00"));
    EXPECT_EQ(road.card->signatures(), 0u);
    // Gone between operations: the reader's application ends with the card; a class-3
    // reader's activation lives on the host, and the card commands find no card.
    const C_KtResult next = road.sign(*reader, kSha256, hashOf("after"));
    EXPECT_EQ(next.error, road.class3() ? hex("00 01 00 05 00 00") : hex("00 01 02 00 00 01"));
}

TEST_P(Road, TheTraceHoldsNoPinNoPinBlockAndNoActivationId) {
    auto reader = road.open();
    const C_KtResult init = road.init(*reader);
    ASSERT_FALSE(init.haserror());
    road.keysForSignature(true);
    ASSERT_FALSE(road.sign(*reader, kSha256, hashOf("traced")).haserror());
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    ASSERT_NE(trace.find("PSO (DS)- ICC Command"), std::string::npos) << "the trace is on";
    const C_Bytelist id = init.data.substr(0, 4);
    for (const std::string& secret :
         {toHexTrace(id).substr(1, 11), std::string("31 32 33 34 35 36"),
          std::string("26 12 34 56"), std::string("12 34 56 ff")}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    }
}

// The reader-direct and card commands of a signature, in order: 20 31 the counter query, 20 16
// the confirmation key, 20 32 N the counter, START the keypad entry, VERIFY and SIGN at the card.
std::vector<std::string> signatureTraffic(const zv::sim::SimReader& reader, std::size_t from) {
    std::vector<std::string> out;
    const auto all = reader.exchanges();
    for (std::size_t i = from; i < all.size(); ++i) {
        const zv::sim::Exchange& e = all[i];
        if (e.kind == zv::sim::Exchange::Kind::Control) {
            if (e.code == zv::sim::kCodeMktReaderDirect && e.input.size() >= 2) {
                std::string cmd = zv::sim::toHex(std::span(e.input).first(2));
                if (cmd == "20 32") cmd += " " + zv::sim::toHex(std::span(e.input).subspan(2, 1));
                if (cmd == "20 31" || cmd == "20 16" || cmd.rfind("20 32", 0) == 0)
                    out.push_back(cmd);
            } else if (e.code == zv::sim::kCodeVerifyPinStart) {
                out.push_back("START");
            }
        } else if (e.kind == zv::sim::Exchange::Kind::Transmit && e.input.size() >= 4) {
            if (e.input[1] == 0x20) out.push_back("VERIFY");
            if (e.input[1] == 0x2A && e.input[2] == 0x9E) out.push_back("SIGN");
        }
    }
    return out;
}

TEST(SignatureCounter, DecidesOnPinAndCounterCommandSignatureBySignature) {
    struct Row {
        std::uint8_t max;
        std::vector<std::vector<std::string>> signatures;
    };
    const std::vector<std::string> withPin = {"20 31", "20 16", "START", "VERIFY"};
    const Row rows[] = {
        // A limit of 2: the PIN and the counter set to 2, one signature on it, then the PIN again.
        {2,
         {{"20 31", "20 16", "START", "VERIFY", "20 32 02", "SIGN"},
          {"20 31", "20 16", "SIGN"},
          {"20 31", "20 16", "START", "VERIFY", "20 32 02", "SIGN"}}},
        // No limit: the PIN once; the counter kept at one for each further signature.
        {0,
         {{"20 31", "20 16", "START", "VERIFY", "20 32 01", "SIGN"},
          {"20 31", "20 16", "20 32 01", "SIGN"},
          {"20 31", "20 16", "20 32 01", "SIGN"}}},
    };
    for (const Row& row : rows) {
        SignatureRoad road({.maxSignatureCounter = row.max});
        auto reader = road.open();
        ASSERT_FALSE(road.init(*reader).haserror());
        for (std::size_t i = 0; i < row.signatures.size(); ++i) {
            const auto& expected = row.signatures[i];
            const bool pin =
                std::find(expected.begin(), expected.end(), "VERIFY") != expected.end();
            road.keysForSignature(pin);
            const std::size_t from = road.sim.reader->exchanges().size();
            const zv::sim::Bytes hash = hashOf("row " + std::to_string(i));
            const C_KtResult r = road.sign(*reader, kSha256, hash);
            ASSERT_FALSE(r.haserror()) << int(row.max) << "/" << i << ": " << toHexTrace(r.error);
            EXPECT_TRUE(road.verifies(r, kSha256, hash));
            EXPECT_EQ(signatureTraffic(*road.sim.reader, from), expected)
                << int(row.max) << "/" << i;
        }
    }
}

TEST(SignatureRoadKeys, ExtendedLengthCarriesA4096BitSignature) {
    SignatureRoad road({.keyBits = 4096, .ssdSize = zv::sim::SignatureCardOptions::SsdSize::Long});
    auto reader = road.open();
    ASSERT_FALSE(road.init(*reader).haserror());
    ASSERT_NE(reader->chipcardOSVersion(), 0x01);
    road.keysForSignature(true);
    const zv::sim::Bytes hash = hashOf("long");
    const C_KtResult r = road.sign(*reader, kSha256, hash);
    ASSERT_FALSE(r.haserror()) << toHexTrace(r.error);
    EXPECT_EQ(r.data.size(), 513u);
    EXPECT_EQ(r.data[0], 0x00) << "512 modulo 256";
    EXPECT_TRUE(road.verifies(r, kSha256, hash));
}

TEST(SignatureRoadContext, ClosingOneSessionLeavesTheContextOfTheOthers) {
    SignatureRoad road({});
    auto a = road.open();
    ASSERT_FALSE(road.init(*a).haserror());
    // A second session opens and closes again, as its constructor and destructor do.
    ASSERT_EQ(C_PCSCReader::openContext(), hex("00 00 00"));
    {
        auto b = road.open();
        EXPECT_EQ(road.init(*b).data.size(), 49 + road.card->efSsd().size());
    }
    ASSERT_EQ(C_PCSCReader::closeContext(), hex("00 00 00"));
    road.keysForSignature(true);
    EXPECT_TRUE(road.verifies(road.sign(*a, kSha256, hashOf("still")), kSha256, hashOf("still")));
}

TEST(SearchReader, OfTwoKnownReadersTheOneWithTheCardWins) {
    testing::isolateEnvironment();
    zvtest::DialogEnvironment dialogs(zvtest::DialogEnvironment::Peer::Headless);
    zv::platform::SkippingClock clock;
    zv::platform::ScopedClock guard(clock);
    zv::sim::PrivatePcscd pcscd;
    auto first = zv::sim::makeSignatureReader(SignatureReaderModel::VedaAdvanced);
    auto second = zv::sim::makeSignatureReader(SignatureReaderModel::Q7Pro);
    second.reader->insertCard(zv::sim::makeDemoCard());
    pcscd.addReader(first.reader);
    pcscd.addReader(second.reader);
    pcscd.start();
    ASSERT_EQ(C_PCSCReader::openContext(), hex("00 00 00"));
    std::string name;
    EXPECT_EQ(C_PCSCReader::searchReader(name, "ZORVA"), 1);
    EXPECT_EQ(name, pcscd.readerName(1)) << "a card already there wins the first pass";
    // One known reader matching: taken without a wait.
    EXPECT_EQ(C_PCSCReader::searchReader(name, "VEDA"), 1);
    EXPECT_EQ(name, pcscd.readerName(0));
    EXPECT_EQ(C_PCSCReader::searchReader(name, "nothing like it"), 0);
    C_PCSCReader::closeContext();
}

}  // namespace
}  // namespace zv::bnkseal
