// The session frame: the choice of reader class, open and close with their handles and counts,
// the lookups, getinfo, card_available, the locks' time-outs and the trace lines.
#include <algorithm>
#include <fstream>

#include "reader/tests/TestSupport.h"
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::resultText;
using testing::SessionTest;
using testing::traceLines;

// Whether the trace holds the line, under the session class text unless it names its own.
bool traced(const std::string& line) {
    // A text without " : " gets the session prefix, so " <- open - ** timeout" is looked up as
    // "C_BNKSEAL :  <- open - ** timeout". The whole line has to match, not a part of it.
    const std::string full = line.find(" : ") == std::string::npos ? "C_BNKSEAL : " + line : line;
    const auto lines = traceLines();
    return std::find(lines.begin(), lines.end(), full) != lines.end();
}

// Opening with trunc empties the file, and the temporary stream closes it again at once.
void clearTrace() { std::ofstream(g_traceLog().path(), std::ios::trunc); }

// In these tests openReader and initReader return the handle, or -1 on failure, and leave the full
// result in last.
class SessionFrame : public SessionTest {};

TEST_F(SessionFrame, HandsOutTerminalHandlesAndReusesTheSessionOfAReader) {
    access.readers = {"ZORVA VEDA Advanced 00 00", "ZORVA Class 3 Reader 01 00"};
    // KT_NAME picks the reader of each open.
    EXPECT_EQ(openReader(), 1) << resultText(last);
    EXPECT_EQ(access.searches.back(), "ZORVA");
    SessionPtr first = C_BnkSeal::getBnkSealByCtHandle(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->readerName(), "ZORVA Class 3 Reader 01 00") << "the last match";
    EXPECT_EQ(access.models.back(), ReaderModel::EMVOmnix);

    // The Class 3 reader is no longer listed, yet opening it by name below still gives handle 1:
    // its session is found without a new reader being made.
    access.readers = {"ZORVA VEDA Advanced 00 00"};
    EXPECT_EQ(openReader("ZORVA VEDA Advanced 00 00"), 2);
    EXPECT_EQ(openReader("ZORVA Class 3 Reader 01 00"), 1) << "the same reader again";
    EXPECT_EQ(first->openCount(), 2);
    // An empty name reuses the first session and leaves the name empty.
    std::string name;
    int handle = 0;
    std::string api, version, vendor;
    EXPECT_EQ(C_BnkSeal::open(name, handle, api, version, vendor).code, 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(name, "");
    EXPECT_EQ(api, "2.0");
    EXPECT_EQ(version, "ZV0100");
    EXPECT_EQ(vendor, "ZORVA Systems GmbH");
    // Four opens, but only two readers: the reopen by name and the open with an empty name both
    // went to the first session.
    EXPECT_EQ(g_sessionList().size(), 2u);
    EXPECT_EQ(access.contextUsers, 2) << "one context reference per session";
    // Without this reset the pointer would keep the first session, and with it a context
    // reference, alive after clear().
    first.reset();
    C_BnkSeal::clear();
    EXPECT_EQ(access.contextUsers, 0);
}

TEST_F(SessionFrame, ChoosesTheReaderClassByNameAndType) {
    struct Case {
        const char* reader;
        const char* type;
        const char* result;
        ReaderModel model;
    };
    // RS232 in the reader's name wins over KT_TYPE=USB; without it KT_TYPE decides between the two
    // VEDA Advanced models, and COM is refused. The LumiVEX reader is accepted with an empty type.
    const Case cases[] = {
        {"ZORVA VEDA Advanced RS232 0", "USB", "0 / ''", ReaderModel::VEDAAdvanced_RS232},
        {"ZORVA VEDA Advanced 0", "USB", "0 / ''", ReaderModel::VEDAAdvanced},
        {"ZORVA VEDA Advanced 0", "RS232", "0 / ''", ReaderModel::VEDAAdvanced_RS232},
        {"ZORVA VEDA Advanced 0", "COM", "1 / '01 '", {}},
        {"ZORVA LumiVEX Reader III 0", "", "0 / ''", ReaderModel::EMVOmnix},
        {"ZORVA Q7 Pro 0", "USB", "0 / ''", ReaderModel::VEDAPro},
        {"ZORVA Other Reader 0", "USB", "1 / '01 '", {}},
    };
    for (const Case& c : cases) {
        configure(std::string("KT_TYPE=") + c.type + "\n");
        access.readers = {c.reader};
        // Each reader made adds its model to this list, so it is emptied to leave only the one of
        // this case.
        access.models.clear();
        const int handle = openReader();
        EXPECT_EQ(resultText(last), c.result) << c.reader << " " << c.type;
        if (handle > 0) {
            ASSERT_EQ(access.models.size(), 1u);
            EXPECT_EQ(access.models[0], c.model) << c.reader;
        } else {
            // A refusal comes before the access layer is asked for a reader, so no model was
            // recorded.
            EXPECT_TRUE(access.models.empty());
        }
        // Drops the session of this case, so that the next one chooses its reader class afresh.
        C_BnkSeal::clear();
    }
}

TEST_F(SessionFrame, AFailedOpenLeavesNoSessionAndNoContextReference) {
    struct Case {
        const char* what;
        std::vector<std::string> readers;
        std::function<void()> fail;
        const char* result;
    };
    // The first two rows fail while the reader is chosen and need no exception. The other two
    // throw while it is made: C_OpenReaderException becomes 1 / 02, and the C_ReaderException with
    // makeErrorCode(2, 8) becomes 3 / 03 01.
    const Case cases[] = {
        {"no reader of ours", {"Other Reader 0"}, nullptr, "1 / '01 '"},
        {"a model we do not drive", {"ZORVA Other 0"}, nullptr, "1 / '01 '"},
        {"no reader-direct feature",
         {"ZORVA VEDA Advanced 0"},
         [] { throw C_OpenReaderException(); },
         "1 / '02 '"},
        {"no connection",
         {"ZORVA VEDA Advanced 0"},
         [] { throw C_ReaderException(1, makeErrorCode(2, 8), {}); },
         "3 / '03 01 '"},
    };
    for (const Case& c : cases) {
        access.readers = c.readers;
        access.failMake = c.fail;
        EXPECT_EQ(openReader(), -1) << c.what;
        EXPECT_EQ(resultText(last), c.result) << c.what;
        // A session entered in the list before the failure would be found by the next open of that
        // reader, so both the list and the context count have to be back at zero.
        EXPECT_EQ(g_sessionList().size(), 0u) << c.what;
        EXPECT_EQ(access.contextUsers, 0) << c.what;
    }
    // A context that cannot be had is only traced; the session then takes no reference.
    access.failMake = nullptr;
    access.readers = {"ZORVA VEDA Advanced 0"};
    // Only the context fails now; the reader itself can be made, so the open succeeds with handle
    // 1.
    access.failContext = true;
    EXPECT_EQ(openReader(), 1);
    C_BnkSeal::clear();
    EXPECT_EQ(access.contextUsers, 0) << "the destructor gave back no reference it never took";
}

TEST_F(SessionFrame, CloseCountsTheOpensDownAndAnExtraCloseChangesNothing) {
    const int handle = openReader();
    ASSERT_EQ(openReader(), handle);
    // Held for the whole test, so the count can be read from the session directly after each
    // close.
    const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(handle);
    EXPECT_EQ(s->openCount(), 2);
    EXPECT_EQ(C_BnkSeal::close(handle).code, 0);
    // Two opens and one close leave a count of 1, so the reader stays open and card_available
    // still works.
    EXPECT_TRUE(s->isOpen());
    EXPECT_EQ(C_BnkSeal::card_available(handle).code, 0);
    EXPECT_EQ(C_BnkSeal::close(handle).code, 0);
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(resultText(C_BnkSeal::card_available(handle)), "1 / '01 '");
    // Beyond the opens: success, and the count stays at zero.
    EXPECT_EQ(resultText(C_BnkSeal::close(handle)), "0 / ''");
    EXPECT_EQ(s->openCount(), 0);
    // The session stayed in the list after its last close, so the reopen finds it and returns the
    // same handle.
    EXPECT_EQ(openReader(), handle);
    EXPECT_TRUE(s->isOpen());
    EXPECT_EQ(C_BnkSeal::close(handle).code, 0);
    // Had the extra close taken the count to -1, the reopen would have brought it only to 0 and
    // this close would not be the one that releases the reader.
    EXPECT_FALSE(s->isOpen()) << "the close after the reopen releases the reader";
    // A handle that was never given out is an error, unlike one close too many on a known handle.
    EXPECT_EQ(resultText(C_BnkSeal::close(99)), "3 / '00 05 '");
    EXPECT_EQ(resultText(C_BnkSeal::card_available(99)), "3 / '00 05 '");
    EXPECT_EQ(g_sessionList().size(), 1u) << "close never deletes a session";
}

TEST_F(SessionFrame, AReaderHeldElsewhereIsRefusedAndItsSessionDropped) {
    // Another holder of the reader's mark: a second object for the same name.
    ExclusiveOpen other;
    // The mark goes by reader name, so a holder with the same name is enough to make the open
    // fail, even within one process.
    ASSERT_EQ(other.acquire("ZORVA VEDA Advanced 00 00"), ExclusiveOpen::Result::kAcquired);
    EXPECT_EQ(openReader(), -1);
    EXPECT_EQ(resultText(last), "1 / '02 '");
    EXPECT_EQ(g_sessionList().size(), 0u);
    EXPECT_EQ(access.contextUsers, 0);
    other.release();
    // The mark is free again and the list is empty, so numbering starts at 1 once more.
    EXPECT_EQ(openReader(), 1) << "the handle comes back once the session was dropped";
}

TEST_F(SessionFrame, ADroppedSessionOutlivesTheCallsRunningOnIt) {
    const int handle = openReader();
    const SessionPtr running = C_BnkSeal::getBnkSealByCtHandle(handle);
    // The close gives up the session's own mark on the reader; the other holder could not acquire
    // it otherwise.
    ASSERT_EQ(C_BnkSeal::close(handle).code, 0);
    // The reopen fails and drops the session, while "running" still uses it.
    ExclusiveOpen other;
    ASSERT_EQ(other.acquire(running->readerName()), ExclusiveOpen::Result::kAcquired);
    // The reopen finds the existing session, fails to get the mark and takes the session off the
    // list. It is not destroyed, because "running" still shares it.
    EXPECT_EQ(openReader(), -1);
    EXPECT_EQ(C_BnkSeal::getBnkSealByCtHandle(handle), nullptr);
    EXPECT_EQ(running->readerName(), "ZORVA VEDA Advanced 00 00");
    EXPECT_EQ(running->openCount(), 0) << "the failed open took its count back";
    // The session gives its context reference back when it is destroyed, so the count stays at 1
    // while "running" holds it.
    EXPECT_EQ(access.contextUsers, 1);
}

TEST_F(SessionFrame, LookupsByCardHandleFindTheFirstMatch) {
    access.readers = {"ZORVA VEDA Advanced 00 00"};
    openReader();
    access.readers = {"ZORVA VEDA Advanced 01 00"};
    openReader("ZORVA VEDA Advanced 01 00");
    // Card handles are numbered apart from terminal handles: the session with terminal handle 2 is
    // the first to be initialised and gets card handle 1.
    ASSERT_EQ(initReader(2), 1) << resultText(last);
    EXPECT_EQ(C_BnkSeal::getBnkSealByCardHandle(1)->ctHandle(), 2);
    // Card handle 0: the first session whose application is not initialised.
    EXPECT_EQ(C_BnkSeal::getBnkSealByCardHandle(0)->ctHandle(), 1);
    EXPECT_EQ(C_BnkSeal::getBnkSealByCardHandle(7), nullptr);
    EXPECT_TRUE(traced("    CardHandle (1)"));
    EXPECT_TRUE(traced(" <- getBnkSealByCardHandle - no handle"));
}

TEST_F(SessionFrame, GetinfoGivesFiveLinesOrEightWithASession) {
    struct Case {
        int level;
        const char* line;
    };
    // One level with a single digit and one with two, as the number is written without padding.
    for (const Case c : {Case{3, "APILOGLEVEL=3"}, Case{12, "APILOGLEVEL=12"}}) {
        configure("API_LOG_LEVEL=" + std::to_string(c.level) + "\n");
        const std::string text = C_BnkSeal::getinfo(nullptr);
        EXPECT_EQ(text,
                  "APISPECVERSION=2.0\r\nBNKSEALAPIVERSION=2.0\r\n"
                  "BNKSEALAPIVENDOR=ZORVA Systems GmbH\r\nAPILOGFILE=trace.log\r\n" +
                      std::string(c.line) + "\r\n");
    }
    configure("");
    const int handle = openReader();
    const std::string text = C_BnkSeal::getinfo(C_BnkSeal::getBnkSealByCtHandle(handle).get());
    // The five general lines and three for the session's terminal: KTVERSION, KTVENDOR and KTNAME.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
    EXPECT_NE(text.find("KTVERSION=ZV0100\r\nKTVENDOR=ZORVA Systems GmbH\r\n"
                        "KTNAME=ZORVA VEDA Advanced 00 00\r\n"),
              std::string::npos);
}

TEST_F(SessionFrame, CardAvailableReadsEfIdUnderTheSessionLock) {
    const int handle = openReader();
    C_FakeReader& r = readerOf(handle);
    EXPECT_EQ(resultText(C_BnkSeal::card_available(handle)), "0 / ''");
    ASSERT_GE(r.sent.size(), 3u);
    // Only the last three commands are compared, so anything sent before them does not matter. The
    // middle one is READ RECORD for record 1: the upper five bits of BC name the file by its short
    // identifier 17, the lower three say that P1 holds a record number.
    const std::vector<C_Bytelist> tail(r.sent.end() - 3, r.sent.end());
    EXPECT_EQ(tail, (std::vector<C_Bytelist>{hex("00 A4 00 0C"), hex("00 B2 01 BC 00"),
                                             hex("00 A4 04 0C 06 D2 76 00 00 66 01")}));
    // A missing card is code 2 with no secondary code, so a caller can tell it from the closed
    // reader, which gives 1 / 01.
    r.cardPresent = false;
    EXPECT_EQ(resultText(C_BnkSeal::card_available(handle)), "2 / ''");
    r.cardPresent = true;

    // A short EF_ID answer: 3 / 01 03.
    r.card = nullptr;
    // With no card set, the fake reader answers from this script, in the order of the lines.
    r.expect(hex("00 A4 00 0C"), hex("90 00"));
    // The status 90 00 means success, so it is the three bytes of data alone that are refused.
    r.expect(hex("00 B2 01 BC 00"), hex("01 02 03 90 00"));
    EXPECT_EQ(resultText(C_BnkSeal::card_available(handle)), "3 / '01 03 '");
    EXPECT_TRUE(traced(" <- card_available - ** C_BnkSealException"));

    // Another thread's card sequence holds the session: no command goes out.
    r.card = cardFor(r.readerName());
    const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(handle);
    zv::platform::Event held(zv::platform::Event::Reset::Manual);
    zv::platform::Event done(zv::platform::Event::Reset::Manual);
    // The lock belongs to a thread, so holding it in the test's own thread would block nothing.
    zv::platform::Thread holder([&] {
        LockHold hold = LockHold::session(s->sessionMutex());
        EXPECT_EQ(resultText(C_BnkSeal::card_available(handle)), "0 / ''")
            << "the lock is recursive for its owner";
        held.set();
        done.wait();
    });
    // Waits until the holder has the lock and has finished its own card_available; only then is
    // the number of commands taken, so none of the holder's are counted.
    held.wait();
    const std::size_t before = r.sent.size();
    EXPECT_EQ(resultText(C_BnkSeal::card_available(handle)), "3 / '00 03 '");
    EXPECT_EQ(r.sent.size(), before);
    EXPECT_TRUE(traced(" <- card_available - ** timeout"));
    // Has to come before the join, as the holder waits for this event and would never return.
    done.set();
    holder.join();
}

TEST_F(SessionFrame, GlobalOperationsTimeOutWhileAnotherThreadHoldsTheGlobalLock) {
    const int handle = openReader();
    zv::platform::Event held(zv::platform::Event::Reset::Manual);
    zv::platform::Event done(zv::platform::Event::Reset::Manual);
    zv::platform::Thread holder([&] {
        LockHold hold = LockHold::global();
        EXPECT_TRUE(hold.held());
        held.set();
        done.wait();
    });
    held.wait();
    int h = 0;
    std::string name, api, version, vendor;
    EXPECT_EQ(resultText(C_BnkSeal::open(name, h, api, version, vendor)), "3 / '00 03 '");
    EXPECT_EQ(resultText(C_BnkSeal::close(handle)), "3 / '00 03 '");
    // getinfo returns plain text and no result code, so the time-out is reported in the text
    // itself.
    EXPECT_EQ(C_BnkSeal::getinfo(nullptr), "** timeout **");
    EXPECT_EQ(initReader(handle), -1);
    EXPECT_EQ(resultText(last), "3 / '00 03 '");
    // The lookup by terminal handle still returns the session while the global lock is held; only
    // the operation on it times out.
    EXPECT_EQ(resultText(C_BnkSeal::getBnkSealByCtHandle(handle)->fini_signature_application()),
              "3 / '00 03 '");
    EXPECT_TRUE(traced(" <- open - ** timeout"));
    EXPECT_TRUE(traced(" <- getinfo - ** timeout"));
    // Five operations ran into the lock: open, close, getinfo, the initialisation and fini. At
    // 20000 ms each that makes at least 100 seconds on the fixture's clock.
    EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(5 * 20000));
    done.set();
    holder.join();
    EXPECT_EQ(C_BnkSeal::close(handle).code, 0);
}

