// The session's data areas: the display message, the notepad with the CSA password asked for when
// the card wants it, certificates and references loaded and read back whole, and the refusals
// that leave the card untouched; the reader-event operations' own refusals.
#include "reader/tests/FakeReader.h"
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::resultText;
using testing::SessionTest;
using testing::traceLines;

// SELECT by DF name, nine bytes long. The notepad calls send it before their record command, so it
// opens each notepad script below.
const C_Bytelist kSelectNotepad = {0x00, 0xA4, 0x04, 0x0C, 0x09, 0xD2, 0x76,
                                   0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00};

// Tests choose between two kinds of session: ready() works on the card model, which carries
// commands out and keeps what is written, while scripted() answers only what the test has laid
// down.
class DataOperations : public SessionTest {
  protected:
    // The initialisation result is checked here but does not stop the test; its text is in the
    // message so that a failing start can be told from a failing operation.
    SessionPtr ready() {
        const int handle = openReader();
        EXPECT_EQ(initReader(handle), 1) << resultText(last);
        return C_BnkSeal::getBnkSealByCtHandle(handle);
    }
    SessionPtr scripted() {
        // This replaces the preparation of SessionTest, which would put a card model into the
        // reader. It must be set before openReader(), because makeReader() calls it when the
        // session's reader is made.
        access.prepare = [](C_FakeReader& r) {
            r.applicationActive = true;
            r.setTransparentMode("TRUE");
            // The session was never initialised: it holds no activation ID, nor does the reader.
            r.mutableInitData().activationID.clear();
        };
        return C_BnkSeal::getBnkSealByCtHandle(openReader());
    }
    // The cast holds because FakeReaderAccess makes no other kind of reader.
    C_FakeReader& fake(const SessionPtr& s) { return static_cast<C_FakeReader&>(s->reader()); }
    // Only lines written since this fixture was built are searched, as the trace file can already
    // hold lines of earlier tests.
    bool traced(const std::string& text) const {
        const std::vector<std::string> lines = traceLines();
        for (std::size_t i = m_traceStart; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }

  private:
    std::size_t m_traceStart = traceLines().size();
};

// A DER object of the given total length: 30 82 and the length, then filler.
C_Bytelist certificateOf(std::size_t total) {
    // The length leaves out the four header bytes: a total of 1204 gives 1200, written as 04 B0.
    // The total must be at least 4, or the subtraction wraps round.
    C_Bytelist c = {0x30, 0x82, static_cast<std::uint8_t>((total - 4) >> 8),
                    static_cast<std::uint8_t>((total - 4) & 0xFF)};
    for (std::size_t i = c.size(); i < total; ++i) c += static_cast<std::uint8_t>(i * 7);
    return c;
}

// UPDATE BINARY commands that write the object from offset 0, at most 255 bytes each.
std::vector<C_Bytelist> updateBinaryParts(const C_Bytelist& object) {
    std::vector<C_Bytelist> parts;
    // An object of 1204 bytes gives five parts at offsets 0, 255, 510, 765 and 1020, the last with
    // 184 bytes. P1 and P2 carry the offset, so 510 becomes 01 FE.
    for (std::size_t at = 0; at < object.size(); at += 255) {
        const C_Bytelist piece = object.substr(at, 255);
        C_Bytelist c = {0x00, 0xD6, static_cast<std::uint8_t>(at >> 8),
                        static_cast<std::uint8_t>(at & 0xFF),
                        static_cast<std::uint8_t>(piece.size())};
        parts.push_back(c + piece);
    }
    return parts;
}

// The three messages cover filling, cutting and an embedded zero. In the last one the text ends at
// the first 00, so the 44 behind it is dropped and blanks take its place.
TEST_F(DataOperations, TheDisplayMessageGoesAsEightBytesAndComesBack) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    r.keyPadValues = {0x01, 0x01};
    r.typedPins = {"123456", "123456"};
    C_Bytelist message;
    ASSERT_EQ(resultText(s->read_display_message(message)), "0 / ''");
    EXPECT_EQ(message, hex("5A 4F 52 56 41 2D 44 4D"));
    // Shorter messages are filled with blanks, longer ones cut: the card gets 8 bytes.
    for (const auto& [given, stored] :
         {std::pair{hex("48 41 4C 4C 4F"), hex("48 41 4C 4C 4F 20 20 20")},
          std::pair{hex("31 32 33 34 35 36 37 38 39"), hex("31 32 33 34 35 36 37 38")},
          std::pair{hex("41 42 43 00 44 00 00 00"), hex("41 42 43 20 20 20 20 20")}}) {
        r.keyPadValues = {0x01, 0x01};
        r.typedPins = {"123456", "123456"};
        ASSERT_EQ(resultText(s->change_display_message(given)), "0 / ''");
        r.typedPins = {"123456"};
        ASSERT_EQ(resultText(s->read_display_message(message)), "0 / ''");
        EXPECT_EQ(message, stored);
    }
    // The trace has the message after cutting and before filling: the nine characters appear as
    // eight, and HALLO appears without its blanks.
    EXPECT_TRUE(traced(" -> change_display_message (12345678)"));
    EXPECT_TRUE(traced(" -> change_display_message (HALLO)"));
    EXPECT_TRUE(traced(" -> change_display_message (ABC)"));
}

