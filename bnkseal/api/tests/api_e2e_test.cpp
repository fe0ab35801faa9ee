// libbnksealapi.so from a C program in a process of its own (sigapi_client.c, which dlopens it),
// through a private pcscd, the simulated keypad reader and the signature card, for each reader
// class that enters PINs through the part-10 features; class-3 readers take the consent from the
// scripted dialog helper. Signatures are checked with the card's public key, hashes against
// OpenSSL's; a second reader and a second process meet the first one's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/sim/hash_chain.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal {
namespace {

using zv::sim::Bytes;
using zv::sim::HashAlgorithm;
using zv::sim::SignatureReaderModel;

std::string hexOf(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes bytesOf(const std::string& hex) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// The C program, one command a line.
class Client {
  public:
    Client() : m_child(ZV_SIGAPI_CLIENT, {ZV_BNKSEALAPI_SO}) {
        m_loaded = m_child.line();
        m_pid = m_child.pid();
    }
    ~Client() { quit(); }
    const std::string& loaded() const { return m_loaded; }
    pid_t pid() const { return m_pid; }

    // The answer's fields: "rc", "scec", ...
    std::map<std::string, std::string> call(const std::string& command) {
        m_child.send(command);
        std::istringstream answer(m_child.line());
        std::map<std::string, std::string> fields;
        std::string token;
        answer >> fields["command"];
        while (answer >> token) {
            const auto eq = token.find('=');
            if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
        }
        return fields;
    }
    std::string quit() {
        if (m_done) return m_last;
        m_done = true;
        m_child.send("quit");
        m_last = m_child.line();
        m_child.closeInput();
        // The library may stay mapped until the process ends (a thread-local destructor keeps
        // it): its last trace lines are there once the process is gone.
        m_child.wait();
        return m_last;
    }

  private:
    zv::sim::test::ChildProcess m_child;
    std::string m_loaded;
    std::string m_last;
    pid_t m_pid = -1;
    bool m_done = false;
};

struct SignatureOid {
    const char* text;
    std::uint8_t dst;
};
constexpr SignatureOid kSignatureOids[] = {
    {"1.2.840.113549.1.1.5", 0x12},          {"1.2.840.113549.1.1.11", 0x42},
    {"1.2.840.113549.1.1.12", 0x52},         {"1.2.840.113549.1.1.13", 0x62},
    {"1.2.840.113549.1.1.10-SHA-256", 0x45}, {"1.2.840.113549.1.1.10-SHA-384", 0x55},
    {"1.2.840.113549.1.1.10-SHA-512", 0x65}, {"1.3.36.3.4.3.2.2", 0x21},
};

struct HashOid {
    const char* text;
    HashAlgorithm h;
};
constexpr HashOid kHashOids[] = {
    {"1.3.14.3.2.26", HashAlgorithm::Sha1},
    {"2.16.840.1.101.3.4.2.1", HashAlgorithm::Sha256},
    {"2.16.840.1.101.3.4.2.2", HashAlgorithm::Sha384},
    {"2.16.840.1.101.3.4.2.3", HashAlgorithm::Sha512},
    {"1.3.36.3.2.1", HashAlgorithm::Ripemd160},
};

class Road {
  public:
    explicit Road(SignatureReaderModel model, bool ownKeKey = false,
                  std::function<void(zv::sim::SignatureCardOptions&)> options = {})
        : m_options(std::move(options)),
          m_class3(model == SignatureReaderModel::Class3 ||
                   model == SignatureReaderModel::LumiVexReaderIII),
          dialogs(
              (testing::isolateEnvironment(), m_class3 ? zvtest::DialogEnvironment::Peer::Scripted
                                                       : zvtest::DialogEnvironment::Peer::Headless),
              std::vector<std::string>(m_class3 ? 256 : 0, "ASK result ok")) {
        sim = zv::sim::makeSignatureReader(model);
        card = makeCard(ownKeKey);
        sim.reader->insertCard(card);
    }

    std::shared_ptr<zv::sim::SignatureCard> makeCard(bool ownKeKey) {
        zv::sim::SignatureCardOptions o;
        o.signatureKey = zv::sim::RsaKey::shared(2048);
        o.ownKeyEnciphermentKey = ownKeKey;
        if (m_options) m_options(o);
        return std::make_shared<zv::sim::SignatureCard>(o);
    }

    // The keys the user presses for a signature: the confirmation key (a class-3 reader asks
    // in the dialog) and, where needed, the PIN.
    void keysForSignature(zv::sim::KeypadReader& r, bool pin) const {
        std::string keys = m_class3 ? "" : "E";
        if (pin || m_class3) keys += "123456E";
        r.pressKeys(keys);
    }

    bool verifies(const zv::sim::SignatureCard& c, std::uint8_t dst, const Bytes& hash,
                  const std::string& signature) const {
        const zv::sim::SignatureAlgorithm& a = *zv::sim::signatureAlgorithm(dst);
        return zv::sim::verifyRsaSignature(c.publicKeyDer(), a.hash, a.padding, hash,
                                           bytesOf(signature));
    }

    std::function<void(zv::sim::SignatureCardOptions&)> m_options;
    bool m_class3;
    zvtest::DialogEnvironment dialogs;
    zv::sim::PrivatePcscd pcscd;
    zv::sim::SignatureReader sim;
    std::shared_ptr<zv::sim::SignatureCard> card;
};

std::vector<std::string> traceOf(pid_t pid) {
    std::ifstream in(testing::isolatedProfile() + "/trace.log");
    std::vector<std::string> lines;
    const std::string mark = " [" + std::to_string(pid) + ", ";
    for (std::string line; std::getline(in, line);) {
        if (line.find(mark) == std::string::npos) continue;
        lines.push_back(line.substr(line.find("] : ") + 4));
    }
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FromC : public ::testing::TestWithParam<SignatureReaderModel> {};

// The model's reader name without its blanks and its maker.
std::string modelName(const ::testing::TestParamInfo<SignatureReaderModel>& info) {
    std::string name = zv::sim::signatureReaderModel(info.param).name;
    name.erase(0, name.find(' ') + 1);
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    return name;
}

INSTANTIATE_TEST_SUITE_P(KeypadReaders, FromC,
                         ::testing::Values(SignatureReaderModel::VedaAdvanced,
                                           SignatureReaderModel::Class3,
                                           SignatureReaderModel::LumiVexReaderIII,
                                           SignatureReaderModel::VedaProfessional,
                                           SignatureReaderModel::Q7Pro),
                         modelName);

TEST_P(FromC, OpensSignsHashesAndCloses) {
    // One of the classes reads a card with a key-encipherment key of its own.
    const bool ownKeKey = GetParam() == SignatureReaderModel::Class3;
    Road road(GetParam(), ownKeKey);
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();
    const std::string readerName = road.pcscd.readerName(0);

    Client c;
    ASSERT_EQ(c.loaded(), "loaded");
    auto r = c.call("open -");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["ct"], "1");
    EXPECT_EQ(r["api"], "2.0");
    EXPECT_EQ(r["vendor"], "ZORVA_Systems_GmbH");
    std::string shownName = readerName;
    std::replace(shownName.begin(), shownName.end(), ' ', '_');
    EXPECT_EQ(r["name"], shownName);
    r = c.call("info 1 4096");
    EXPECT_EQ(r["rc"], "0");
    EXPECT_EQ(r["lines"], "8");

    r = c.call("init 1");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["card"], "1");
    EXPECT_EQ(r["efid"], hexOf(road.card->efIdRecord()));
    EXPECT_EQ(r["efgdo"], hexOf(road.card->efGdo()));
    EXPECT_EQ(r["keyflag"], ownKeKey ? "1" : "0");

    bool first = true;
    for (const SignatureOid& oid : kSignatureOids) {
        const auto& a = *zv::sim::signatureAlgorithm(oid.dst);
        const Bytes hash = zv::sim::hashOf(a.hash, Bytes{'c', oid.dst});
        road.keysForSignature(*road.sim.reader, first);
        first = false;
        r = c.call(std::string("sign 1 ") + oid.text + " " + hexOf(hash) + " 256");
        ASSERT_EQ(r["rc"], "0") << oid.text << ": " << r["scec"];
        EXPECT_EQ(r["length"], "256");
        EXPECT_TRUE(road.verifies(*road.card, oid.dst, hash, r["signature"])) << oid.text;
    }

    const Bytes rest(500, 0x3C);
    for (const HashOid& oid : kHashOids) {
        Bytes head(2 * zv::sim::hashBlockSize(oid.h));
        for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i * 3);
        Bytes whole = head;
        whole.insert(whole.end(), rest.begin(), rest.end());
        r = c.call(std::string("hash 1 ") + oid.text + " " + hexOf(whole) + " - - 64");
        ASSERT_EQ(r["rc"], "0") << oid.text << ": " << r["scec"];
        EXPECT_EQ(r["value"], hexOf(zv::sim::hashOf(oid.h, whole))) << oid.text;
        const auto mid = zv::sim::intermediateOf(oid.h, head);
        r = c.call(std::string("hash 1 ") + oid.text + " 500*3c " + hexOf(mid.value) + " " +
                   hexOf(mid.counter()) + " 64");
        ASSERT_EQ(r["rc"], "0") << oid.text << ": " << r["scec"];
        EXPECT_EQ(r["value"], hexOf(zv::sim::hashOf(oid.h, whole))) << oid.text << " resumed";
    }

