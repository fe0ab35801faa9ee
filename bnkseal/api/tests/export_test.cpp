// The export frame and the seven exports, called in-process over sessions of scripted readers:
// the copy-out rules, the fixed refusals, the caller's bad input, and the trace lines.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "ExportFixture.h"
#include "zv/sim/hash_chain.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::SessionTest;

using testing::kRsaSha256;
using testing::kSha256;
using testing::Scec;
using testing::size;
using testing::text;

// The tests act as a caller of the exports and judge each call by three things: the return code,
// the error length word and the error bytes. A fresh Scec starts with length 6 and every byte at
// ee, and text() prints the bytes followed by the length, so an ee in an expected string marks a
// byte the export left alone. The terminal handle is kept in ct, where readerOf(ct) can use it,
// while openAndInit hands back the card handle.
class Exports : public testing::ExportTest {};

// The length word works in both directions here. On entry it is the caller's capacity and caps the
// copy; on return it holds the full size of the error, even if fewer bytes were copied.
TEST_F(Exports, HandleRefusalsCopyAtMostWhatTheLengthWordAllows) {
    struct Case {
        std::uint32_t length;
        const char* written;
    };
    // The error is always 00 06, two bytes. Capacity 0 copies nothing, 1 copies just the 00, and
    // both 2 and 6 copy the pair and leave the rest at ee. The length comes back as 2 in all four
    // rows.
    const Case cases[] = {
        {0, "'ee ee ee ee ee ee ' 2"},
        {1, "'00 ee ee ee ee ee ' 2"},
        {2, "'00 06 ee ee ee ee ' 2"},
        {6, "'00 06 ee ee ee ee ' 2"},
    };
    for (const Case& c : cases) {
        Scec e;
        e.length = c.length;
        // No session was opened in this test, so handle 7 matches nothing and the call ends with
        // code 3.
        EXPECT_EQ(bnk_seal_fini_signature_application(7, &e.length, e.bytes), 3);
        EXPECT_EQ(e.text(), c.written) << c.length;
    }
    // A closed reader: 1 / 01.
    const int card = openAndInit();
    Scec closed;
    ASSERT_EQ(bnk_seal_close(ct, &closed.length, closed.bytes), 0);
    Scec e;
    // With capacity 0 the single error byte 01 must not be copied, yet the length still comes back
    // as 1. This shows that the closed-reader refusal follows the same capacity rule as an unknown
    // handle.
    e.length = 0;
    unsigned char signature[256];
    std::uint32_t length = sizeof signature;
    EXPECT_EQ(bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 0, nullptr,
                                         &length, signature, &e.length, e.bytes),
              1);
    EXPECT_EQ(e.text(), "'ee ee ee ee ee ee ' 1");
}

// The counterpart of the capacity rule: an error that comes from the operation itself is copied
// whole, even when the length word was 0 on entry. The caller's buffer must therefore always have
// room for six bytes.
TEST_F(Exports, OtherResultsCopyTheirErrorBytesWhateverTheLengthWordHeld) {
    const int card = openAndInit();
    // The card refuses the security environment of the hash: code 5 and six bytes.
    cardFor(readerOf(ct).readerName());
    // With the simulated card detached, the reader answers from the script below. The order
    // matters: application select and environment restore succeed, then the command that sets the
    // hash algorithm is refused with 6A 80.
    readerOf(ct).card = nullptr;
    readerOf(ct).expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    readerOf(ct).expect(hex("00 22 F3 01"), hex("90 00"));
    readerOf(ct).expect(hex("00 22 41 AA 03 80 01 40"), hex("6A 80"));
    Scec e;
    e.length = 0;
    unsigned char value[32];
    std::uint32_t length = sizeof value;
    const unsigned char counter[8] = {};
    EXPECT_EQ(bnk_seal_hash(card, size(kSha256), text(kSha256), 3, text("abc"), 0, nullptr, counter,
                            &length, value, &e.length, e.bytes),
              5);
    // The six bytes are the four header bytes of the refused command, 00 22 41 AA, followed by the
    // card's status word 6A 80.
    EXPECT_EQ(e.text(), "'00 22 41 aa 6a 80 ' 6");
    // Success: no error bytes.
    Scec ok;
    EXPECT_EQ(bnk_seal_close(ct, &ok.length, ok.bytes), 0);
    // Success sets the length to 0 and leaves the buffer untouched, so a caller must look at the
    // length before reading any error bytes.
    EXPECT_EQ(ok.text(), "'ee ee ee ee ee ee ' 0");
}

