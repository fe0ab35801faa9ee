// The one place that knows pcsc-lite: its export names, its 8-byte DWORD and LONG, its
// card-state bits, its result for a missing card and its numbering of control codes.
#include "zv/platform/pcsc.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <cstring>
#include <vector>

namespace zv::platform::pcsc {
namespace {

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

// The library's own calls; set by resolveEntryPoints, read by the wrappers below.
struct LibraryCalls {
    decltype(&::SCardEstablishContext) establishContext;
    decltype(&::SCardConnect) connect;
    decltype(&::SCardTransmit) transmit;
    decltype(&::SCardControl) control;
    decltype(&::SCardDisconnect) disconnect;
    decltype(&::SCardReleaseContext) releaseContext;
    decltype(&::SCardListReaders) listReaders;
    decltype(&::SCardGetAttrib) getAttrib;
    decltype(&::SCardStatus) status;
    decltype(&::SCardFreeMemory) freeMemory;
    decltype(&::SCardGetStatusChange) getStatusChange;
    decltype(&::SCardReconnect) reconnect;
};

LibraryCalls g_lib{};

// A length the library reports must fit the buffer the caller gave it.
bool fits(DWORD reported, uint32_t size) { return reported <= size; }

ScResult establishContext(uint32_t scope, const void* r1, const void* r2, ScContext* context) {
    SCARDCONTEXT c = 0;
    const ScResult rc = resultFromLibrary(g_lib.establishContext(scope, r1, r2, &c));
    if (context) *context = rc == kScardSuccess ? static_cast<ScContext>(c) : 0;
    return rc;
}

ScResult connect(ScContext context, const char* reader, uint32_t shareMode,
                 uint32_t preferredProtocols, ScHandle* card, uint32_t* activeProtocol) {
    SCARDHANDLE h = 0;
    DWORD active = 0;
    const ScResult rc = resultFromLibrary(g_lib.connect(
        static_cast<SCARDCONTEXT>(context), reader, shareMode, preferredProtocols, &h, &active));
    if (card) *card = rc == kScardSuccess ? static_cast<ScHandle>(h) : 0;
    if (activeProtocol) *activeProtocol = static_cast<uint32_t>(active);
    return rc;
}

ScResult transmit(ScHandle card, const IoRequest* sendPci, const uint8_t* send, uint32_t sendLength,
                  IoRequest* recvPci, uint8_t* recv, uint32_t* recvLength) {
    if (!sendPci || !recvLength) return kScardEInvalidParameter;
    // pcsc-lite's header is two unsigned longs; the caller's length counts the Windows header.
    SCARD_IO_REQUEST sendHeader{sendPci->protocol, sizeof(SCARD_IO_REQUEST)};
    SCARD_IO_REQUEST recvHeader{sendPci->protocol, sizeof(SCARD_IO_REQUEST)};
    DWORD length = *recvLength;
    const ScResult rc = resultFromLibrary(g_lib.transmit(
        static_cast<SCARDHANDLE>(card), &sendHeader, send, sendLength, &recvHeader, recv, &length));
    if (rc != kScardSuccess) {
        *recvLength = 0;
        return rc;
    }
    if (!fits(length, *recvLength)) {
        *recvLength = 0;
        return kScardEInsufficientBuffer;
    }
    *recvLength = static_cast<uint32_t>(length);
    if (recvPci) recvPci->protocol = static_cast<uint32_t>(recvHeader.dwProtocol);
    return rc;
}

ScResult control(ScHandle card, uint32_t controlCode, const void* in, uint32_t inLength, void* out,
                 uint32_t outSize, uint32_t* returned) {
    DWORD got = 0;
    const ScResult rc = resultFromLibrary(g_lib.control(static_cast<SCARDHANDLE>(card), controlCode,
                                                        in, inLength, out, outSize, &got));
    uint32_t length = 0;
    ScResult result = rc;
    if (rc == kScardSuccess) {
        if (fits(got, outSize)) {
            length = static_cast<uint32_t>(got);
        } else {
            result = kScardEInsufficientBuffer;
        }
    }
    if (returned) *returned = length;
    return result;
}

ScResult disconnect(ScHandle card, uint32_t disposition) {
    return resultFromLibrary(g_lib.disconnect(static_cast<SCARDHANDLE>(card), disposition));
}

ScResult releaseContext(ScContext context) {
    return resultFromLibrary(g_lib.releaseContext(static_cast<SCARDCONTEXT>(context)));
}

ScResult listReaders(ScContext context, const char* groups, char* readers, uint32_t* length) {
    if (!length) return kScardEInvalidParameter;
    const bool autoAllocate = *length == kAutoAllocate;
    DWORD l = autoAllocate ? SCARD_AUTOALLOCATE : *length;
    const ScResult rc = resultFromLibrary(
        g_lib.listReaders(static_cast<SCARDCONTEXT>(context), groups, readers, &l));
    if (rc != kScardSuccess) {
        *length = 0;
        if (autoAllocate && readers) *reinterpret_cast<char**>(readers) = nullptr;
        return rc;
    }
    if (!autoAllocate && !fits(l, *length)) {
        *length = 0;
        return kScardEInsufficientBuffer;
    }
    *length = static_cast<uint32_t>(l);
    return rc;
}

ScResult getAttrib(ScHandle card, uint32_t attrId, uint8_t* attr, uint32_t* length) {
    if (!length) return kScardEInvalidParameter;
    DWORD l = *length;
    const ScResult rc =
        resultFromLibrary(g_lib.getAttrib(static_cast<SCARDHANDLE>(card), attrId, attr, &l));
    if (rc != kScardSuccess) {
        *length = 0;
        return rc;
    }
    if (!fits(l, *length)) {
        *length = 0;
        return kScardEInsufficientBuffer;
    }
    *length = static_cast<uint32_t>(l);
    return rc;
}

ScResult status(ScHandle card, char* readerName, uint32_t* readerLength, uint32_t* state,
                uint32_t* protocol, uint8_t* atr, uint32_t* atrLength) {
    DWORD nameLength = readerLength ? *readerLength : 0;
    DWORD atrLen = atrLength ? *atrLength : 0;
    DWORD bits = 0;
    DWORD proto = 0;
    const ScResult rc = resultFromLibrary(g_lib.status(static_cast<SCARDHANDLE>(card), readerName,
                                                       readerLength ? &nameLength : nullptr, &bits,
                                                       &proto, atr, atrLength ? &atrLen : nullptr));
    ScResult result = rc;
    if (rc == kScardSuccess && ((readerLength && !fits(nameLength, *readerLength)) ||
                                (atrLength && !fits(atrLen, *atrLength)))) {
        result = kScardEInsufficientBuffer;
    }
    const bool ok = result == kScardSuccess;
    if (readerLength) *readerLength = ok ? static_cast<uint32_t>(nameLength) : 0;
    if (atrLength) *atrLength = ok ? static_cast<uint32_t>(atrLen) : 0;
    if (state)
        *state = ok ? cardStateFromLibrary(bits, static_cast<uint32_t>(proto)) : kCardUnknown;
    if (protocol) *protocol = ok ? static_cast<uint32_t>(proto) : 0;
    return result;
}

ScResult freeMemory(ScContext context, const void* memory) {
    return resultFromLibrary(g_lib.freeMemory(static_cast<SCARDCONTEXT>(context), memory));
}

ScResult getStatusChange(ScContext context, uint32_t timeout, ReaderState* states, uint32_t count) {
    if (count > 0 && !states) return kScardEInvalidParameter;
    std::vector<SCARD_READERSTATE> lib(count);
    for (uint32_t i = 0; i < count; ++i) {
        lib[i].szReader = states[i].reader;
        lib[i].pvUserData = states[i].userData;
        lib[i].dwCurrentState = states[i].currentState;
        lib[i].dwEventState = states[i].eventState;
        lib[i].cbAtr = 0;
    }
    const ScResult rc = resultFromLibrary(g_lib.getStatusChange(
        static_cast<SCARDCONTEXT>(context), timeout, count ? lib.data() : nullptr, count));
    for (uint32_t i = 0; i < count; ++i) {
        states[i].eventState = static_cast<uint32_t>(lib[i].dwEventState);
        const size_t atrLength =
            lib[i].cbAtr <= sizeof(lib[i].rgbAtr) ? static_cast<size_t>(lib[i].cbAtr) : 0;
        std::memcpy(states[i].atr, lib[i].rgbAtr, atrLength);
        states[i].atrLength = static_cast<uint32_t>(atrLength);
    }
    return rc;
}

ScResult reconnect(ScHandle card, uint32_t shareMode, uint32_t preferredProtocols,
                   uint32_t initialization, uint32_t* activeProtocol) {
    DWORD active = 0;
    const ScResult rc = resultFromLibrary(g_lib.reconnect(
        static_cast<SCARDHANDLE>(card), shareMode, preferredProtocols, initialization, &active));
    if (activeProtocol && rc == kScardSuccess) *activeProtocol = static_cast<uint32_t>(active);
    return rc;
}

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
    }
    if (!out) return;
    *out = EntryPoints{
        g_lib.establishContext ? &establishContext : nullptr,
        g_lib.connect ? &connect : nullptr,
        g_lib.transmit ? &transmit : nullptr,
        g_lib.control ? &control : nullptr,
        g_lib.disconnect ? &disconnect : nullptr,
        g_lib.releaseContext ? &releaseContext : nullptr,
        g_lib.listReaders ? &listReaders : nullptr,
        g_lib.getAttrib ? &getAttrib : nullptr,
        g_lib.status ? &status : nullptr,
        g_lib.freeMemory ? &freeMemory : nullptr,
        g_lib.getStatusChange ? &getStatusChange : nullptr,
        g_lib.reconnect ? &reconnect : nullptr,
    };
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