    // The card signs the hash it computed last.
    r = c.call("hash 1 2.16.840.1.101.3.4.2.1 1000*61 - - 32");
    ASSERT_EQ(r["rc"], "0");
    road.keysForSignature(*road.sim.reader, false);
    const auto value = r["value"];
    r = c.call("sign 1 1.2.840.113549.1.1.11 - 256");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_TRUE(road.verifies(*road.card, 0x42, bytesOf(value), r["signature"]));
    EXPECT_EQ(road.card->signatures(), std::size(kSignatureOids) + 1);

    // Bad input from C: no card command goes out.
    const unsigned signatures = road.card->signatures();
    r = c.call("sign 1 1.2.840.113549.1.1.11 21*00 256");
    EXPECT_EQ(r["rc"] + " " + r["scec"], "3 0002");
    r = c.call("sign 1 1.2.840.113549.1.1.11 32*00 255");
    EXPECT_EQ(r["rc"] + " " + r["scec"] + " " + r["length"], "3 0001 256");
    EXPECT_EQ(road.card->signatures(), signatures);

    r = c.call("fini 1");
    EXPECT_EQ(r["rc"], "0");
    r = c.call("sign 1 1.2.840.113549.1.1.11 32*00 256");
    EXPECT_EQ(r["rc"] + " " + r["scec"], "3 0006");
    r = c.call("close 1");
    EXPECT_EQ(r["rc"], "0");
    EXPECT_EQ(c.quit(), "unloaded");

