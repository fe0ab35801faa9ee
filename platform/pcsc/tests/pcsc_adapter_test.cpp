#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include "zv/platform/pcsc.h"

namespace pc = zv::platform::pcsc;

TEST(PcscControlCode, WindowsSmartcardCodesGetTheLibraryNumbering) {
    struct Case {
        uint32_t windows;
        uint32_t sent;
    };
    const Case cases[] = {
        {0x00313520, 0x42000D48},  // feature request: SCARD_CTL_CODE(3400)
        {0x003100DC, 0x42000037},  // the maker's reader-direct code: SCARD_CTL_CODE(55)
        {0x00310004, 0x42000001}, {0x00222000, 0x00222000},  // the maker's driver codes pass
        {0x00223004, 0x00223004}, {0x0022214C, 0x0022214C},
        {0x42330006, 0x42330006},  // a code from a feature list passes
        {0x00314001, 0x00314001},  // not method 0 / access 0: not ours to renumber
        {0x00318000, 0x00318000}, {0x00000000, 0x00000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::platformControlCode(c.windows), c.sent) << std::hex << c.windows;
    }
    EXPECT_EQ(pc::platformControlCode(0x00313520), CM_IOCTL_GET_FEATURE_REQUEST);
}

TEST(PcscCardState, LibraryBitsBecomeWindowsStates) {
    struct Case {
        unsigned long bits;
        uint32_t protocol;
        uint32_t state;
    };
    const Case cases[] = {
        {0, 0, pc::kCardUnknown},
        {SCARD_UNKNOWN, 0, pc::kCardUnknown},
        {SCARD_ABSENT, 0, pc::kCardAbsent},
        // An inserted, unpowered card (after a disconnect with unpower) is in position.
        {SCARD_PRESENT, 0, pc::kCardSwallowed},
        {SCARD_PRESENT | SCARD_SWALLOWED, 0, pc::kCardSwallowed},
        {SCARD_PRESENT | SCARD_POWERED, 0, pc::kCardPowered},
        {SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, 0, pc::kCardNegotiable},
        // What pcsc-lite reports on a handle connected with T=1.
        {SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, SCARD_PROTOCOL_T1, pc::kCardSpecific},
        {SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC, SCARD_PROTOCOL_T0, pc::kCardSpecific},
        // pcsc-lite keeps an event count above the state bits.
        {0x10000 | SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, SCARD_PROTOCOL_T1,
         pc::kCardSpecific},
        {0x10000 | SCARD_ABSENT, 0, pc::kCardAbsent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::cardStateFromLibrary(c.bits, c.protocol), c.state)
            << std::hex << c.bits << " protocol " << c.protocol;
    }
}

TEST(PcscResult, LibraryResultsBecomeWindowsValues) {
    struct Case {
        long library;
        pc::ScResult windows;
    };
    const Case cases[] = {
        {SCARD_S_SUCCESS, pc::kScardSuccess},
        {SCARD_W_REMOVED_CARD, pc::kScardWRemovedCard},
        {SCARD_W_RESET_CARD, pc::kScardWResetCard},
        {SCARD_E_NOT_READY, pc::kScardENotReady},
        {SCARD_E_SHARING_VIOLATION, pc::kScardESharingViolation},
        // A missing card is what Windows calls a removed one.
        {SCARD_E_NO_SMARTCARD, pc::kScardWRemovedCard},
        {1, pc::kErrorInvalidFunction},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::resultFromLibrary(c.library), c.windows) << std::hex << c.library;
    }
    // pcsc-lite's LONG is 8 bytes: its error values are positive there and negative here.
    EXPECT_GT(static_cast<long>(SCARD_W_REMOVED_CARD), 0);
    EXPECT_LT(pc::resultFromLibrary(SCARD_W_REMOVED_CARD), 0);
}

TEST(PcscExportNames, WindowsNamesMapToTheLibrarysOwn) {
    struct Case {
        const char* windows;
        const char* library;
    };
    const Case cases[] = {
        {"SCardConnectA", "SCardConnect"},  {"SCardListReadersA", "SCardListReaders"},
        {"SCardStatusA", "SCardStatus"},    {"SCardGetStatusChangeA", "SCardGetStatusChange"},
        {"SCardTransmit", "SCardTransmit"}, {"SCardReconnect", "SCardReconnect"},
    };
    for (const Case& c : cases) EXPECT_STREQ(pc::libraryExportName(c.windows), c.library);
    EXPECT_EQ(pc::libraryExportName("SCardConnectW"), nullptr);
    EXPECT_EQ(pc::libraryExportName(nullptr), nullptr);
    EXPECT_STREQ(pc::kEntryPointNames[0], "SCardEstablishContext");
    EXPECT_STREQ(pc::kEntryPointNames[pc::kEntryPointCount - 1], "SCardReconnect");
}