TEST_F(SessionFrame, WithoutTheGlobalMutexEveryGlobalOperationTimesOut) {
    // A missing mutex is answered like one held by another thread, so a caller sees the same
    // time-out in both cases.
    resetApiMutex();
    EXPECT_EQ(openReader(), -1);
    EXPECT_EQ(resultText(last), "3 / '00 03 '");
    EXPECT_EQ(C_BnkSeal::getinfo(nullptr), "** timeout **");
}

TEST_F(SessionFrame, TraceLinesOfTheSessionFrame) {
    // Drops what the fixture's set-up may have written, so the lines looked for come from the
    // calls below.
    clearTrace();
    const int handle = openReader();
    C_BnkSeal::close(handle);
    C_BnkSeal::close(handle);
    C_BnkSeal::clear();
    const std::vector<std::string> expected = {
        "C_BNKSEAL :  -> open ()",
        "C_BNKSEAL : -> C_BnkSeal(, 1)",
        "C_BNKSEAL :    Reader = ZORVA VEDA Advanced 00 00 (USB)",
        "C_BNKSEAL : <- C_BnkSeal(ZORVA VEDA Advanced 00 00, 1) - ok",
        "C_BNKSEAL :  <- open (1, 1, ZORVA VEDA Advanced 00 00, 2.0, ZV0100, ZORVA Systems GmbH)",
        "C_BNKSEAL :  -> close (1)",
        "C_BNKSEAL :  <- close (1, 0)",
        "C_BNKSEAL :  -> clear ",
        "C_BNKSEAL :  -> ~C_BnkSeal",
        "C_BNKSEAL :  <- ~C_BnkSeal",
        "C_BNKSEAL :  <- clear - ok",
    };
    std::vector<std::string> session;
    for (const std::string& l : traceLines()) {
        // Keeps the lines that start with the session prefix and leaves out the lookups, which
        // write lines of their own.
        if (l.rfind("C_BNKSEAL : ", 0) == 0 && l.find("getBnkSeal") == std::string::npos) {
            session.push_back(l);
        }
    }
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(session.begin(), session.end(), line), session.end()) << line;
    }
    // This line carries the class text "C_BnkSeal" and is therefore not among the lines collected
    // above; traced() takes it as it stands because it contains " : ".
    EXPECT_TRUE(traced("C_BnkSeal :  m_config.getReaderName().empty"));
}

}  // namespace
}  // namespace zv::bnkseal