    const auto trace = traceOf(c.pid());
    EXPECT_TRUE(has(trace, "BNKSEALAPI : Global mutex was created successfully"));
    EXPECT_TRUE(has(trace, "BNKSEALAPI : DLL_PROCESS_DETACH"));
    EXPECT_TRUE(has(trace, "BNKSEAL_API : <- bnk_seal_digital_signature (0, 0, '')"));
    for (const std::string& line : trace) {
        // No PIN, as a format-2 block or as digits.
        EXPECT_EQ(line.find("26 12 34 56"), std::string::npos) << line;
        EXPECT_EQ(line.find("31 32 33 34 35 36"), std::string::npos) << line;
    }
}

TEST(FromCProcesses, ASecondReaderAndASecondProcess) {
    Road road(SignatureReaderModel::VedaAdvanced);
    // Listed first, and empty at first: the first open finds the reader that has a card.
    zv::sim::SignatureReader other =
        zv::sim::makeSignatureReader(SignatureReaderModel::VedaAdvanced, "ZORVA VEDA Advanced B");
    road.pcscd.addReader(other.reader);
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();

    Client first;
    ASSERT_EQ(first.loaded(), "loaded");
    auto r = first.call("open -");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["ct"], "1");
    ASSERT_EQ(first.call("init 1")["card"], "1");

    // A card in the other reader, and its open: handle 2.
    const auto secondCard = road.makeCard(false);
    other.reader->insertCard(secondCard);
    ASSERT_TRUE(road.pcscd.waitForCard(0, true));
    std::string otherName = road.pcscd.readerName(0);
    std::replace(otherName.begin(), otherName.end(), ' ', '_');
    r = first.call("open " + otherName);
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["ct"], "2");
    EXPECT_EQ(r["name"], otherName);

    // A second process finds both readers held by the first.
    {
        Client second;
        ASSERT_EQ(second.loaded(), "loaded");
        r = second.call("open -");
        EXPECT_EQ(r["rc"] + " " + r["scec"], "1 02");
        r = second.call("info 1 4096");
        EXPECT_EQ(r["lines"], "5") << "no session is kept for the held reader";
        EXPECT_EQ(second.quit(), "unloaded");
        EXPECT_TRUE(
            has(traceOf(second.pid()), "BNKSEALAPI : Global mutex was opened successfully"));
    }

    // The first process signs on.
    road.keysForSignature(*road.sim.reader, true);
    const Bytes hash = zv::sim::hashOf(HashAlgorithm::Sha256, Bytes{'s'});
    r = first.call("sign 1 1.2.840.113549.1.1.11 " + hexOf(hash) + " 256");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_TRUE(road.verifies(*road.card, 0x42, hash, r["signature"]));
    EXPECT_EQ(first.call("close 2")["rc"], "0");
    EXPECT_EQ(first.call("close 1")["rc"], "0");
}

}  // namespace
}  // namespace zv::bnkseal

