// The records every layer of the CT-API core works on: one open card terminal (`CTContext`) and
// the port driver's area inside it (`PortDriverState`). Fields keep their documented order; the
// modules that own a group of fields are named beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CTTypes.h"
#include "CardEngineState.h"

struct CTContext;
struct PortData;      // PC/SC port data, owned by the PC/SC port driver
struct TreeState;     // terminal file tree position, owned by the terminal files
struct PromptWindow;  // prompt window of the running command

// The host's view of a memory card in a native-protocol reader (MemoryCardCommands).
struct MemoryCardState {
    uint8_t selectedFile = 0;     // 0 none, 1 file 3F01, 2 file 3F81, 3 file 3F82
    uint8_t descriptor[10] = {};  // size (LE), size again, access byte, five zero bytes
    uint8_t appCardPresent = 0;   // the card carries the application layout
    uint8_t appSelected = 0;      // the application was selected by name
    uint8_t image[256] = {};      // the card's first 256 bytes as last examined
};

// Per-terminal record of the COM and USB converter port drivers.
struct PortDriverState {
    uint32_t CWT = 0;            // character waiting time, ms
    uint32_t UseCRC = 0;         // epilogue of received frames: 0 LRC, else CRC-16
    uint32_t EpilogueValue = 0;  // running epilogue check of the frame being received
    uint32_t DsrSilent = 0;      // reader did not raise DSR on the last block-protocol reset
    void* Handle = nullptr;      // the open port
    char DeviceName[128] = {};
    uint32_t Timeouts[5] =
        {};                // read interval, read multiplier, read constant, write mult., const.
    char PnPId[256] = {};  // served as terminal file FFEE
    uint16_t PnPIdLength = 0;
    uint8_t PnPRaw[256] = {};  // served as terminal file FFEF
    int16_t PnPRawLength = 0;
    uint32_t DTRLowTime = 0;
    uint32_t DSRWaitTime = 0;
    uint32_t PnPCharTime = 0;
    uint32_t Q7PnPWait = 0;
    uint32_t VedaPnPWait = 0;
    // What the raw trace of the link's frames must not show, set by the link layer: bytes
    // [TraceSecretFirst, TraceSecretFirst + TraceSecretCount) of the next frame written (the
    // PIN of a command inside it), and the data of every frame received while
    // TraceSecretAnswers is set (keys typed for INPUT).
    uint16_t TraceSecretFirst = 0;
    uint16_t TraceSecretCount = 0;
    uint32_t TraceSecretAnswers = 0;
    // The terminal this record belongs to: a port driver finds its terminal here, never by a
    // search of the terminal table.
    CTContext* owner = nullptr;
};

// One open card terminal, an entry of the process-wide terminal table.
struct CTContext {
    uint16_t terminalNumber = 0;
    uint16_t portNumber = 0;
    int32_t selectedTerminalFile = 0;  // 0 none, 1 FF10, 2 FF11, 3 FFEE, 4 FFEF
    uint32_t inUse = 0;
    uint32_t freezeEventSet = 0;
    uint32_t freezeFlag2 = 0;
    // Cleared by other threads to end a running WAIT FOR FREEZE.
    std::atomic<uint32_t> waitForFreezeActive{0};
    std::atomic<uint32_t> freezeProbeRunning{0};
    uint32_t resetDone = 0;
    std::mutex mutex;  // held around every exchange with the reader
    int32_t protocolType = PROTOCOL_UNKNOWN;
    int32_t ResponseTimeout = 0;  // link time-out, ms
    uint32_t portOpen = 0;
    uint8_t ReaderStatus = 0;  // 0x40 card inserted, 0x20 card powered, low nibble last key
    uint8_t LastKey = 0;
    int32_t KeyEvent = 0;
    // Terminal capabilities, set from the reader's identity.
    uint32_t flag1 = 0;
    uint32_t display = 0;
    uint32_t keypad = 0;
    uint32_t AlphaDisplay = 0;
    uint32_t CardExchangeMode = 0;
    uint32_t VerifyPending = 0;
    uint32_t ModifyPending = 0;
    uint32_t cardClockKHz = 4000;
    uint8_t CardProtocol = 0;  // 0 none, 1 T=0, 2 T=1, 3 T=14, bit 7 memory card types
    uint8_t PinFormat = 0;
    uint8_t PinPosition = 0;
    uint8_t NewPinPosition = 0;
    uint8_t PinTimeout = 0;
    int32_t ReaderPinAnswer = 0;
    TreeState* treeState = nullptr;
    uint32_t popup = 0;  // port-name field 3: show the prompt windows
    uint32_t useOnlyDefaultProtocol = 0;
    int32_t resetRunning = 0;
    int32_t identityCached = 0;
    uint32_t cachedIdentity[2] = {};
    uint32_t cachedIdentityLength = 0;
    char readerName[256] = {};
    char readerSerialNumber[36] = {};
    int32_t pcscPort = 0;  // PC/SC port data prepared: answers come without asking the reader
    MemoryCardState memoryCard;
    uint8_t* workBuffer = nullptr;  // command pre-parsing
    uint16_t workBufferSize = 0;
    PromptWindow* promptWindow = nullptr;
    // The command APDU while a terminal-command handler runs.
    const uint8_t* currentCommand = nullptr;
    uint16_t currentCommandLength = 0;
    int32_t AdaptInsertionPosition = 0;
    int32_t AdaptPIN2Block = 0;
    int32_t makersReader = 0;
    int32_t nativeReader = 0;
    uint32_t class3Reader = 0;
    uint32_t proReader = 0;
    char readerIdentification[258] = {};
    // Block protocol link: 0 synchronised, 2 the last exchange failed, 3 it timed out, 4 not
    // synchronised; the sequence bits (bit 0 the host's next N(S), bit 1 the reader's); the
    // largest information field the host sends; the maker text of the reader's information.
    int32_t LinkState = 4;
    uint32_t SeqBits = 0;
    uint32_t IFSC = 32;
    char readerManufacturer[128] = {};
    uint32_t interfaceFlag = 0;  // SET INTERFACE tag 13
    int32_t portClass = PORT_COM;
    PortDriverState portRecord{.owner = this};
    PortData* portData = nullptr;
    int32_t* linkTimeoutRef = nullptr;
    uint8_t speedIndex = 0;  // SET INTERFACE tag 11
    uint8_t stopBits = 1;    // SET INTERFACE tag 12
    uint32_t parity = 1;     // 0 none, 1 even, 2 odd
    void* pcscLibrary = nullptr;
    // The host-side card engine of a native-protocol reader: one per terminal, so that two such
    // terminals on two threads keep their own protocol and PPS state.
    CardEngineState cardEngine;
    // The power-thread fields join with the power thread.
};

// For a port driver's WaitDSR, polled before each of its polls: true when CT_close or another
// CT_data has ended the terminal's WAIT FOR FREEZE; the wait then ends with -128 as for a closed
// port.
inline bool CTWaitForFreezeEnded(const PortDriverState* port) {
    return !port || !port->owner || port->owner->waitForFreezeActive == 0;
}