TEST_F(DataOperations, NotepadRecordsOutsideOneTo254AreRefusedUnsent) {
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    // Cut to one byte, 257 and 513 would both become record 1 and 256 would become 0. The check
    // must therefore look at the whole number before it is put into P1.
    for (const int record : {0, 255, 256, 257, -1, 513}) {
        C_Bytelist contents = hex("AA");
        EXPECT_EQ(resultText(s->read_notepad(record, contents)), "3 / '00 04 '") << record;
        EXPECT_EQ(contents, hex("AA"));
        EXPECT_EQ(resultText(s->write_notepad(record, hex("01"))), "3 / '00 04 '") << record;
    }
    EXPECT_TRUE(r.sent.empty());
    // A record of 256 bytes does not fit the one-byte Lc of UPDATE RECORD.
    EXPECT_EQ(resultText(s->write_notepad(1, C_Bytelist(256, 0x41))), "3 / '00 02 '");
    EXPECT_TRUE(traced(" <- write_notepad - ** record.length(256) > 255"));
    EXPECT_TRUE(r.sent.empty());
    // The limits themselves go out.
    r.expect(kSelectNotepad, hex("90 00"));
    // P1 is the record number, FE for 254, and Le 00 asks for the whole record.
    r.expect(hex("00 B2 FE D4 00"), hex("01 02 90 00"));
    C_Bytelist contents;
    EXPECT_EQ(resultText(s->read_notepad(254, contents)), "0 / ''");
    EXPECT_EQ(contents, hex("01 02"));
    const C_Bytelist longest(255, 0x41);
    r.expect(kSelectNotepad, hex("90 00"));
    // FF is the Lc of the longest record, 255 bytes.
    r.expect(hex("00 DC 01 D4 FF") + longest, hex("90 00"));
    EXPECT_EQ(resultText(s->write_notepad(1, longest)), "0 / ''");
    EXPECT_TRUE(r.scriptDone());
}