TEST_F(Exports, OpenFillsItsFieldsAndCutsTheReaderName) {
    // The name is 20 + 70 + 6 = 96 characters long, so an 80-byte field keeps the first 20 and 60
    // of the L's and loses the ending.
    const std::string longName = "ZORVA VEDA Advanced " + std::string(70, 'L') + " 00 00";
    access.readers = {longName};
    // 80 bytes without a terminating zero: read within them only.
    std::vector<char> name(80, 'x');
    char api[20], version[20], vendor[80];
    // Filling the field with A's beforehand proves that the export pads it: 2.0 takes three bytes
    // and the other 17 must have become zero.
    std::memset(api, 'A', sizeof api);
    Scec e;
    int handle = -1;
    EXPECT_EQ(bnk_seal_open(&handle, name.data(), api, version, vendor, &e.length, e.bytes), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(std::string(name.data(), 80), longName.substr(0, 80)) << "cut, without a zero";
    EXPECT_EQ(std::string(api, 20), std::string("2.0") + std::string(17, '\0'));
    EXPECT_STREQ(version, "ZV0100");
    EXPECT_STREQ(vendor, "ZORVA Systems GmbH");
    EXPECT_EQ(e.length, 0u);

    // The same reader again by its (cut) name: a new session would not find it, the old one is
    // found only by its whole name, so the caller's empty name reuses it.
    char empty[80] = {};
    EXPECT_EQ(bnk_seal_open(&handle, empty, api, version, vendor, &e.length, e.bytes), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(empty[0], '\0') << "a reused session leaves the name as given";
}

TEST_F(Exports, InitZeroFillsItsFieldsAndHandsOutTheCardHandle) {
    char name[80] = {}, api[20], version[20], vendor[80];
    Scec e;
    // Opening straight into ct lets the fixture's helpers find this session, and name now holds
    // the reader's name that cardFor needs further down.
    ASSERT_EQ(bnk_seal_open(&ct, name, api, version, vendor, &e.length, e.bytes), 0);
    int card = -1;
    unsigned char efId[24], efGdo[12], keyFlag = 0xAA;
    // The fill patterns, like the 0xAA in keyFlag and the -1 in card, are values the call must
    // replace, so a field it forgot would show up in the checks.
    std::memset(efId, 0xEE, sizeof efId);
    std::memset(efGdo, 0xEE, sizeof efGdo);
    ASSERT_EQ(
        bnk_seal_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &e.length, e.bytes),
        0);
    EXPECT_EQ(card, 1);
    EXPECT_EQ(keyFlag, 0);
    const auto c = cardFor(name);
    EXPECT_TRUE(std::equal(efId, efId + 24, c->efIdRecord().begin()));
    EXPECT_TRUE(std::equal(efGdo, efGdo + 12, c->efGdo().begin()));

    // The session's reader is closed: 1 / 01, the fields zero-filled, no handle.
    ASSERT_EQ(bnk_seal_close(ct, &e.length, e.bytes), 0);
    // Stale values are put back first, since otherwise the results of the successful call could
    // pass for output of the failing one. On failure the handle must become 0 and all 24 bytes of
    // efId zero.
    card = -1;
    std::memset(efId, 0xEE, sizeof efId);
    EXPECT_EQ(
        bnk_seal_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &e.length, e.bytes),
        1);
    EXPECT_EQ(card, 0);
    EXPECT_EQ(std::count(efId, efId + 24, 0), 24);
}