namespace zv::bnkseal {
namespace {

TEST(FromCSerialReader, TheReadersOwnSignatureApplicationOutOfReachIsAClearError) {
    // Behind the serial driver the reader's signature application cannot be reached.
    Road road(SignatureReaderModel::VedaAdvancedRs232);
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();
    Client c;
    ASSERT_EQ(c.loaded(), "loaded");
    auto r = c.call("open -");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    r = c.call("init 1");
    // 00 01 00 30: the reader refused a command of its own (20 30).
    EXPECT_EQ(r["rc"] + " " + r["scec"], "4 000100300000");
    EXPECT_EQ(r["card"], "0");
    EXPECT_EQ(c.call("close 1")["rc"], "0");
    EXPECT_EQ(road.card->signatures(), 0u);
}

}  // namespace
}  // namespace zv::bnkseal

namespace zv::bnkseal {
namespace {

// The families beside the signing road, from C on the VEDA Advanced: PINs and passwords typed on
// the reader, the retry counters, the notepad behind the CSA password, the display message, a
// certificate loaded and read back whole, and waits for the card's removal and insertion.
TEST(FromCFamilies, SecretsNotepadDisplayCertificatesAndReaderEvents) {
    Road road(SignatureReaderModel::VedaAdvanced);
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();
    std::string readerName = road.pcscd.readerName(0);
    std::replace(readerName.begin(), readerName.end(), ' ', '_');
    zv::sim::KeypadReader& keys = *road.sim.reader;

    Client c;
    ASSERT_EQ(c.loaded(), "loaded");
    ASSERT_EQ(c.call("open -")["rc"], "0");
    ASSERT_EQ(c.call("init 1")["rc"], "0");

    auto r = c.call("fbz 1");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["pin"], "3");
    EXPECT_EQ(r["csa"], "3");
    keys.pressKeys("111111E");
    EXPECT_NE(c.call("secret 1 verifycsa")["rc"], "0");
    EXPECT_EQ(c.call("fbz 1")["csa"], "2");
    keys.pressKeys("123456E654321E654321E");
    EXPECT_EQ(c.call("secret 1 changepin")["rc"], "0");
    EXPECT_EQ(road.card->pinValue(zv::sim::sigcard::kSignaturePinRef),
              zv::sim::SignatureCard::formatTwoPinBlock("654321"));

    // The notepad asks for the CSA password once, then takes the record.
    keys.pressKeys("246810E");
    EXPECT_EQ(c.call("npwrite 1 9 4e4f5449")["rc"], "0");
    r = c.call("npread 1 9 256");
    EXPECT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["record"], "4e4f5449");
    EXPECT_EQ(c.call("npread 1 257 256")["scec"], "0004") << "no wrapped record number";

