// The PC/SC library as the CT-API core and the signature API see it: the Windows calling shape
// (32-bit DWORD and LONG, card states 0-6, Windows result values), served by pcsc-lite.
// Everything in which pcsc-lite differs from the Windows library is settled here and nowhere
// else: names, results, card states, control codes, card power. The codes and records of the
// maker's drivers are in ccid_codes.h, the part-10 feature list in pcsc_features.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::platform::pcsc {

using ScResult = int32_t;     // a Windows LONG result
using ScContext = uintptr_t;  // SCARDCONTEXT, 0 = none
using ScHandle = uintptr_t;   // SCARDHANDLE, 0 = none

constexpr ScResult scResult(uint32_t v) { return static_cast<ScResult>(v); }

// Results the callers reason in, with their Windows values.
inline constexpr ScResult kScardSuccess = 0;
inline constexpr ScResult kErrorInvalidFunction = 1;
inline constexpr ScResult kErrorInvalidHandle = 6;
inline constexpr ScResult kErrorBadCommand = 22;
inline constexpr ScResult kErrorCrc = 23;
inline constexpr ScResult kErrorInvalidParameter = 87;
inline constexpr ScResult kErrorNoMediaInDrive = 1112;
inline constexpr ScResult kErrorIoDevice = 1117;
inline constexpr ScResult kErrorLogonFailure = 1326;
inline constexpr ScResult kScardFInternalError = scResult(0x80100001);
inline constexpr ScResult kScardECancelled = scResult(0x80100002);
inline constexpr ScResult kScardEInvalidHandle = scResult(0x80100003);
inline constexpr ScResult kScardEInvalidParameter = scResult(0x80100004);
inline constexpr ScResult kScardEInvalidTarget = scResult(0x80100005);
inline constexpr ScResult kScardENoMemory = scResult(0x80100006);
inline constexpr ScResult kScardFWaitedTooLong = scResult(0x80100007);
inline constexpr ScResult kScardEInsufficientBuffer = scResult(0x80100008);
inline constexpr ScResult kScardEUnknownReader = scResult(0x80100009);
inline constexpr ScResult kScardETimeout = scResult(0x8010000A);
inline constexpr ScResult kScardESharingViolation = scResult(0x8010000B);
inline constexpr ScResult kScardENoSmartcard = scResult(0x8010000C);
inline constexpr ScResult kScardEUnknownCard = scResult(0x8010000D);
inline constexpr ScResult kScardECantDispose = scResult(0x8010000E);
inline constexpr ScResult kScardEProtoMismatch = scResult(0x8010000F);
inline constexpr ScResult kScardENotReady = scResult(0x80100010);
inline constexpr ScResult kScardEInvalidValue = scResult(0x80100011);
inline constexpr ScResult kScardESystemCancelled = scResult(0x80100012);
inline constexpr ScResult kScardFCommError = scResult(0x80100013);
inline constexpr ScResult kScardFUnknownError = scResult(0x80100014);
inline constexpr ScResult kScardEInvalidAtr = scResult(0x80100015);
inline constexpr ScResult kScardENotTransacted = scResult(0x80100016);
inline constexpr ScResult kScardEReaderUnavailable = scResult(0x80100017);
inline constexpr ScResult kScardPShutdown = scResult(0x80100018);
inline constexpr ScResult kScardECardUnsupported = scResult(0x8010001C);
inline constexpr ScResult kScardENoService = scResult(0x8010001D);
inline constexpr ScResult kScardENoReadersAvailable = scResult(0x8010002E);
inline constexpr ScResult kScardECommDataLost = scResult(0x8010002F);
inline constexpr ScResult kScardWUnresponsiveCard = scResult(0x80100066);
inline constexpr ScResult kScardWUnpoweredCard = scResult(0x80100067);
inline constexpr ScResult kScardWResetCard = scResult(0x80100068);
inline constexpr ScResult kScardWRemovedCard = scResult(0x80100069);

inline constexpr uint32_t kScopeUser = 0;
inline constexpr uint32_t kShareExclusive = 1;
inline constexpr uint32_t kShareShared = 2;
inline constexpr uint32_t kShareDirect = 3;
inline constexpr uint32_t kProtocolT0 = 1;
inline constexpr uint32_t kProtocolT1 = 2;
// Windows' value; pcsc-lite numbers RAW 4.
inline constexpr uint32_t kProtocolRaw = 0x00010000;
inline constexpr uint32_t kLeaveCard = 0;
inline constexpr uint32_t kResetCard = 1;
inline constexpr uint32_t kUnpowerCard = 2;
inline constexpr uint32_t kAutoAllocate = 0xFFFFFFFFu;
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Card states as SCardStatus reports them on Windows.
inline constexpr uint32_t kCardUnknown = 0;
inline constexpr uint32_t kCardAbsent = 1;
inline constexpr uint32_t kCardPresent = 2;
inline constexpr uint32_t kCardSwallowed = 3;
inline constexpr uint32_t kCardPowered = 4;
inline constexpr uint32_t kCardNegotiable = 5;
inline constexpr uint32_t kCardSpecific = 6;

// Reader event-state bits of SCardGetStatusChange (the same on both platforms).
inline constexpr uint32_t kStateUnaware = 0x0000;
inline constexpr uint32_t kStatePresent = 0x0020;
inline constexpr uint32_t kStateExclusive = 0x0080;
inline constexpr uint32_t kStateInUse = 0x0100;

