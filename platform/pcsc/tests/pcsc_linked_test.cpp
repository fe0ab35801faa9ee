/*
 * Checks that the table over the linked pcsc-lite has its entries filled, and that a call through
 * it gives Windows-style results when no daemon can be reached.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "zv/platform/pcsc.h"

namespace pc = zv::platform::pcsc;

TEST(PcscLinked, TheLinkedLibraryHasTheWindowsShape) {
    const pc::EntryPoints& fn = pc::linkedEntryPoints();
    EXPECT_TRUE(fn.SCardEstablishContext && fn.SCardConnectA && fn.SCardTransmit &&
                fn.SCardControl && fn.SCardDisconnect && fn.SCardReleaseContext &&
                fn.SCardListReadersA && fn.SCardGetAttrib && fn.SCardStatusA &&
                fn.SCardFreeMemory && fn.SCardGetStatusChangeA && fn.SCardReconnect &&
                fn.SCardCancel);
    // No daemon behind this socket: the Windows value of "no service", and no context.
    ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/zv-pcscd.comm", 1);
    // Starts non-zero so that the last check proves the failed call wrote 0 instead of leaving the
    // variable alone.
    pc::ScContext context = 99;
    EXPECT_EQ(fn.SCardEstablishContext(pc::kScopeUser, nullptr, nullptr, &context),
              pc::kScardENoService);
    EXPECT_EQ(context, 0u);
}
