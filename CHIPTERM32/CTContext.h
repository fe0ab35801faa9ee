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
    uint8_t memoryCardState[261] = {};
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