// Each row spoils one argument of an otherwise usable call on a live session. Comparing the
// command count before and after proves that the checks run ahead of any traffic to the card, and
// the signature counter must still be zero.
TEST_F(Exports, BadInputIsRefusedBeforeAnyCardCommand) {
    const int card = openAndInit();
    const std::size_t before = commandsSent();
    unsigned char signature[256];
    // This array serves two rows: as a hash of 21 bytes where the algorithm's SHA-256 gives 32,
    // and as an intermediate value declared to be 33 bytes. The second row relies on the refusal
    // coming from the length alone, because reading 33 bytes would run past the array.
    const unsigned char hash21[21] = {};
    struct Case {
        const char* what;
        // The lambdas capture the test's locals by reference, so the table must not outlive this
        // function. Every row receives its own Scec, which keeps one row's error bytes out of the
        // next.
        std::function<int(Scec&)> call;
        int code;
        const char* written;
    };
    const Case cases[] = {
        {"a hash of 21 bytes",
         [&](Scec& e) {
             std::uint32_t length = sizeof signature;
             return bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 21, hash21,
                                               &length, signature, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
        {"a null hash with a length",
         [&](Scec& e) {
             std::uint32_t length = sizeof signature;
             return bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 32,
                                               nullptr, &length, signature, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
        {"a negative OID length",
         [&](Scec& e) {
             std::uint32_t length = sizeof signature;
             return bnk_seal_digital_signature(card, -1, text(kRsaSha256), 0, nullptr, &length,
                                               signature, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
        {"no signature length word",
         [&](Scec& e) {
             return bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 0, nullptr,
                                               nullptr, signature, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
        {"a negative data length",
         [&](Scec& e) {
             unsigned char value[32];
             std::uint32_t length = sizeof value;
             return bnk_seal_hash(card, size(kSha256), text(kSha256), -5, text("x"), 0, nullptr,
                                  nullptr, &length, value, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
        {"an intermediate hash of 33 bytes",
         [&](Scec& e) {
             unsigned char value[32], counter[8] = {};
             std::uint32_t length = sizeof value;
             return bnk_seal_hash(card, size(kSha256), text(kSha256), 1, text("x"), 33, hash21,
                                  counter, &length, value, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
        {"no error buffer", [&](Scec& e) { return bnk_seal_close(ct, &e.length, nullptr); }, 3,
         "'ee ee ee ee ee ee ' 6"},
        {"no terminal handle out",
         [&](Scec& e) {
             char name[80] = {}, api[20], version[20], vendor[80];
             return bnk_seal_open(nullptr, name, api, version, vendor, &e.length, e.bytes);
         },
         3, "'00 02 ee ee ee ee ' 2"},
    };
    for (const Case& c : cases) {
        Scec e;
        EXPECT_EQ(c.call(e), c.code) << c.what;
        EXPECT_EQ(e.text(), c.written) << c.what;
    }
    EXPECT_EQ(commandsSent(), before);
    EXPECT_EQ(cardFor(readerOf(ct).readerName())->signatures(), 0u);
}

// A buffer that is too small is refused, and the length word is set to the size needed, so the
// caller can enlarge the buffer and repeat the call.
TEST_F(Exports, ASignatureBufferBelowTheKeyLengthGetsTheKeyLength) {
    const int card = openAndInit();
    const zv::sim::Bytes hash =
        zv::sim::hashOf(zv::sim::HashAlgorithm::Sha256, zv::sim::Bytes{'d'});
    unsigned char signature[300];
    // One byte short of the 256-byte signature, the closest value that must still fail.
    std::uint32_t length = 255;
    Scec e;
    EXPECT_EQ(bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 32, hash.data(),
                                         &length, signature, &e.length, e.bytes),
              3);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(e.text(), "'00 01 ee ee ee ee ' 2");
    // Offering 300 shows that the word is also lowered on success: it returns as 256, the bytes
    // actually written.
    length = sizeof signature;
    EXPECT_EQ(bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 32, hash.data(),
                                         &length, signature, &e.length, e.bytes),
              0);
    ASSERT_EQ(length, 256u);
    const auto c = cardFor(readerOf(ct).readerName());
    // The index depends on the table's order: entry 2 has to be the algorithm that kRsaSha256
    // names. If the table is reordered, the verification below would use the wrong hash or
    // padding.
    const auto& a = zv::sim::kSignatureAlgorithms[2];
    EXPECT_TRUE(zv::sim::verifyRsaSignature(c->publicKeyDer(), a.hash, a.padding, hash,
                                            zv::sim::Bytes(signature, signature + 256)));
}

// The required capacity follows from the OID text, so a short buffer is caught before the card is
// used. An OID that is not recognised gives no size to check and is turned down later with 00 03
// instead of 00 01.
TEST_F(Exports, HashNeedsTheCapacityItsOidNames) {
    const int card = openAndInit();
    const std::string sha512 = "2.16.840.1.101.3.4.2.3";
    unsigned char value[64];
    const unsigned char counter[8] = {};
    std::uint32_t length = 63;
    Scec e;
    const std::size_t before = commandsSent();
    EXPECT_EQ(bnk_seal_hash(card, size(sha512), text(sha512), 4, text("data"), 0, nullptr, counter,
                            &length, value, &e.length, e.bytes),
              3);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(e.text(), "'00 01 ee ee ee ee ' 2");
    EXPECT_EQ(commandsSent(), before);
    // A text that names none: the session refuses it.
    const std::string other = "1.2.3";
    EXPECT_EQ(bnk_seal_hash(card, size(other), text(other), 4, text("data"), 0, nullptr, counter,
                            &length, value, &e.length, e.bytes),
              3);
    EXPECT_EQ(e.text(), "'00 03 ee ee ee ee ' 2");
    // The whole road, from an intermediate value.
    const zv::sim::Bytes head(128, 'h');
    const auto mid = zv::sim::intermediateOf(zv::sim::HashAlgorithm::Sha512, head);
    length = sizeof value;
    EXPECT_EQ(bnk_seal_hash(card, size(sha512), text(sha512), 4, text("data"), 64, mid.value.data(),
                            mid.counter().data(), &length, value, &e.length, e.bytes),
              0);
    zv::sim::Bytes whole = head;
    whole.insert(whole.end(), {'d', 'a', 't', 'a'});
    EXPECT_EQ(zv::sim::Bytes(value, value + length),
              zv::sim::hashOf(zv::sim::HashAlgorithm::Sha512, whole));
    // The trace is read after all three calls, and the two lines are searched for rather than
    // compared in sequence because other lines surround them.
    const auto lines = testing::traceLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "BNKSEAL_API : #### oid = NOT_EXIST"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "BNKSEAL_API : length_hashvalue must be at least = 64"),
              lines.end());
}

// No session is opened: handle 0 is enough for this export.
TEST_F(Exports, GetInfoReportsTheLengthItNeeds) {
    const std::string text = C_BnkSeal::getinfo(nullptr);
    std::vector<char> info(text.size() + 1, 'x');
    // The size of the text without its terminating zero is one byte too small. The refusal reports
    // size + 1 and writes nothing, so info still starts with x, and the second call succeeds using
    // the length just returned.
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    Scec e;
    EXPECT_EQ(bnk_seal_get_info(0, &length, info.data(), &e.length, e.bytes), 3);
    EXPECT_EQ(length, text.size() + 1);
    EXPECT_EQ(e.text(), "'00 01 ee ee ee ee ' 2");
    EXPECT_EQ(info[0], 'x');
    Scec again;
    EXPECT_EQ(bnk_seal_get_info(0, &length, info.data(), &again.length, again.bytes), 0);
    EXPECT_EQ(std::string(info.data()), text);
    EXPECT_EQ(again.text(), "'ee ee ee ee ee ee ' 0");
}

TEST_F(Exports, AfterFiniTheCardHandleFindsNoSession) {
    const int card = openAndInit();
    Scec e;
    EXPECT_EQ(bnk_seal_fini_signature_application(card, &e.length, e.bytes), 0);
    // The successful fini left the length at 0, and a handle refusal copies no more than that word
    // allows. Without this reset the 00 06 expected below would never reach the buffer.
    e = Scec();
    unsigned char signature[256];
    std::uint32_t length = sizeof signature;
    EXPECT_EQ(bnk_seal_digital_signature(card, size(kRsaSha256), text(kRsaSha256), 0, nullptr,
                                         &length, signature, &e.length, e.bytes),
              3);
    EXPECT_EQ(e.text(), "'00 06 ee ee ee ee ' 2");
    // Card handle 0 finds the session again, now uninitialised: the operation runs and the
    // reader refuses its first command (the card's answer to MSE SET counts as a time-out).
    const std::size_t before = commandsSent();
    e = Scec();
    EXPECT_EQ(bnk_seal_digital_signature(0, size(kRsaSha256), text(kRsaSha256), 0, nullptr, &length,
                                         signature, &e.length, e.bytes),
              3);
    EXPECT_EQ(e.text(), "'00 03 ee ee ee ee ' 2");
    EXPECT_EQ(commandsSent(), before) << "the reader refused without the card";
}

TEST_F(Exports, TraceLinesOfTheExportFrame) {
    // The temporary stream empties the log and closes at once, leaving just the lines of the calls
    // below to compare.
    std::ofstream(g_traceLog().path(), std::ios::trunc);
    char name[80] = {}, api[20], version[20], vendor[80];
    Scec e;
    ASSERT_EQ(bnk_seal_open(&ct, name, api, version, vendor, &e.length, e.bytes), 0);
    // Handle 9 has no session. The preceding success left the length word at 0, so no error bytes
    // reach the caller, yet the trace must still show the full error, 2 and 00 06.
    bnk_seal_fini_signature_application(9, &e.length, e.bytes);
    bnk_seal_close(ct, &e.length, e.bytes);
    std::vector<std::string> lines;
    for (const std::string& l : testing::traceLines()) {
        // Keeps blank lines and lines that start with the export frame's prefix; whatever other
        // layers write to the same log is dropped.
        if (l.empty() || l.rfind("BNKSEAL_API", 0) == 0) lines.push_back(l);
    }
    // Each call gives a blank line, an entry line and an exit line with the result, error length
    // and error bytes, and a last blank closes the list: 3 x 3 + 1 = 10 entries. The comparison is
    // exact, down to the missing space after the arrow in the fini exit line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "",
                         "BNKSEAL_API : -> bnk_seal_open",
                         "BNKSEAL_API : <- bnk_seal_open (0, 0, '')",
                         "",
                         "BNKSEAL_API : -> bnk_seal_fini_signature_application",
                         "BNKSEAL_API : <-bnk_seal_fini_signature_application (3, 2, '00 06 ')",
                         "",
                         "BNKSEAL_API : -> bnk_seal_close",
                         "BNKSEAL_API : <- bnk_seal_close (0, 0, '')",
                         "",
                     }));
}

}  // namespace
}  // namespace zv::bnkseal