// Attribute ids used by the core (the same on both platforms).
inline constexpr uint32_t kAttrVendorName = 0x00010100;
inline constexpr uint32_t kAttrVendorIfdType = 0x00010101;
inline constexpr uint32_t kAttrVendorIfdSerialNo = 0x00010103;
inline constexpr uint32_t kAttrAtrString = 0x00090303;

inline constexpr size_t kMaxAtrSize = 33;

// The protocol control header of SCardTransmit in its Windows form.
struct IoRequest {
    uint32_t protocol;
    uint32_t pciLength;
};

// SCARD_READERSTATE in its Windows form.
struct ReaderState {
    const char* reader;
    void* userData;
    uint32_t currentState;
    uint32_t eventState;
    uint32_t atrLength;
    uint8_t atr[36];
};

// The twelve calls the core makes, in the Windows shape, and SCardCancel, which the signature
// API's event wait needs. A null member is an export the library lacks; every caller tests before
// calling.
struct EntryPoints {
    ScResult (*SCardEstablishContext)(uint32_t scope, const void* reserved1, const void* reserved2,
                                      ScContext* context);
    ScResult (*SCardConnectA)(ScContext context, const char* reader, uint32_t shareMode,
                              uint32_t preferredProtocols, ScHandle* card,
                              uint32_t* activeProtocol);
    ScResult (*SCardTransmit)(ScHandle card, const IoRequest* sendPci, const uint8_t* send,
                              uint32_t sendLength, IoRequest* recvPci, uint8_t* recv,
                              uint32_t* recvLength);
    ScResult (*SCardControl)(ScHandle card, uint32_t controlCode, const void* in, uint32_t inLength,
                             void* out, uint32_t outSize, uint32_t* returned);
    ScResult (*SCardDisconnect)(ScHandle card, uint32_t disposition);
    ScResult (*SCardReleaseContext)(ScContext context);
    // With *length == kAutoAllocate, readers is a char** that receives a list to free with
    // SCardFreeMemory.
    ScResult (*SCardListReadersA)(ScContext context, const char* groups, char* readers,
                                  uint32_t* length);
    ScResult (*SCardGetAttrib)(ScHandle card, uint32_t attrId, uint8_t* attr, uint32_t* length);
    // state receives the Windows card state 0-6.
    ScResult (*SCardStatusA)(ScHandle card, char* readerName, uint32_t* readerLength,
                             uint32_t* state, uint32_t* protocol, uint8_t* atr,
                             uint32_t* atrLength);
    ScResult (*SCardFreeMemory)(ScContext context, const void* memory);
    ScResult (*SCardGetStatusChangeA)(ScContext context, uint32_t timeout, ReaderState* states,
                                      uint32_t count);
    ScResult (*SCardReconnect)(ScHandle card, uint32_t shareMode, uint32_t preferredProtocols,
                               uint32_t initialization, uint32_t* activeProtocol);
    // Not one of the twelve: the loader neither needs nor traces it.
    ScResult (*SCardCancel)(ScContext context);
};

inline constexpr size_t kEntryPointCount = 12;

// The Windows export names in the order the loader resolves them.
extern const char* const kEntryPointNames[kEntryPointCount];

// The library's own export name for a Windows export name (pcsc-lite has no A-suffixed names),
// or null for a name that is not one of the twelve.
const char* libraryExportName(const char* windowsName);

// Finds an export of the loaded library by its own name; null when it has none.
using SymbolLookup = void* (*)(void* library, const char* name);

// Resolves the calls through lookup. The library serves every EntryPoints table that this
// function made until the next resolve or clearEntryPoints(): one loaded PC/SC library per
// process.
void resolveEntryPoints(SymbolLookup lookup, void* library, EntryPoints* out);
void clearEntryPoints(EntryPoints* out);

// The calls of the pcsc-lite linked at build time (target zv::pcsc_linked), in the same shape;
// independent of the loaded library above.
const EntryPoints& linkedEntryPoints();

// The code to pass to SCardControl for a Windows control code of the smart-card device type
// (0x0031xxxx, made with SCARD_CTL_CODE(n)): pcsc-lite numbers these 0x42000000 + n. Every other
// code (the maker's driver codes 0x0022xxxx, codes from a reader's feature list) is passed as
// it is.
uint32_t platformControlCode(uint32_t windowsCode);

// Card power as Windows' IOCTL_SMARTCARD_POWER gives it, done the way pcsc-lite can: it has no
// power code. Mode 1 (cold reset) is a reconnect that unpowers the card, mode 2 (warm reset) one
// that resets it, both with the connection's own share mode and protocols; mode 0 (power down)
// ends the connection unpowering the card, since pcsc-lite keeps no card connection to an
// unpowered card. Any other mode does nothing.
enum class PowerCall { None, Reconnect, Disconnect };
struct CardPowerCall {
    PowerCall call;
    uint32_t disposition;  // for SCardReconnect or SCardDisconnect
};
CardPowerCall cardPowerCall(uint32_t mode);

// The Windows card state 0-6 for pcsc-lite's SCardStatus state bits and the protocol the
// handle reported.
uint32_t cardStateFromLibrary(unsigned long stateBits, uint32_t activeProtocol);

// The Windows result for a pcsc-lite result. pcsc-lite reports a missing card as
// SCARD_E_NO_SMARTCARD where Windows reports SCARD_W_REMOVED_CARD, which the recovery rules
// of the core expect.
ScResult resultFromLibrary(long libraryResult);

}  // namespace zv::platform::pcsc