    keys.pressKeys("654321E");
    r = c.call("dmread 1");
    EXPECT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["message"], "5a4f5256412d444d");
    keys.pressKeys("E");
    EXPECT_EQ(c.call("dmchange 1 414243")["rc"], "0");
    EXPECT_EQ(road.card->efData({zv::sim::sigcard::kDfSig, zv::sim::sigcard::kEfDm}),
              Bytes({'A', 'B', 'C', ' ', ' ', ' ', ' ', ' '}));

    EXPECT_EQ(c.call("certload 1 F1 00d600000430820100 00d6000402abcd")["rc"], "0");
    r = c.call("certread 1 1 4096");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["length"], "260");
    EXPECT_EQ(r["certificate"].substr(0, 12), "30820100abcd");
    EXPECT_EQ(c.call("certload 1 F1 00e4000000")["scec"], "0007") << "only UPDATE BINARY";

    // The client blocks in the wait while the card is taken out, then put back.
    std::thread pull([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        road.card = std::static_pointer_cast<zv::sim::SignatureCard>(road.sim.reader->removeCard());
    });
    r = c.call("wait " + readerName + " 10000 0");
    pull.join();
    EXPECT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["state"], "1");
    std::thread put([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        road.sim.reader->insertCard(road.card);
    });
    r = c.call("wait VEDA 10000 1");
    put.join();
    EXPECT_EQ(r["state"], "0");
    r = c.call("wait VEDA 300 0");
    EXPECT_EQ(r["scec"], "0302") << "the time-out";
    EXPECT_EQ(c.call("cancel Nothing")["scec"], "0004");
    EXPECT_EQ(keys.keysLeft(), 0u);
}

}  // namespace
}  // namespace zv::bnkseal

namespace zv::bnkseal {
namespace {

// The remaining families from C on the VEDA Advanced, each checked with what the card gives out:
// a client-server authentication (the CSA password asked for on the keypad at the card's 69 82,
// then the command once more) verified with the key read by bnk_seal_read_public_key, a
// decryption of a cryptogram made with that key, challenges, the device and the mutual
// authentication, usage counters rising with each use, key information, the account state, the
// protocol data, secure-messaging lists, and the card's reset followed by a new init.
TEST(FromCKeys, AuthenticationDecryptionDeviceAuthenticationCountersAndSecureMessaging) {
    // A 1024-bit SK.CH.AUT deciphers too (no key-encipherment key of its own): its cryptograms
    // fit the decryption's 254 bytes.
    Road road(SignatureReaderModel::VedaAdvanced, false, [](zv::sim::SignatureCardOptions& o) {
        o.authenticationKey = zv::sim::RsaKey::shared(1024);
        o.keyUsageCounter = 0;
        o.protocolData = {0xAB, 0xCD};
    });
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();
    zv::sim::KeypadReader& keys = *road.sim.reader;
    zv::sim::SignatureCard& card = *road.card;

    Client c;
    ASSERT_EQ(c.loaded(), "loaded");
    ASSERT_EQ(c.call("open -")["rc"], "0");
    auto r = c.call("init 1");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["keyflag"], "0");

    // The key as the application reads it: modulus and exponent, the rest of the file cut.
    r = c.call("pubkey 1 2 4096");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    const Bytes file = bytesOf(r["data"]);
    ASSERT_EQ(file.size(), 3u + 128 + 5);
    const Bytes key = zv::sim::rsaPublicKeyDer(Bytes(file.begin() + 3, file.begin() + 131),
                                               Bytes(file.end() - 3, file.end()))
                          .value();
    EXPECT_EQ(key, card.authenticationKey().publicKeyDer());
    EXPECT_EQ(c.call("pubkey 1 4 4096")["data"], r["data"]) << "SK.CH.AUT deciphers";
    r = c.call("pubkey 1 6 4096");
    EXPECT_EQ(r["data"], hexOf(card.keyFile(0xB000))) << "type 6 whole";
    EXPECT_EQ(c.call("pubkey 1 3 4096")["scec"], "0004");

    // The card wants the CSA password: typed on the keypad, then the command once more.
    const Bytes data(51, 0x5D);
    keys.pressKeys("246810E");
    r = c.call("auth 1 " + hexOf(data) + " 128");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(zv::sim::recoverRsaSigned(key, bytesOf(r["token"])), data);
    EXPECT_EQ(keys.keysLeft(), 0u);
    EXPECT_EQ(c.call("auth 1 52*5d 128")["scec"], "0002") << "over 40 % of 128 bytes";
    r = c.call("auth 1 51*5d 127");
    EXPECT_EQ(r["rc"] + " " + r["scec"] + " " + r["length"], "3 0001 128");