// 69 82 makes read_notepad() verify the CSA password and repeat the READ RECORD once. A second 69
// 82 is final and is returned as the error, so the user is not asked again.
TEST_F(DataOperations, ANotepadBehindTheCsaPasswordIsReadAfterItsVerification) {
    struct Case {
        const char* name;
        std::optional<C_ReaderException> entry;  // the keypad entry's outcome
        C_Bytelist second;                       // the second answer; empty: none expected
        const char* result;
    };
    // An empty entry lets the keypad verification succeed. For the cancelled entry the result is
    // null, which means that only a code other than 0 is required.
    const Case cases[] = {
        {"verified", std::nullopt, hex("4E 4F 54 45 90 00"), "0 / ''"},
        {"still refused", std::nullopt, hex("69 82"), "5 / '00 b2 02 d4 69 82 '"},
        {"cancelled",
         C_ReaderException(0, makeErrorCode(2, 9, 0, 0), bytes({0x90, 0x00})),
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        const SessionPtr s = scripted();
        C_FakeReader& r = fake(s);
        r.expect(kSelectNotepad, hex("90 00"));
        r.expect(hex("00 B2 02 D4 00"), hex("69 82"));
        // The nested verification starts from the first environment.
        r.expect(hex("00 22 F3 01"), hex("90 00"));
        r.pinOutcome(c.entry);
        // After a cancelled entry no second READ RECORD is scripted, because the read has to end
        // with the failed verification.
        if (!c.second.empty()) r.expect(hex("00 B2 02 D4 00"), c.second);
        C_Bytelist contents;
        const C_BnkSealResult result = s->read_notepad(2, contents);
        if (c.result) {
            EXPECT_EQ(resultText(result), c.result) << c.name;
        } else {
            EXPECT_NE(result.code, 0) << c.name;
        }
        if (std::string(c.name) == "verified") EXPECT_EQ(contents, hex("4E 4F 54 45"));
        EXPECT_EQ(r.pinCalls.size(), 1u) << c.name << ": the password asked for once";
        EXPECT_TRUE(r.scriptDone()) << c.name;
        // The session is ended so that the next case opens a fresh one, whose environment is again
        // unknown and has to be restored by the nested verification.
        C_BnkSeal::clear();
    }
    EXPECT_TRUE(traced(" <- read_notepad - ** ZSres.getRC() != KZKA_R_SIGAPI_OK"));
    EXPECT_TRUE(traced(" <- read_notepad - ** C_BnkSealException"));
    // The session lock is taken again by the nested verification and free afterwards.
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    r.expect(kSelectNotepad, hex("90 00"));
    // 6A 83 is not a question of access rights: no password entry follows and the status is
    // returned at once.
    r.expect(hex("00 B2 01 D4 00"), hex("6A 83"));
    C_Bytelist contents;
    EXPECT_EQ(resultText(s->read_notepad(1, contents)), "5 / '00 b2 01 d4 6a 83 '");
    EXPECT_TRUE(traced(" <- read_notepad - ** '6a 83 ' != KZKA_SCEC_SECSTAT_NOT_SATISFIED"));
    bool freed = false;
    // Tried from another thread, since this one could take a lock it still held a second time. The
    // join comes before the result is read.
    std::thread([&] {
        LockHold hold = LockHold::session(s->sessionMutex());
        freed = hold.held();
    }).join();
    EXPECT_TRUE(freed);
}

// The first UPDATE RECORD is refused with 69 82 and so changes nothing. The write may be repeated
// only after a successful verification, which the cancelled entry prevents.
TEST_F(DataOperations, ANotepadWriteThatTheUserCancelsLeavesTheRecord) {
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    r.expect(kSelectNotepad, hex("90 00"));
    r.expect(hex("00 DC 03 D4 02 01 02"), hex("69 82"));
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.pinOutcome(C_ReaderException(0, makeErrorCode(2, 9, 0, 0), bytes({0x90, 0x00})));
    const C_BnkSealResult result = s->write_notepad(3, hex("01 02"));
    EXPECT_NE(result.code, 0);
    EXPECT_TRUE(r.scriptDone()) << "no second UPDATE RECORD";
    EXPECT_TRUE(traced(" <- write_notepad - ** verify_CSA_password() returned with"));
}

TEST_F(DataOperations, CertificatesLoadTransparentlyAndReadBackWhole) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    const C_Bytelist certificate = certificateOf(1204);
    const std::size_t before = r.sent.size();
    const std::size_t keys = r.keyPadTexts.size();
    // Type F3 loads without asking the user, type 3 is the same certificate for the read below.
    // The keypad count is taken before the call to prove that no prompt appeared.
    ASSERT_EQ(resultText(s->load_certificate(0xF3, updateBinaryParts(certificate))), "0 / ''");
    EXPECT_EQ(r.keyPadTexts.size(), keys) << "nothing asked of the user";
    ASSERT_GE(r.sent.size(), before + 2);
    EXPECT_EQ(r.keyPadTexts.size(), keys);
    C_Bytelist read;
    const std::size_t readFrom = r.sent.size();
    ASSERT_EQ(resultText(s->read_certificate(3, read)), "0 / ''");
    EXPECT_EQ(read, certificate);
    std::vector<C_Bytelist> reads;
    for (std::size_t i = readFrom; i < r.sent.size(); ++i) {
        // Reading also sends commands other than READ BINARY, so only those with instruction B0
        // are compared.
        if (r.sent[i][1] == 0xB0) reads.push_back(r.sent[i]);
    }
    // The first chunk holds the header 30 82 04 B0, from which the length 4 + 1200 = 1204 follows.
    // Four reads of 256 bytes reach offset 1024, and the last asks for the missing 180 bytes, B4,
    // instead of a whole chunk.
    EXPECT_EQ(reads, (std::vector<C_Bytelist>{hex("00 B0 00 00 00"), hex("00 B0 01 00 00"),
                                              hex("00 B0 02 00 00"), hex("00 B0 03 00 00"),
                                              hex("00 B0 04 00 B4")}));
    // The same through the reader layer, with the user's consent on the keypad.
    r.keyPadValues = {0x01};
    // The shorter object needs two UPDATE BINARY parts, of 255 and 45 bytes, yet one key press is
    // enough for the whole load.
    const C_Bytelist other = certificateOf(300);
    ASSERT_EQ(resultText(s->load_certificate(0x00, updateBinaryParts(other))), "0 / ''");
    ASSERT_EQ(resultText(s->read_certificate(0, read)), "0 / ''");
    EXPECT_EQ(read, other);
}

