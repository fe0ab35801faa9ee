// The wrappers that give pcsc-lite's calls the Windows shape (32-bit DWORD and LONG, card
// states 0-6, Windows results), made once per set of library calls: the loaded library's and
// the linked one's. Private to this folder.
#pragma once

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <cstring>
#include <vector>

#include "zv/platform/pcsc.h"

namespace zv::platform::pcsc::detail {

// The library's own calls. The wrappers below are made once per set: the loaded library's, set
// by resolveEntryPoints, and the linked one's.
struct LibraryCalls {
    // A null pointer marks a call the library lacks. entryPointsOver gives such a call a null
    // entry, so the wrappers call through their own pointer untested. The types come from
    // pcsc-lite's declarations, so a changed signature shows up when compiling.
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
    decltype(&::SCardCancel) cancel;
};

// A length the library reports must fit the buffer the caller gave it.
inline bool fits(DWORD reported, uint32_t size) { return reported <= size; }

// Protocol masks: T=0 and T=1 have the same bits on both sides, RAW has not.
inline DWORD libraryProtocols(uint32_t windows) {
    // Windows mask 0x00010003 (T0, T1, RAW) becomes 7 here, since RAW moves from bit 16 to value
    // 4. Bits outside these three are dropped.
    return (windows & (kProtocolT0 | kProtocolT1)) |
           ((windows & kProtocolRaw) ? SCARD_PROTOCOL_RAW : 0);
}
inline uint32_t windowsProtocols(DWORD library) {
    // The reverse mapping: library value 4 becomes 0x00010000, and 0 stays 0, so "no protocol"
    // survives the conversion.
    return static_cast<uint32_t>(library & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) |
           ((library & SCARD_PROTOCOL_RAW) ? kProtocolRaw : 0);
}

// L is bound at compile time to one LibraryCalls object, which gives each set its own plain
// functions whose addresses fit EntryPoints without a context argument. The pointers inside L are
// read at each call, so a table made earlier follows later changes to its set.
template <const LibraryCalls& L>
ScResult establishContext(uint32_t scope, const void* r1, const void* r2, ScContext* context) {
    SCARDCONTEXT c = 0;
    const ScResult rc = resultFromLibrary(L.establishContext(scope, r1, r2, &c));
    // The caller's handle is written on failure too, as 0, which means no context.
    if (context) *context = rc == kScardSuccess ? static_cast<ScContext>(c) : 0;
    return rc;
}

template <const LibraryCalls& L>
ScResult connect(ScContext context, const char* reader, uint32_t shareMode,
                 uint32_t preferredProtocols, ScHandle* card, uint32_t* activeProtocol) {
    SCARDHANDLE h = 0;
    DWORD active = 0;
    const ScResult rc =
        resultFromLibrary(L.connect(static_cast<SCARDCONTEXT>(context), reader, shareMode,
                                    libraryProtocols(preferredProtocols), &h, &active));
    if (card) *card = rc == kScardSuccess ? static_cast<ScHandle>(h) : 0;
    // Written whatever the result. active starts at 0, so a failed connect that leaves it alone
    // reports no protocol.
    if (activeProtocol) *activeProtocol = windowsProtocols(active);
    return rc;
}

template <const LibraryCalls& L>
ScResult transmit(ScHandle card, const IoRequest* sendPci, const uint8_t* send, uint32_t sendLength,
                  IoRequest* recvPci, uint8_t* recv, uint32_t* recvLength) {
    if (!sendPci || !recvLength) return kScardEInvalidParameter;
    // pcsc-lite's header is two unsigned longs; the caller's length counts the Windows header.
    SCARD_IO_REQUEST sendHeader{libraryProtocols(sendPci->protocol), sizeof(SCARD_IO_REQUEST)};
    // Starts with the send protocol, so the receive header has a defined value even if the library
    // does not fill it in.
    SCARD_IO_REQUEST recvHeader{sendHeader.dwProtocol, sizeof(SCARD_IO_REQUEST)};
    // DWORD can be wider than 32 bits, so the library gets a local copy; handing it the caller's
    // uint32_t pointer could let it write past the variable. The other wrappers use local lengths
    // for the same reason.
    DWORD length = *recvLength;
    const ScResult rc = resultFromLibrary(L.transmit(static_cast<SCARDHANDLE>(card), &sendHeader,
                                                     send, sendLength, &recvHeader, recv, &length));
    if (rc != kScardSuccess) {
        *recvLength = 0;
        return rc;
    }
    // Compared at full DWORD width before narrowing. A reported 300 for a 258-byte buffer gives
    // kScardEInsufficientBuffer and length 0, although the exchange with the card has already
    // taken place.
    if (!fits(length, *recvLength)) {
        *recvLength = 0;
        return kScardEInsufficientBuffer;
    }
    *recvLength = static_cast<uint32_t>(length);
    // Only the protocol is handed back; the caller's pciLength keeps its value.
    if (recvPci) recvPci->protocol = windowsProtocols(recvHeader.dwProtocol);
    return rc;
}

template <const LibraryCalls& L>
ScResult control(ScHandle card, uint32_t controlCode, const void* in, uint32_t inLength, void* out,
                 uint32_t outSize, uint32_t* returned) {
    DWORD got = 0;
    const ScResult rc = resultFromLibrary(
        L.control(static_cast<SCARDHANDLE>(card), controlCode, in, inLength, out, outSize, &got));
    // Stays 0 unless the call succeeded and its length fits, so a caller that ignores the result
    // still sees no answer bytes.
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

template <const LibraryCalls& L>
ScResult disconnect(ScHandle card, uint32_t disposition) {
    // The disposition needs no conversion: leave, reset and unpower are 0, 1 and 2 on both sides.
    return resultFromLibrary(L.disconnect(static_cast<SCARDHANDLE>(card), disposition));
}

template <const LibraryCalls& L>
ScResult releaseContext(ScContext context) {
    return resultFromLibrary(L.releaseContext(static_cast<SCARDCONTEXT>(context)));
}

template <const LibraryCalls& L>
ScResult listReaders(ScContext context, const char* groups, char* readers, uint32_t* length) {
    if (!length) return kScardEInvalidParameter;
    // The marker is recognised in its 32-bit form and replaced by the library's own constant.
    // Merely widening 0xFFFFFFFF to a 64-bit DWORD would not give SCARD_AUTOALLOCATE, and the
    // library would take it for a buffer size.
    const bool autoAllocate = *length == kAutoAllocate;
    DWORD l = autoAllocate ? SCARD_AUTOALLOCATE : *length;
    const ScResult rc =
        resultFromLibrary(L.listReaders(static_cast<SCARDCONTEXT>(context), groups, readers, &l));
    if (rc != kScardSuccess) {
        *length = 0;
        // In this mode readers is really the address of a char*. Nulling that pointer on failure
        // keeps the caller from using or freeing an indeterminate one.
        if (autoAllocate && readers) *reinterpret_cast<char**>(readers) = nullptr;
        return rc;
    }
    // With automatic allocation *length held the marker and not a buffer size, so there is nothing
    // to compare against.
    if (!autoAllocate && !fits(l, *length)) {
        *length = 0;
        return kScardEInsufficientBuffer;
    }
    *length = static_cast<uint32_t>(l);
    return rc;
}

// The driver refused the attribute: it does not know the tag, or failed it as a request it does
// not serve.
inline bool refused(LONG libraryResult) {
    return libraryResult == SCARD_E_UNSUPPORTED_FEATURE || libraryResult == SCARD_E_NOT_TRANSACTED;
}

// Windows' resource manager answers SCARD_ATTR_ATR_STRING from its own record of the card,
// whatever the driver supports; pcsc-lite asks the driver, and many (vpcd among them) refuse it.
// The record is what SCardStatus reports. Same length rules as the driver's answer: a null
// buffer asks for the length, a buffer too small for the ATR gets nothing.
template <const LibraryCalls& L>
ScResult atrFromStatus(ScHandle card, LONG refusal, uint8_t* attr, uint32_t* length) {
    if (!L.status) return resultFromLibrary(refusal);
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof(atr);
    DWORD bits = 0;
    DWORD protocol = 0;
    const ScResult rc = resultFromLibrary(L.status(static_cast<SCARDHANDLE>(card), nullptr, nullptr,
                                                   &bits, &protocol, atr, &atrLength));
    // The caller's size is saved before *length is cleared; from here on, every failing return
    // leaves the length at 0.
    const uint32_t size = *length;
    *length = 0;
    if (rc != kScardSuccess) return rc;
    // No card, no ATR to answer: the driver's refusal stands.
    if (atrLength == 0 || atrLength > sizeof(atr)) return resultFromLibrary(refusal);
    // For a 20-byte ATR, a 16-byte buffer gets this error with length 0, while a null attr gets
    // success with length 20.
    if (attr && atrLength > size) return kScardEInsufficientBuffer;
    if (attr) std::memcpy(attr, atr, atrLength);
    *length = static_cast<uint32_t>(atrLength);
    return kScardSuccess;
}

template <const LibraryCalls& L>
ScResult getAttrib(ScHandle card, uint32_t attrId, uint8_t* attr, uint32_t* length) {
    if (!length) return kScardEInvalidParameter;
    DWORD l = *length;
    const LONG library = L.getAttrib(static_cast<SCARDHANDLE>(card), attrId, attr, &l);
    // Tested on the raw library result, before it is mapped to a Windows one. The library wrote
    // its length to l, so *length still holds the buffer size that atrFromStatus needs. Refusals
    // of other attributes go back to the caller as errors.
    if (attrId == kAttrAtrString && refused(library)) {
        return atrFromStatus<L>(card, library, attr, length);
    }
    const ScResult rc = resultFromLibrary(library);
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

template <const LibraryCalls& L>
ScResult status(ScHandle card, char* readerName, uint32_t* readerLength, uint32_t* state,
                uint32_t* protocol, uint8_t* atr, uint32_t* atrLength) {
    // Both lengths are optional. A missing one is passed to the library as a null pointer, and its
    // local copy is then ignored.
    DWORD nameLength = readerLength ? *readerLength : 0;
    DWORD atrLen = atrLength ? *atrLength : 0;
    DWORD bits = 0;
    DWORD proto = 0;
    const ScResult rc = resultFromLibrary(L.status(static_cast<SCARDHANDLE>(card), readerName,
                                                   readerLength ? &nameLength : nullptr, &bits,
                                                   &proto, atr, atrLength ? &atrLen : nullptr));
    ScResult result = rc;
    // One length that does not fit fails the whole call, even if the other output is complete.
    if (rc == kScardSuccess && ((readerLength && !fits(nameLength, *readerLength)) ||
                                (atrLength && !fits(atrLen, *atrLength)))) {
        result = kScardEInsufficientBuffer;
    }
    // All the values written below depend on this, so a failure yields zero lengths, kCardUnknown
    // and protocol 0 rather than a mix of old and new values.
    const bool ok = result == kScardSuccess;
    if (readerLength) *readerLength = ok ? static_cast<uint32_t>(nameLength) : 0;
    if (atrLength) *atrLength = ok ? static_cast<uint32_t>(atrLen) : 0;
    if (state) *state = ok ? cardStateFromLibrary(bits, windowsProtocols(proto)) : kCardUnknown;
    if (protocol) *protocol = ok ? windowsProtocols(proto) : 0;
    return result;
}

template <const LibraryCalls& L>
ScResult freeMemory(ScContext context, const void* memory) {
    // The list has to go back to the library that allocated it, so take listReaders and freeMemory
    // from the same table.
    return resultFromLibrary(L.freeMemory(static_cast<SCARDCONTEXT>(context), memory));
}

template <const LibraryCalls& L>
ScResult getStatusChange(ScContext context, uint32_t timeout, ReaderState* states, uint32_t count) {
    // A null array is accepted with a count of 0, and the library then gets a null pointer as
    // well.
    if (count > 0 && !states) return kScardEInvalidParameter;
    // The entries are copied one by one because the layouts differ: pcsc-lite's fields are DWORDs
    // and its ATR array has another size than the 36 bytes of ReaderState.
    std::vector<SCARD_READERSTATE> lib(count);
    for (uint32_t i = 0; i < count; ++i) {
        lib[i].szReader = states[i].reader;
        lib[i].pvUserData = states[i].userData;
        lib[i].dwCurrentState = states[i].currentState;
        // Preloaded so that an entry the library leaves untouched comes back with its event state
        // unchanged.
        lib[i].dwEventState = states[i].eventState;
        lib[i].cbAtr = 0;
    }
    const ScResult rc = resultFromLibrary(L.getStatusChange(
        static_cast<SCARDCONTEXT>(context), timeout, count ? lib.data() : nullptr, count));
    // Copied back whatever the result, so after a timeout or an error the caller's entries show
    // what the library left in them.
    for (uint32_t i = 0; i < count; ++i) {
        states[i].eventState = static_cast<uint32_t>(lib[i].dwEventState);
        // An ATR length larger than the library's own array counts as no ATR. Bytes of atr beyond
        // atrLength keep their earlier contents, so readers must go by atrLength.
        const size_t atrLength =
            lib[i].cbAtr <= sizeof(lib[i].rgbAtr) ? static_cast<size_t>(lib[i].cbAtr) : 0;
        std::memcpy(states[i].atr, lib[i].rgbAtr, atrLength);
        states[i].atrLength = static_cast<uint32_t>(atrLength);
    }
    return rc;
}

template <const LibraryCalls& L>
ScResult reconnect(ScHandle card, uint32_t shareMode, uint32_t preferredProtocols,
                   uint32_t initialization, uint32_t* activeProtocol) {
    DWORD active = 0;
    const ScResult rc = resultFromLibrary(L.reconnect(static_cast<SCARDHANDLE>(card), shareMode,
                                                      libraryProtocols(preferredProtocols),
                                                      initialization, &active));
    // Unlike connect, a failed reconnect leaves the caller's protocol value as it was.
    if (activeProtocol && rc == kScardSuccess) *activeProtocol = windowsProtocols(active);
    return rc;
}

template <const LibraryCalls& L>
ScResult cancel(ScContext context) {
    // Ends a getStatusChange that is blocked on the same context, so it is meant to be called from
    // another thread.
    return resultFromLibrary(L.cancel(static_cast<SCARDCONTEXT>(context)));
}

template <const LibraryCalls& L>
EntryPoints entryPointsOver() {
    // The initialisers are positional and must follow the member order of EntryPoints. The
    // compiler would not notice releaseContext and cancel being swapped, since their types are the
    // same. Null pointers are tested here, once, so L must be filled in before the table is made:
    // a call added to L later stays null in a table that already exists.
    return EntryPoints{
        L.establishContext ? &establishContext<L> : nullptr,
        L.connect ? &connect<L> : nullptr,
        L.transmit ? &transmit<L> : nullptr,
        L.control ? &control<L> : nullptr,
        L.disconnect ? &disconnect<L> : nullptr,
        L.releaseContext ? &releaseContext<L> : nullptr,
        L.listReaders ? &listReaders<L> : nullptr,
        L.getAttrib ? &getAttrib<L> : nullptr,
        L.status ? &status<L> : nullptr,
        L.freeMemory ? &freeMemory<L> : nullptr,
        L.getStatusChange ? &getStatusChange<L> : nullptr,
        L.reconnect ? &reconnect<L> : nullptr,
        L.cancel ? &cancel<L> : nullptr,
    };
}

}  // namespace zv::platform::pcsc::detail
