// The one place that knows pcsc-lite: its export names, its 8-byte DWORD and LONG, its
// card-state bits, its result for a missing card, its numbering of control codes and its lack
// of a power code.
#include "zv/platform/pcsc.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <cstring>

#include "library_calls.h"

namespace zv::platform::pcsc {
namespace {

using detail::LibraryCalls;

struct NameMap {
    const char* windows;
    const char* library;
};

constexpr NameMap kNames[kEntryPointCount] = {
    {"SCardEstablishContext", "SCardEstablishContext"},
    {"SCardConnectA", "SCardConnect"},
    {"SCardTransmit", "SCardTransmit"},
    {"SCardControl", "SCardControl"},
    {"SCardDisconnect", "SCardDisconnect"},
    {"SCardReleaseContext", "SCardReleaseContext"},
    {"SCardListReadersA", "SCardListReaders"},
    {"SCardGetAttrib", "SCardGetAttrib"},
    {"SCardStatusA", "SCardStatus"},
    {"SCardFreeMemory", "SCardFreeMemory"},
    {"SCardGetStatusChangeA", "SCardGetStatusChange"},
    {"SCardReconnect", "SCardReconnect"},
};

LibraryCalls g_lib{};

template <typename Fn>
Fn lookup(SymbolLookup find, void* library, size_t index) {
    return reinterpret_cast<Fn>(find(library, kNames[index].library));
}

}  // namespace

const char* const kEntryPointNames[kEntryPointCount] = {
    kNames[0].windows, kNames[1].windows, kNames[2].windows,  kNames[3].windows,
    kNames[4].windows, kNames[5].windows, kNames[6].windows,  kNames[7].windows,
    kNames[8].windows, kNames[9].windows, kNames[10].windows, kNames[11].windows,
};

const char* libraryExportName(const char* windowsName) {
    if (!windowsName) return nullptr;
    for (const NameMap& n : kNames) {
        if (std::strcmp(n.windows, windowsName) == 0) return n.library;
    }
    return nullptr;
}

void resolveEntryPoints(SymbolLookup find, void* library, EntryPoints* out) {
    g_lib = LibraryCalls{};
    if (find) {
        g_lib.establishContext = lookup<decltype(g_lib.establishContext)>(find, library, 0);
        g_lib.connect = lookup<decltype(g_lib.connect)>(find, library, 1);
        g_lib.transmit = lookup<decltype(g_lib.transmit)>(find, library, 2);
        g_lib.control = lookup<decltype(g_lib.control)>(find, library, 3);
        g_lib.disconnect = lookup<decltype(g_lib.disconnect)>(find, library, 4);
        g_lib.releaseContext = lookup<decltype(g_lib.releaseContext)>(find, library, 5);
        g_lib.listReaders = lookup<decltype(g_lib.listReaders)>(find, library, 6);
        g_lib.getAttrib = lookup<decltype(g_lib.getAttrib)>(find, library, 7);
        g_lib.status = lookup<decltype(g_lib.status)>(find, library, 8);
        g_lib.freeMemory = lookup<decltype(g_lib.freeMemory)>(find, library, 9);
        g_lib.getStatusChange = lookup<decltype(g_lib.getStatusChange)>(find, library, 10);
        g_lib.reconnect = lookup<decltype(g_lib.reconnect)>(find, library, 11);
        g_lib.cancel = reinterpret_cast<decltype(g_lib.cancel)>(find(library, "SCardCancel"));
    }
    if (out) *out = detail::entryPointsOver<g_lib>();
}

void clearEntryPoints(EntryPoints* out) {
    g_lib = LibraryCalls{};
    if (out) *out = EntryPoints{};
}

uint32_t platformControlCode(uint32_t windowsCode) {
    // CTL_CODE(FILE_DEVICE_SMARTCARD, n, METHOD_BUFFERED, FILE_ANY_ACCESS): device 0x31 in the
    // high word, access and method 0, function n in bits 2-13.
    if ((windowsCode & 0xFFFFC003u) == 0x00310000u) {
        return static_cast<uint32_t>(SCARD_CTL_CODE((windowsCode >> 2) & 0xFFFu));
    }
    return windowsCode;
}

CardPowerCall cardPowerCall(uint32_t mode) {
    switch (mode) {
        case 0:
            return {PowerCall::Disconnect, kUnpowerCard};
        case 1:
            return {PowerCall::Reconnect, kUnpowerCard};
        case 2:
            return {PowerCall::Reconnect, kResetCard};
        default:
            return {PowerCall::None, kLeaveCard};
    }
}

uint32_t cardStateFromLibrary(unsigned long stateBits, uint32_t activeProtocol) {
    struct Bit {
        unsigned long bit;
        uint32_t state;
    };
    // A card in a pcsc-lite reader is always in position: an unpowered one is what Windows
    // calls swallowed, and pcsc-lite never reports SCARD_SPECIFIC, it stays negotiable on a
    // handle that has set its protocol.
    static constexpr Bit kStates[] = {
        {SCARD_SPECIFIC, kCardSpecific}, {SCARD_NEGOTIABLE, kCardNegotiable},
        {SCARD_POWERED, kCardPowered},   {SCARD_SWALLOWED, kCardSwallowed},
        {SCARD_PRESENT, kCardSwallowed}, {SCARD_ABSENT, kCardAbsent},
    };
    for (const Bit& b : kStates) {
        if (stateBits & b.bit) {
            if (b.state == kCardNegotiable && activeProtocol != 0) return kCardSpecific;
            return b.state;
        }
    }
    return kCardUnknown;
}

ScResult resultFromLibrary(long libraryResult) {
    const ScResult r = static_cast<ScResult>(static_cast<uint32_t>(libraryResult));
    return r == kScardENoSmartcard ? kScardWRemovedCard : r;
}

}  // namespace zv::platform::pcsc
