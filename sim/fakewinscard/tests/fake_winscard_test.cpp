/*
 * Drives the scripted WinSCard library from both ends: a FakeWinscard queues answers and reads the
 * call log, while plain function pointers from the same library make the calls in between. Every
 * test builds its FakeWinscard first and then the Api on top of it, and because opening the
 * library clears script and log, no test sees what another left behind. The tests cover the order
 * in which answers are taken, the buffer length rules, the defaults for card and reader state, and
 * which exports each library variant has.
 */
#include "zv/sim/fake_winscard.h"

#include <gtest/gtest.h>
#include <reader.h>
#include <winscard.h>

#include <cstring>

namespace zv::sim {
namespace {

// The library's functions, as the code under test resolves them.
struct Api {
    // decltype only borrows the prototype from winscard.h and does not use the function itself, so
    // every call goes through the pointer that symbol() found. A pointer is null when the opened
    // variant lacks that export; the tests that use Api open the full library.
    explicit Api(const FakeWinscard& f)
        : establish(f.function<decltype(SCardEstablishContext)>("SCardEstablishContext")),
          connect(f.function<decltype(SCardConnect)>("SCardConnect")),
          transmit(f.function<decltype(SCardTransmit)>("SCardTransmit")),
          control(f.function<decltype(SCardControl)>("SCardControl")),
          listReaders(f.function<decltype(SCardListReaders)>("SCardListReaders")),
          freeMemory(f.function<decltype(SCardFreeMemory)>("SCardFreeMemory")),
          status(f.function<decltype(SCardStatus)>("SCardStatus")),
          statusChange(f.function<decltype(SCardGetStatusChange)>("SCardGetStatusChange")),
          getAttrib(f.function<decltype(SCardGetAttrib)>("SCardGetAttrib")) {}
    decltype(SCardEstablishContext)* establish;
    decltype(SCardConnect)* connect;
    decltype(SCardTransmit)* transmit;
    decltype(SCardControl)* control;
    decltype(SCardListReaders)* listReaders;
    decltype(SCardFreeMemory)* freeMemory;
    decltype(SCardStatus)* status;
    decltype(SCardGetStatusChange)* statusChange;
    decltype(SCardGetAttrib)* getAttrib;
};

TEST(FakeWinscard, ScriptedSequenceAndItsCallLog) {
    FakeWinscard fake;
    Api api(fake);
    // Each function has its own queue, so only the order among pushes for the same name counts:
    // the first SCardConnect fails, the second returns handle 77.
    fake.push("SCardConnect", {.result = SCARD_W_REMOVED_CARD});
    fake.push("SCardConnect", {.value1 = 77});
    fake.push("SCardControl", {.data = {0x08, 0x04, 0x04, 0x30, 0x22, 0x00}});
    fake.push("SCardTransmit", {.result = SCARD_E_COMM_DATA_LOST});
    fake.push("SCardTransmit", {.data = {0x6F, 0x00}});

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(api.establish(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    // 99 is a marker that no queued answer contains. The scripted value2 is 0, so reading 0 later
    // shows that a connect really wrote the protocol.
    DWORD protocol = 99;
    EXPECT_EQ(api.connect(ctx, "ZORVA CCID 00 00", SCARD_SHARE_EXCLUSIVE, 3, &card, &protocol),
              SCARD_W_REMOVED_CARD);
    EXPECT_EQ(api.connect(ctx, "ZORVA CCID 00 00", SCARD_SHARE_DIRECT, 0, &card, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(card, 77);
    EXPECT_EQ(protocol, 0u);

    BYTE out[192];
    DWORD got = 0;
    ASSERT_EQ(api.control(card, 0x00313520, nullptr, 0, out, sizeof out, &got), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + got),
              (std::vector<uint8_t>{0x08, 0x04, 0x04, 0x30, 0x22, 0x00}));

    const BYTE select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    const SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, 8};
    BYTE rx[32];
    DWORD rxLen = sizeof rx;
    EXPECT_EQ(api.transmit(card, &pci, select, sizeof select, nullptr, rx, &rxLen),
              SCARD_E_COMM_DATA_LOST);
    // rxLen holds the capacity on entry and the answer's length on return, so it is set again
    // before each call. After the two-byte answer 6F 00, for example, it would otherwise offer
    // room for only 2 bytes.
    rxLen = sizeof rx;
    EXPECT_EQ(api.transmit(card, &pci, select, sizeof select, nullptr, rx, &rxLen),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLen), (std::vector<uint8_t>{0x6F, 0x00}));
    rxLen = sizeof rx;
    EXPECT_EQ(api.transmit(card, &pci, select, sizeof select, nullptr, rx, &rxLen),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(rx, rx + rxLen), (std::vector<uint8_t>{0x90, 0x00}))
        << "the default once the script is used up";

    // Calls that were scripted to fail are logged as well, which gives seven entries: index 0 is
    // the context, 1 and 2 the connects, 3 the control and 4 to 6 the transmits. The indices used
    // below rely on this.
    EXPECT_EQ(fake.callNames(),
              (std::vector<std::string>{"SCardEstablishContext", "SCardConnect", "SCardConnect",
                                        "SCardControl", "SCardTransmit", "SCardTransmit",
                                        "SCardTransmit"}));
    const auto calls = fake.calls();
    EXPECT_EQ(calls[1].num("hContext"), static_cast<unsigned long>(ctx));
    EXPECT_EQ(calls[1].arg("szReader"), "ZORVA CCID 00 00");
    EXPECT_EQ(calls[1].num("dwShareMode"), static_cast<unsigned long>(SCARD_SHARE_EXCLUSIVE));
    EXPECT_EQ(calls[2].num("dwShareMode"), static_cast<unsigned long>(SCARD_SHARE_DIRECT));
    EXPECT_EQ(calls[3].num("dwControlCode"), 0x00313520u);
    // A null send buffer is logged as an empty string, the same result that arg() gives for an
    // argument the call does not have, so an empty string alone does not tell the two apart.
    EXPECT_EQ(calls[3].arg("pbSendBuffer"), "");
    EXPECT_EQ(calls[3].num("cbRecvLength"), 192u);
    EXPECT_EQ(calls[4].bytes("pbSendBuffer"),
              (std::vector<uint8_t>{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(calls[4].num("dwProtocol"), static_cast<unsigned long>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(calls[4].arg("nonexistent"), "");

    // Leaves one unused result in the queue, so that reset() has both a script and a log to clear.
    fake.push("SCardTransmit", {});
    EXPECT_EQ(fake.pending("SCardTransmit"), 1u);
    fake.reset();
    EXPECT_EQ(fake.pending("SCardTransmit"), 0u);
    EXPECT_TRUE(fake.calls().empty());
}

TEST(FakeWinscard, BuffersBehaveAsInPcscLite) {
    FakeWinscard fake;
    Api api(fake);
    // The length is passed because the string holds NULs and would otherwise end at the first one.
    // Each name is 14 characters plus its NUL, so two names make 30.
    const std::string two("Reader A 00 00\0Reader B 01 00\0", 30);
    // Three copies for the three SCardListReaders calls below: the length query and the call with
    // too small a buffer each take a queued result too.
    fake.push("SCardListReaders", {.text = two});
    fake.push("SCardListReaders", {.text = two});
    fake.push("SCardListReaders", {.text = two});

    char* list = nullptr;
    // With SCARD_AUTOALLOCATE the library allocates the list itself, and the buffer argument is
    // really the address of a char pointer, hence the cast. The 31 bytes are the 30 queued ones
    // plus the NUL that closes the whole list.
    DWORD len = SCARD_AUTOALLOCATE;
    ASSERT_EQ(api.listReaders(1, nullptr, reinterpret_cast<LPSTR>(&list), &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, 31u);
    EXPECT_EQ(std::string(list, len), two + std::string(1, '\0'));
    EXPECT_EQ(api.freeMemory(1, list), SCARD_S_SUCCESS);
    EXPECT_EQ(api.freeMemory(1, list), SCARD_E_INVALID_PARAMETER) << "freed twice";

    len = 0;
    EXPECT_EQ(api.listReaders(1, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, 31u) << "a length query";
    // Ten bytes cannot hold the list, and len then reports the 31 that are needed.
    char small[10];
    len = sizeof small;
    EXPECT_EQ(api.listReaders(1, nullptr, small, &len), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 31u);

    // 54 bytes against room for 53 tests the limit by a single byte. SCardControl reports 0 bytes
    // here rather than the size needed, and starting got at 7 shows that the 0 was written.
    fake.push("SCardControl", {.data = std::vector<uint8_t>(54, 0x11)});
    BYTE out[53];
    DWORD got = 7;
    EXPECT_EQ(api.control(2, 0x00222004, nullptr, 0, out, sizeof out, &got),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(got, 0u);

    BYTE attr[256];
    DWORD attrLen = sizeof attr;
    ASSERT_EQ(api.getAttrib(2, SCARD_ATTR_VENDOR_NAME, attr, &attrLen), SCARD_S_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(attr), "ZORVA");
    EXPECT_EQ(api.getAttrib(2, SCARD_ATTR_VENDOR_IFD_VERSION, attr, &attrLen),
              SCARD_E_UNSUPPORTED_FEATURE);
}

TEST(FakeWinscard, StatusAndStatusChangeDefaultsAndScripts) {
    FakeWinscard fake;
    Api api(fake);
    char name[64];
    DWORD nameLen = sizeof name, state = 0, protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    ASSERT_EQ(api.status(5, name, &nameLen, &state, &protocol, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "Fake Reader 00 00");
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE));
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(atrLen, 7u);

    // The first call may have replaced both lengths with the sizes of its answer, 7 for the ATR,
    // so they go back to full capacity before the next one.
    fake.push("SCardStatus", {.value1 = SCARD_ABSENT});
    atrLen = sizeof atr;
    nameLen = sizeof name;
    ASSERT_EQ(api.status(5, name, &nameLen, &state, &protocol, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_ABSENT));

    // Zeroing the array gives reader A a dwCurrentState of 0, which the log check at the end
    // expects.
    SCARD_READERSTATE rs[2]{};
    rs[0].szReader = "A";
    rs[1].szReader = "B";
    rs[1].dwCurrentState = SCARD_STATE_EMPTY;
    // Two results for three calls: a time-out, then an empty reader without ATR, then the default
    // with a card present and its 7-byte ATR.
    fake.push("SCardGetStatusChange", {.result = SCARD_E_TIMEOUT});
    fake.push("SCardGetStatusChange", {.value1 = SCARD_STATE_EMPTY | SCARD_STATE_CHANGED});
    EXPECT_EQ(api.statusChange(1, 500, rs, 2), SCARD_E_TIMEOUT);
    ASSERT_EQ(api.statusChange(1, 500, rs, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(rs[1].dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    EXPECT_EQ(rs[1].cbAtr, 0u);
    ASSERT_EQ(api.statusChange(1, 500, rs, 2), SCARD_S_SUCCESS);
    EXPECT_TRUE(rs[0].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(rs[0].cbAtr, 7u);

    const auto calls = fake.calls();
    // All readers of one call share a log entry, their values joined by semicolons in array order.
    // SCARD_STATE_EMPTY is 16, so the states read "0;16".
    EXPECT_EQ(calls.back().arg("szReader"), "A;B");
    EXPECT_EQ(calls.back().arg("dwCurrentState"), "0;" + std::to_string(SCARD_STATE_EMPTY));
    EXPECT_EQ(calls.back().num("dwTimeout"), 500u);
}

// Names as the CT-API's loader resolves them: the first ten are required, the last two not.
const char* const kLoadedNames[] = {
    "SCardEstablishContext", "SCardConnect",        "SCardTransmit",        "SCardControl",
    "SCardDisconnect",       "SCardReleaseContext", "SCardListReaders",     "SCardGetAttrib",
    "SCardStatus",           "SCardFreeMemory",     "SCardGetStatusChange", "SCardReconnect",
};

TEST(FakeWinscard, VariantsLackExactlyOneExport) {
    const struct {
        std::string path;
        const char* missing;
    } variants[] = {
        {fakeWinscardPath(), nullptr},
        {fakeWinscardWithoutControlPath(), "SCardControl"},
        {fakeWinscardWithoutReconnectPath(), "SCardReconnect"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.path);
        FakeWinscard fake(v.path);
        for (const char* name : kLoadedNames) {
            // A null missing marks the full library, where every name must resolve; testing it
            // first also keeps strcmp away from the null pointer.
            const bool expected = !v.missing || std::strcmp(name, v.missing) != 0;
            EXPECT_EQ(fake.symbol(name) != nullptr, expected) << name;
        }
        EXPECT_NE(fake.symbol("g_rgSCardT1Pci"), nullptr);
        EXPECT_EQ(fake.symbol("take"), nullptr) << "internals stay hidden";
    }
}

}  // namespace
}  // namespace zv::sim