    // The chosen padding reaches the card: a SHA-256 value in a DigestInfo.
    const Bytes hash = zv::sim::hashOf(HashAlgorithm::Sha256, data);
    r = c.call("authpad 1 46 " + hexOf(hash) + " 128");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(card.authenticationPadding(), 0x46);
    EXPECT_TRUE(zv::sim::verifyRsaSignature(
        key, HashAlgorithm::Sha256, zv::sim::RsaPadding::Pkcs1V15, hash, bytesOf(r["token"])));
    EXPECT_EQ(c.call("authpad 1 16 " + hexOf(hash) + " 128")["scec"], "0003") << "not offered";

    const Bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    r = c.call("decrypt 1 " + hexOf(zv::sim::encryptRsa(key, secret).value()) + " 128");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["plain"], hexOf(secret));
    EXPECT_NE(c.call("decrypt 1 255*01 256")["rc"], "0");
    EXPECT_EQ(card.decipherments(), 1u);

    r = c.call("challenge 1");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["rnd"], hexOf(card.lastChallenge()));

    // Each key's counter counts its uses; a signature counts on SK.CH.DS.
    EXPECT_EQ(c.call("counter 1 2")["counter"], "3");
    EXPECT_EQ(c.call("counter 1 4")["counter"], "3");
    EXPECT_EQ(c.call("counter 1 0")["counter"], "0");
    road.keysForSignature(keys, true);
    const Bytes signed256 = zv::sim::hashOf(HashAlgorithm::Sha256, Bytes{'k'});
    ASSERT_EQ(c.call("sign 1 1.2.840.113549.1.1.11 " + hexOf(signed256) + " 256")["rc"], "0");
    EXPECT_EQ(c.call("counter 1 0")["counter"], "1");
    EXPECT_EQ(c.call("counter 1 1")["scec"], "0004");

    EXPECT_EQ(c.call("keyinfo 1 00 83 16")["data"], "83018302020400");
    r = c.call("account 1");
    EXPECT_EQ(r["rc"] + " " + r["state"], "0 0");
    EXPECT_EQ(c.call("protdata 1 64")["data"], "df2002abcd");

    // Device authentication: the card's certificate, the IFD's (over 256 bytes: extended Lc),
    // the card's token on the IFD's random number, the IFD's token.
    r = c.call("iccinit 1 4096");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["certificate"], hexOf(card.keyFile(0x2F03)));
    const std::string ifdCertificate =
        "7f2182011c"
        "5f37820100" +
        std::string(512, 'a') + "5f380a" + std::string(20, 'b') + "4208" +
        hexOf(zv::sim::SignatureCard::certificateAuthorityReference());
    const std::string keyReference = "445a4f5256303100aabbccdd";
    r = c.call("iccaut 1 " + ifdCertificate + " " + keyReference + " 0102030405060708 128");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(zv::sim::recoverRsaSigned(key, bytesOf(r["token"])),
              bytesOf("0102030405060708" + keyReference.substr(8)));
    EXPECT_EQ(r["rndicc"], hexOf(card.lastChallenge()));
    EXPECT_EQ(c.call("ifdaut 1 300*42")["rc"], "0");

    r = c.call("mutinit 1");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    const std::string rnd0 = r["rnd"];
    r = c.call("mutaut 1 16*77");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["answer"].substr(16), rnd0);

    // Secure-messaging lists go to the card as they stand; only selects, reads and writes.
    r = c.call("smread 1 ka 0ca4020c020e02 0cb0000000 0cb0000003");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["responses"], hexOf(card.keyFile(0x0E02)) + ",818180");
    r = c.call("smread 1 any 0ca4040c06d27600006601 0ca4020c020013 0ca4020c02b000 0cb0000002");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["responses"], "-,-," + hexOf(card.keyFile(0xB000)).substr(0, 4));
    EXPECT_EQ(c.call("smwrite 1 any 0ca4020c02b000 0cd6000002abcd")["rc"], "0");
    EXPECT_EQ(card.efData({zv::sim::sigcard::kDfSig, 0xB000})->at(0), 0xAB);
    EXPECT_EQ(c.call("smwrite 1 ka 0ca4020c02b000 0cdc010402abcd")["scec"], "0007");
    EXPECT_EQ(c.call("smread 1 ka 00a4020c020e02 0cb0000000")["scec"], "0007");

    // The card refusing: its status word reaches the caller with the command's header; a
    // warning 62 82 keeps the data. A second 69 82 after the password ends the call: one retry.
    card.injectAnswer(0xCA, 0x6A82);
    r = c.call("protdata 1 64");
    EXPECT_EQ(r["rc"] + " " + r["scec"], "5 00cadf206a82");
    card.injectAnswer(0xCA, 0x6282, {0xDF, 0x20, 0x01, 0x07});
    EXPECT_EQ(c.call("protdata 1 64")["data"], "df200107");
    card.injectAnswer(0x84, 0x6D00);
    EXPECT_EQ(c.call("challenge 1")["scec"], "008400006d00");
    card.injectAnswer(0x88, 0x6982);
    card.injectAnswer(0x88, 0x6982);
    keys.pressKeys("246810E");
    r = c.call("auth 1 " + hexOf(data) + " 128");
    EXPECT_EQ(r["rc"] + " " + r["scec"], "5 008800006982");
    EXPECT_EQ(keys.keysLeft(), 0u);

    // A reset card is prepared again; its CSA password is asked for again, and a cancel on the
    // keypad ends the authentication with the password entry's result.
    EXPECT_EQ(c.call("reset 1")["rc"], "0");
    ASSERT_EQ(c.call("init 1")["rc"], "0");
    keys.pressKeys("C");
    r = c.call("auth 1 " + hexOf(data) + " 128");
    EXPECT_NE(r["rc"], "0");
    EXPECT_EQ(card.authentications(), 2u);
    EXPECT_EQ(c.call("close 1")["rc"], "0");
    EXPECT_EQ(c.quit(), "unloaded");
    for (const std::string& line : traceOf(c.pid())) {
        // No plaintext of the decryption, no CSA password.
        EXPECT_EQ(line.find("73 65 73 73 69 6F 6E"), std::string::npos) << line;
        EXPECT_EQ(line.find("32 34 36 38 31 30"), std::string::npos) << line;
    }
}

