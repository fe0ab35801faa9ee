// What a card terminal tells about itself: the four files every terminal answers in CT_data
// (FF10, FF11, FFEE, FFEF), the file tree a native-protocol terminal keeps on the host with its
// terminal identity record, the capability flags taken from the reader's identity bytes, the
// manufacturer data object of GET STATUS, and the query that tells whether a PC/SC reader runs
// on our own CCID driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTContext.h"
#include "Command.h"
#include "Seam.h"

struct PCSCCCIDInfo;

// ---- Terminal-held files of CT_data ---------------------------------------------------------

// A SELECT FILE of exactly 00 A4 00 00 02 fid, or a READ BINARY 00 B0 00 00 .. of the file
// selected by it, addressed to the terminal. Any such SELECT first forgets the selected file.
// 1: answered (answer and status word in response, *lenr its length, DAD := old SAD, SAD := 1);
// -1: the answer does not fit into *lenr bytes (*lenr := 0, nothing written); 0: not one of
// these files, the command goes on to the reader.
int TerminalHeldFileCommand(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                            uint16_t lenc, uint16_t* lenr, uint8_t* response);

// FF11 carries the numbers of the latest terminal opened in the process; closing any terminal
// clears them.
void TerminalFilesNoteInit(uint16_t ctn, uint16_t pn);
void TerminalFilesNoteClose();

// ---- Manufacturer data object ---------------------------------------------------------------

inline constexpr size_t kManufacturerDataObjectSize = 17;  // tag 46, length 0F, 15 characters
inline constexpr char kTerminalTypeNative[] = "TR505";
inline constexpr char kTerminalTypePCSC[] = "CT???";

// 46 0F "DE" "ZOR" type "V1.70" into out; type is the 5-character terminal type. Returns 17, or
// IS_OVERFLOW (nothing written) when out holds fewer bytes or type is not 5 characters.
int ManufacturerDataObject(uint8_t* out, size_t size, const char* type);

// With option UseOldStyleManufacturerDataObject: an answer that begins 46 0F "DE" "ZOR" gets
// "xxx" as its maker code. True when the answer was changed.
bool OldStyleManufacturerDataObject(uint8_t* answer, size_t length);

// ---- Terminal file tree of native-protocol terminals -----------------------------------------

// Handlers of the terminal-command table.
int TreeSelectFile(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int TreeReadBinary(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int TreeWriteBinary(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int TreeVerify(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int ResetCtOlderCode(CTContext* entry, ParsedCommand* command, uint8_t* response,
                     uint16_t size);  // 20 10
int CardPowerOff(CTContext* entry, ParsedCommand* command, uint8_t* response,
                 uint16_t size);  // 20 14
int CardResetVariant(CTContext* entry, ParsedCommand* command, uint8_t* response,
                     uint16_t size);  // 20 1F
int InterfaceStateQuery(CTContext* entry, ParsedCommand* command, uint8_t* response,
                        uint16_t size);  // 80 61

// The file commands of a PC/SC terminal that the reader did not answer: the command runs on the
// host's tree with the terminal's stored identity, answered within size bytes with the status
// word the handler set. The answer length, or a negative internal status (nothing answered).
int TerminalFileHostAnswer(CTContext* entry, const uint8_t* command, uint16_t lenc,
                           uint8_t* response, uint16_t size);

// ---- Terminal identity -------------------------------------------------------------------------

inline constexpr size_t kTerminalIdentityRecordSize = 78;

// The read generator of file 3F00/0020: writes the identity record and sets the capability
// flags from the reader type. Returns 78, or IS_OVERFLOW when size is smaller.
int TerminalIdentityRecord(CTContext* entry, uint8_t* out, uint16_t size);

// Capability flags and card clock from the identity bytes; resets the tree state.
void LoadTerminalCapabilities(CTContext* entry);
// LoadTerminalCapabilities and a fresh command state of the native link.
void RefreshTerminalIdentity(CTContext* entry);
// At the port close.
void FreeTreeState(CTContext* entry);
// The id of the file the host's tree has selected; 0 when none is.
uint16_t TerminalFileSelectedId(const CTContext* entry);

// What the identity and the card handlers ask of the native link and the card engine, which
// install their functions here when they arrive. A missing entry is a reader that cannot give
// the answer; the card handlers then answer 6D 00.
struct TerminalLinkServices {
    // The reader's version bytes (identity) and configuration bytes: the number of bytes put
    // into out, or a negative status.
    int (*readIdentity)(CTContext* entry, uint8_t* out, uint16_t capacity);
    int (*readConfiguration)(CTContext* entry, uint8_t* out, uint16_t capacity);
    // Resets the card of the first slot with ATR mode P2 (variant 1 for 20 10, 0 for 20 1F):
    // ATR bytes put into response, status word left in the command's status.
    int (*resetCard)(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size,
                     int variant);
    int (*powerOffCard)(CTContext* entry);
    void (*resetCommandState)(CTContext* entry);
    void (*clearA0Marker)(CTContext* entry);
};
// Installed at attach by the block and native links; tests put theirs in with an Override.
extern Seam<const TerminalLinkServices*> g_TerminalLinkServices;
// The installed services, or a table without any.
const TerminalLinkServices& terminalLinkServices();

// ---- Our own CCID driver -----------------------------------------------------------------------

// Asks the driver behind ccid->card for its driver information (exactly 8 bytes: identified) and
// its CCID class descriptor (exactly 54 bytes: the PIN support bits). 0, or -2 when the PC/SC
// library has no SCardControl, ccid is null, or either answer is not what our driver gives.
int CCIDQueryDriverInfo(PCSCCCIDInfo* ccid);
