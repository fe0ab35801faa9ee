// bnkseal.JBnkSeal on a real JVM: the Java program loads libbnksealapi.so and talks through a
// private pcscd to the simulated keypad reader and signature card; the signature is verified in
// Java with the card's public key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jvm_runner.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

namespace {

std::string hexOf(const zv::sim::Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// A DER sequence longer than the natives' first buffer of 3072 bytes.
zv::sim::Bytes bigCertificate() {
    zv::sim::Bytes c = {0x30, 0x82, 0x0F, 0xA0};
    for (int i = 0; i < 4000; ++i) c.push_back(static_cast<std::uint8_t>(i * 7));
    return c;
}

class JBnkSealJava : public ::testing::Test {
  protected:
    JBnkSealJava()
        : dialogs((zv::bnkseal::testing::isolateEnvironment(),
                   zvtest::DialogEnvironment::Peer::Headless)) {
        sim = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::VedaAdvanced);
        zv::sim::SignatureCardOptions o;
        o.signatureKey = zv::sim::RsaKey::shared(2048);
        o.keyUsageCounter = 0x80000001u;  // above the largest int
        o.firstCertificate = bigCertificate();
        card = std::make_shared<zv::sim::SignatureCard>(o);
        sim.reader->insertCard(card);
        pcscd.addReader(sim.reader);
        pcscd.start();
    }

    zv::testing::JvmRun run(const std::vector<std::string>& args) {
        zv::testing::JvmOptions options;
        options.java = ZV_JAVA;
        options.classPath = ZV_BNKSEAL_CLASSPATH;
        options.libraryPath = ZV_BNKSEAL_LIBRARY_PATH;
        options.preload = ZV_JVM_PRELOAD;
        return zv::testing::runJava(options, "bnksealtest.JBnkSealCheck", args);
    }

    zvtest::DialogEnvironment dialogs;
    zv::sim::PrivatePcscd pcscd;
    zv::sim::SignatureReader sim;
    std::shared_ptr<zv::sim::SignatureCard> card;
};

TEST_F(JBnkSealJava, OpensSignsVerifiesHashesAndCloses) {
    sim.reader->pressKeys("E123456E");
    const zv::testing::JvmRun r = run({"road", hexOf(card->publicKeyDer())});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> expected = {
        "open 0 ct=1 api=2.0 vendor=ZORVA_Systems_GmbH error=",
        "init 0 card=1 efid=24 efgdo=12 keyflag=0",
        "sign 0 length=256 verified=true",
        "hash 0 match=true",
        "counter 0 value=2147483650",
        // Longer than the first buffer: the second call's whole certificate.
        "certificate 0 type=0 length=4004 bytes=" + hexOf(bigCertificate()),
        "fini 0",
        "close 0 error=",
    };
    EXPECT_EQ(r.lines(), expected) << r.err;
    EXPECT_EQ(card->signatures(), 1u);
}

TEST_F(JBnkSealJava, RefusesShortAndNullInputsBeforeAnyCall) {
    const zv::testing::JvmRun r = run({"refusals"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> expected = {
        "getInfo 0 error= info=lines",
        // The challenge arrives whole, though the card made none.
        "getChallenge 3 error=0006 challenge=8",
        // Shorter than the function reads: refused by us, before the handle is looked at.
        "changeDisplayMessage7 3 error=0002",
        "changeDisplayMessage8 3 error=0006",
        "hashCounter7 3 error=0002 hash=0",
        "mutualAut71 3 error=0002 token=72",
        "iccAutReference11 3 error=0002 rnd=8",
        "iccAutRandom7 3 error=0002",
        "digitalSignatureNull 3 error=0002 signature=0",
        "readPublicKeyKAEmpty 3 error=0002 responses=0",
        "writeSecureMessagingNullInner 3 error=0002",
        // An unfilled variable output arrives empty.
        "readCertificate 3 error=0006 certificate=0",
        "openNull 3 error=0002",
    };
    EXPECT_EQ(r.lines(), expected) << r.err;
}

TEST_F(JBnkSealJava, CallsTheSettersInOrderAndStopsAtAThrowingOne) {
    const zv::testing::JvmRun r = run({"order"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> expected = {
        "init 3 setCard,setEfId,setEfGdo,setKeyFlag,setErrorCode",
        "getInfo 0 setErrorCode,setInfo",
        "throwing refused by setEfId setCard,setEfId",
    };
    EXPECT_EQ(r.lines(), expected) << r.err;
}

TEST_F(JBnkSealJava, AWaitEndsWhenASecondJavaThreadCancelsIt) {
    const zv::testing::JvmRun r = run({"cancel", pcscd.readerName(0)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(r.lines().size(), 3u) << r.out << r.err;
    // Only the low 32 bits of the state go in: "no card" while the card is in answers at once.
    EXPECT_EQ(r.lines()[0], "first 0 state=0");
    EXPECT_EQ(r.lines()[1], "cancel 0 error=");
    // The cancelled wait's refusal, its state word left as it was passed.
    EXPECT_EQ(r.lines()[2], "wait 3 error=0303 state=0") << r.err;
}

}  // namespace