// A secret not yet in use: the PIN change state tells it apart from one in use.
TEST(FromCKeys, PinChangeStateOfASecretNotYetInUse) {
    Road road(SignatureReaderModel::VedaAdvanced, false, [](zv::sim::SignatureCardOptions& o) {
        o.secretsNotInUse = {zv::sim::sigcard::kSignaturePinRef};
    });
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();
    Client c;
    ASSERT_EQ(c.loaded(), "loaded");
    ASSERT_EQ(c.call("open -")["rc"], "0");
    ASSERT_EQ(c.call("init 1")["rc"], "0");
    auto r = c.call("pinstate 1 81");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["state"], "0");
    r = c.call("pinstate 1 03");
    ASSERT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["state"], "255");
    road.sim.reader->pressKeys("123456E654321E654321E");
    ASSERT_EQ(c.call("secret 1 changepin")["rc"], "0");
    // The change leaves the PIN verified; after a reset it reads as in use.
    ASSERT_EQ(c.call("reset 1")["rc"], "0");
    ASSERT_EQ(c.call("init 1")["rc"], "0");
    EXPECT_EQ(c.call("pinstate 1 81")["state"], "255");
    EXPECT_EQ(c.call("close 1")["rc"], "0");
}

}  // namespace
}  // namespace zv::bnkseal

namespace zv::bnkseal {
namespace {

// Two waits of a C program on threads of their own, both ended by one cancel from its main
// thread (a wait that had not begun to wait when it came is ended by the caller's next cancel).
TEST(FromCReaderEvents, OneCancelFromAnotherThreadEndsTwoWaits) {
    Road road(SignatureReaderModel::VedaAdvanced);
    road.pcscd.addReader(road.sim.reader);
    road.pcscd.start();
    Client c;
    ASSERT_EQ(c.loaded(), "loaded");
    // Before anything opened the process's context, a cancel finds the reader all the same.
    EXPECT_EQ(c.call("cancel VEDA")["rc"], "0");
    EXPECT_EQ(c.call("waitbg VEDA 0 0")["started"], "1");
    EXPECT_EQ(c.call("waitbg VEDA 0 0")["started"], "1");
    auto r = c.call("cancelall VEDA");
    EXPECT_EQ(r["rc"], "0") << r["scec"];
    EXPECT_EQ(r["waits"], "3/0303,3/0303");
    EXPECT_EQ(c.quit(), "unloaded");
}

}  // namespace
}  // namespace zv::bnkseal