// The type is checked first, then the file or the commands. The same type can be valid for one
// call and refused by another: F0 loads a certificate but does not read one, and F4 loads a
// reference but does not read one.
TEST_F(DataOperations, CertificateInputsRefusedBeforeAnythingIsSent) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    struct Case {
        const char* name;
        std::function<C_BnkSealResult()> call;
        const char* result;
    };
    C_Bytelist out = hex("EE");
    const Case cases[] = {
        {"load type 06", [&] { return s->load_certificate(6, {}); }, "3 / '00 04 '"},
        {"load type F6", [&] { return s->load_certificate(0xF6, {}); }, "3 / '00 04 '"},
        {"read type F0", [&] { return s->read_certificate(0xF0, out); }, "3 / '00 04 '"},
        {"reference type 01",
         [&] { return s->load_certificate_reference(1, hex("00 D6 00 00 01 00")); },
         "3 / '00 04 '"},
        {"read reference F4", [&] { return s->read_certificate_reference(0xF4, out); },
         "3 / '00 04 '"},
        {"reference file not named",
         [&] { return s->load_certificate_reference(0, hex("00 D6 00 00 01 00")); },
         "3 / '01 01 '"},
        {"transparent part not UPDATE BINARY",
         [&] {
             // The first part is a proper UPDATE BINARY and only the second is not. All parts must
             // be checked before the first one is sent, or the card would be left with half an
             // object.
             return s->load_certificate(0xF0, {hex("00 D6 00 00 01 30"), hex("00 E4 00 00")});
         },
         "3 / '00 07 '"},
        {"transparent part with a short EF id",
         [&] { return s->load_certificate(0xF1, {hex("00 D6 81 00 01 30")}); }, "3 / '00 07 '"},
        {"transparent reference not UPDATE BINARY",
         [&] { return s->load_certificate_reference(0xF4, hex("00 0E 00 00 00")); },
         "3 / '00 07 '"},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, so the count covers this call alone and not the
        // initialisation.
        const std::size_t before = r.sent.size();
        EXPECT_EQ(resultText(c.call()), c.result) << c.name;
        EXPECT_EQ(r.sent.size(), before) << c.name << ": nothing sent";
    }
    EXPECT_EQ(out, hex("EE"));
    // No file named: the reads give nothing and succeed.
    EXPECT_EQ(resultText(s->read_certificate_reference(0, out)), "0 / ''");
    // Success does not mean that something was read: the output keeps its old contents, so a
    // caller cannot tell this case by the result code.
    EXPECT_EQ(out, hex("EE"));
    EXPECT_TRUE(traced(" <- read_certificate_reference - ** fileID.empty()"));
}

