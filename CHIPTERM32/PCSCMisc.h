// The PC/SC half of the port layer: the PC/SC library loaded at run time, the SCard calls of the
// PC/SC port with their trace entries and recovery rules, the reader selection by a port's
// device field (a reader name or a bracketed selector), reader-direct CT-BCS commands, reader
// attributes and the reader's version text; also the terminal-command emulation's GET STATUS,
// card reset and EJECT ICC, and the ATR parser.
//
// Every operation works on one terminal's PortData; the PC/SC port driver (ct_pcsc) creates,
// fills and frees it and owns open, close and transmit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Seam.h"
#include "zv/platform/pcsc.h"

struct CTContext;

using ScResult = zv::platform::pcsc::ScResult;
using ScContext = zv::platform::pcsc::ScContext;
using ScHandle = zv::platform::pcsc::ScHandle;

// The loaded PC/SC library, one for the process. Loads and unloads are serialised by the
// loader; the entry points change only while no terminal holds a use.
struct PCSCEntryPoints {
    intptr_t module;  // 0 = not loaded
    unsigned useCount;
    zv::platform::pcsc::EntryPoints fn;
};
extern PCSCEntryPoints g_PCSCEntryPoints;

enum PortDataState : int32_t {
    PCSC_STATE_LIBRARY = 1,     // library loaded, no context
    PCSC_STATE_CONTEXT = 2,     // context established, no card connection
    PCSC_STATE_CONNECTED = 3,   // hCard valid
    PCSC_STATE_NO_LIBRARY = 4,  // the port cannot work
    PCSC_STATE_NO_CONTEXT = 5,  // establishing the context failed
};

// The answer of the maker's CCID driver, filled by the driver query during the open.
struct PCSCCCIDInfo {
    uint32_t identified;  // 1 once IOCTL_CCID_DRIVER_INFO answered with 8 bytes
    ScContext context;
    ScHandle card;
    uint8_t driverInfo[8];
    uint8_t classDescriptor[54];
    uint32_t pinVerifySupported;
    uint32_t pinModifySupported;
};

struct PCSCFeature {
    uint32_t tag;
    uint32_t code;  // as read from the reader, 0 = not offered
    const char* name;
    uint32_t swappedCode;  // the same with its four bytes reversed
};

inline constexpr size_t kPCSCFeatureCount = 11;
inline constexpr size_t kPCSCReaderNameSize = 260;

struct PortData {
    char readerName[kPCSCReaderNameSize];
    ScContext hContext;
    ScHandle hCard;
    int32_t state;  // PortDataState
    uint32_t shareMode;
    uint32_t preferredProtocols;
    uint32_t activeProtocol;
    uint32_t cardState;  // 0-6 of the last successful SCardStatus
    uint32_t PCSCParam1;
    uint32_t PCSCParam0;
    CTContext* owner;
    uint32_t cardRequested;
    unsigned retryBudget;
    uint32_t powerControlAllowed;
    PCSCCCIDInfo ccid;
    PCSCFeature features[kPCSCFeatureCount];  // index = tag - 1
    uint32_t hasDisplay;
    uint32_t hasKeypad;
    uint32_t PCSCParam4;
};

// What the emulation asks of the host's terminal-held files (the terminal files of the native
// readers), installed at attach: the manufacturer data object of a PC/SC terminal with its
// status word left out (the bytes, or a negative status), the identifier of the file selected
// on the host, and the host's answer to SELECT FILE, READ BINARY or WRITE BINARY (its length,
// status word included, or a negative status). Without it the host has no files: GET STATUS of
// the manufacturer and the file commands are the reader's alone.
struct PCSCHostFiles {
    int (*manufacturerDataObject)(uint8_t* out, size_t size);
    uint16_t (*selectedId)(const CTContext* entry);
    int (*answer)(CTContext* entry, const uint8_t* command, uint16_t length, uint8_t* response,
                  uint16_t size);
};
extern Seam<const PCSCHostFiles*> g_PCSCHostFiles;

// Writes the eleven feature entries: tags 1 to 11 with their names, codes 0.
void PCSCResetFeatures(PortData* pd);
// The feature entry of a tag 1 to 11, or null.
PCSCFeature* PCSCFeatureByTag(PortData* pd, uint32_t tag);
// The control code to send for a listed feature (0 when it is not offered): the maker's readers
// get the code as read, least significant byte first; every other reader the part-10 order its
// driver wrote.
uint32_t PCSCFeatureCode(const PortData* pd, uint32_t tag);

// Selector keys: {key text, id, attribute id, value, present}.
enum PCSCSelectorKeyId : int {
    PCSC_KEY_SN = 1,
    PCSC_KEY_RDR = 2,
    PCSC_KEY_CNT = 3,
    PCSC_KEY_SMEM = 4,
    PCSC_KEY_RWT = 5,
    PCSC_KEY_ATR = 6,
    PCSC_KEY_IDX = 7,
};

inline constexpr size_t kPCSCSelectorValueSize = 260;

struct PCSCSelectorKey {
    const char* key;  // null ends the table
    int id;
    uint32_t attributeId;
    char value[kPCSCSelectorValueSize];
    uint32_t present;
};

// The process-wide key table; keeps the values of the last parse.
extern PCSCSelectorKey PCSCSelectorKeyTable[];

// The module handle (positive) on success, -1 when no PC/SC library could be loaded, -2 when a
// required entry point is missing (the use is then dropped again).
intptr_t PCSCLoadPCSCLibrary();
// Drops one use; 1, or 0 for a null argument. The caller's handle becomes 0.
int PCSCUnloadPCSCLibrary(intptr_t* module);