TEST_F(DataOperations, ReferencesLoadWithTheirOneCommandAndReadBackWhole) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    // Longer than the first chunk: the read completes it.
    C_Bytelist reference = {0x30, 0x82, 0x01, 0x1C};
    // The header gives 4 + 01 1C, that is 4 + 284 = 288 bytes, and 288 is the 120 the object is
    // filled up to. Both must change together, or the read would stop at the wrong place.
    reference.resize(0x120, 0x5A);
    C_Bytelist first = {0x00, 0xD6, 0x00, 0x00, 0xFF};
    first += reference.substr(0, 255);
    // The second command goes on at offset 00 FF, 255, and carries the remaining 33 bytes.
    C_Bytelist rest = {0x00, 0xD6, 0x00, 0xFF, static_cast<std::uint8_t>(reference.size() - 255)};
    rest += reference.substr(255);
    // The two halves take different ways, F4 without the user and 04 with a key press, but end in
    // the same file, which the read by type 4 shows.
    ASSERT_EQ(resultText(s->load_certificate_reference(0xF4, first)), "0 / ''");
    EXPECT_EQ(r.sent.back(), first) << "the reference's command went out";
    r.keyPadValues = {0x01};
    ASSERT_EQ(resultText(s->load_certificate_reference(0x04, rest)), "0 / ''");
    C_Bytelist read;
    ASSERT_EQ(resultText(s->read_certificate_reference(4, read)), "0 / ''");
    EXPECT_EQ(read, reference);
}

TEST_F(DataOperations, AMalformedLengthAndAShortPartAreErrors) {
    const SessionPtr s = ready();
    // The load passes the contents on without looking at them, so the bad object gets onto the
    // card. The read then fails, since tlvObjectLength() knows only lengths below 80 and the forms
    // 81 and 82, not 83.
    ASSERT_EQ(resultText(s->load_certificate(0xF2, {hex("00 D6 00 00 04 30 83 01 00")})), "0 / ''");
    C_Bytelist read = hex("EE");
    EXPECT_EQ(resultText(s->read_certificate(2, read)), "3 / '01 04 '");
    // The output is written only after a complete read, so a failure leaves the caller's bytes as
    // they were.
    EXPECT_EQ(read, hex("EE"));
    EXPECT_TRUE(traced(" <- read_certificate - ** C_BnkSealException ('01 04 ', 3)"));
    // Parts whose lengths run past the input.
    for (const C_Bytelist& input : {hex("11 22 33 44 C1 00 01 00 05 00 D6"),
                                    hex("11 22 33 44 C1 00 02 00 01 00"), hex("11 22")}) {
        try {
            // This method reports by exception and not by a result, so reaching the next line is
            // itself the failure.
            s->load_cert_data_transparent(input);
            ADD_FAILURE() << toHexTrace(input);
        } catch (const C_BnkSealException& e) {
            EXPECT_EQ(resultText(e), "5 / '06 '");
        }
    }
}

// These operations are static and need no session. The reader is found by a part of its name: VEDA
// is contained in the one listed reader, Nothing in none.
TEST_F(DataOperations, ReaderEventsNeedAReaderThatMatches) {
    std::uint32_t state = 0;
    EXPECT_EQ(resultText(C_BnkSeal::wait_reader_event("Nothing", 1000, state)), "3 / '00 04 '");
    EXPECT_EQ(resultText(C_BnkSeal::cancel_wait_reader_event("Nothing")), "3 / '00 04 '");
    EXPECT_TRUE(traced(" <- wait_reader_event - ** Did not find reader : Nothing "));
    EXPECT_TRUE(traced(" <- cancel_wait_reader_event - ** Did not find reader : Nothing "));
    EXPECT_EQ(resultText(C_BnkSeal::cancel_wait_reader_event("VEDA")), "0 / ''")
        << "nothing pending: nothing to end";
    // From here on the context cannot be opened. The wait then fails with code 1 and the context's
    // own error bytes, and the state keeps its starting value.
    access.failContext = true;
    EXPECT_EQ(resultText(C_BnkSeal::wait_reader_event("VEDA", 1000, state)), "1 / 'ff '");
    EXPECT_EQ(state, 0);
}

}  // namespace
}  // namespace zv::bnkseal