ScResult PCSCEstablishSCardContext(PortData* pd);
ScResult PCSCConnectSCard(PortData* pd);
// PCSCConnectSCard with the share mode set: exclusive for T=0 or T=1 (for a card that offers
// neither, exclusive RAW; when that is refused too, the result of the T=0 or T=1 attempt), or
// direct, which needs no card.
ScResult connectExclusive(PortData* pd);
ScResult connectDirect(PortData* pd);
// The connect result for a card pcsc-lite cannot connect with T=0 or T=1.
bool cardWithoutIsoProtocol(ScResult rc);
ScResult PCSCDisconnectSCard(PortData* pd);
ScResult PCSCReleaseSCardContext(PortData* pd);
// Brings the connection back after an error: 0, an SCard result or -128.
ScResult PCSCResyncSCardConnection(PortData* pd);
// The card state 0 to 6 (0 also when it cannot be read).
uint32_t PCSCGetCardState(PortData* pd);
ScResult PCSCGetAttribute(PortData* pd, uint32_t attributeId, uint8_t* buffer, uint32_t size,
                          uint32_t* length);
// Card power: mode 0 powers the card down, 1 is a cold reset, 2 a warm reset. SCard result, or
// -1 when power control is not allowed or not possible.
ScResult PCSCPowerICC(PortData* pd, uint32_t mode);
// One CT-BCS command to the reader itself. SCard result, -1 when reader-direct commands are
// forbidden, 0 when SCardControl is missing (nothing sent; *responseLength becomes 0).
ScResult PCSCReaderDirectControl(PortData* pd, uint8_t dad, uint8_t sad, const uint8_t* command,
                                 uint16_t commandLength, uint8_t* response,
                                 uint16_t* responseLength);
// One part-10 request with a feature's code. Flags bit 0: a reader of another maker gets the
// standard PIN structures (four-byte data length) and the code most significant byte first; the
// maker's reader the one-byte-length form and the code as its list gave it. SCardControl's
// result; *returned is the answer length.
ScResult PCSCSendFeatureRequest(PortData* pd, const uint8_t* input, uint32_t inputLength,
                                uint8_t* output, uint16_t outputSize, uint32_t* returned,
                                const PCSCFeature* feature, uint32_t flags);
int PCSCNoteControlError(PortData* pd, ScResult result);
void PCSCCopyData(const void* source, size_t sourceLength, void* destination,
                  size_t destinationSize, size_t* count);
void PCSCSetICCStatusByte(PortData* pd);
int PCSCGetReaderVersionText(PortData* pd, char* text, size_t size);

int PCSCParseSelector(PCSCSelectorKey* table, const char* text);
PCSCSelectorKey* PCSCFindSelectorKey(PCSCSelectorKey* table, int id);

// The reader list as a double-NUL-terminated multi-string. *fromLibrary tells whether it came
// from PC/SC and must be freed with SCardFreeMemory on the same context; otherwise it is a
// static empty list.
const char* PCSCListPortReaders(PortData* pd, bool* fromLibrary);
struct PCSCContextHolder {
    ScContext context;  // established when 0; the caller releases it
};
const char* PCSCListReaders(PCSCContextHolder* holder, bool* fromLibrary);

ScResult PCSCConnectReaderDirect(const char* readerName, zv::platform::pcsc::ReaderState* state,
                                 ScContext context, ScHandle* card);

// The reader name for a port's device field: mode 0 parses a field that begins with "[" and
// copies any other, mode 1 always parses, any other mode always copies. Returns the buffer, or
// null for a null device field.
char* PCSCGetDeviceNameFromPortDeviceName(PortData* pd, const char* device, char* name, size_t size,
                                          int mode);

// ---- Terminal-command emulation (rows of PCSCCTCommandTable) ----------------------------------
// Same contract as every emulation handler: the answer length with its status word, 0 to
// decline (the reader gets the command), or a negative internal status. An answer that does
// not fit into size bytes is IS_INVALID, never a cut one.

// GET STATUS (20 13): the manufacturer data object (P2 46) and the functional units (P2 81)
// from the reader when it knows them, else from the host; the card status object (P2 80, and
// P1 1) from the card state.
int PCSCCTAPICmdGetStatus(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                          uint16_t length, uint8_t* response, uint16_t size);
// 20 14: cold reset of the card; 20 15 (EJECT ICC): the card powered down.
int PCSCCTAPICmdResetICC(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                         uint16_t length, uint8_t* response, uint16_t size);
int PCSCCTAPICmdEjectICC(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                         uint16_t length, uint8_t* response, uint16_t size);

// What the ATR parser takes from an ATR. Interface bytes TAi..TDi (i = 1 to 4) sit at index
// i - 1; an absent byte holds its ISO/IEC 7816-3 default and leaves its bit in present[i - 1]
// clear (0x01 TA, 0x02 TB, 0x04 TC, 0x08 TD).
struct PCSCATRInfo {
    uint8_t TS;
    uint8_t T0;
    uint8_t TA[4];
    uint8_t TB[4];
    uint8_t TC[4];
    uint8_t TD[4];
    uint8_t present[4];
    uint8_t lastProtocol;  // low nibble of the last TD present; 0 (T=0) without one
    uint8_t historicalCount;
    uint8_t historical[15];
};

// Fills info from an ATR. 0, or -1 when the ATR ends before the bytes its format bytes
// announce: info then holds what was there (historicalCount only the historical bytes present).
// A last protocol of 14 carries no historical bytes for the caller.
int PCSCParseATR(const uint8_t* atr, size_t length, PCSCATRInfo* info);
