// The CT-API entry points and the process-wide terminal table.
//
// CT_init, CT_data and CT_close are the only exports of the CT-API libraries. Every open card
// terminal is one CTContext in CTContextTable; the modules below (command tables, protocol
// layer, port layer, port drivers) all work on such an entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#define CTAPI_EXPORT __attribute__((visibility("default")))

extern "C" {
// CT-API 1.1. Results are one signed byte (CTAPI_OK and the CTAPI_ERR_* values below).
CTAPI_EXPORT char CT_init(unsigned short ctn, unsigned short pn);
CTAPI_EXPORT char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                          unsigned short lenc, unsigned char* command, unsigned short* lenr,
                          unsigned char* response);
CTAPI_EXPORT char CT_close(unsigned short ctn);
}

// Results of the three exports.
enum CtApiResult : int {
    CTAPI_OK = 0,
    CTAPI_ERR_INVALID = -1,  // terminal not open, answer buffer too small, RESET CT failed
    CTAPI_ERR_CT = -8,       // terminal error
    CTAPI_ERR_TRANS = -10,   // transmission error
    CTAPI_ERR_HTSI = -128,   // host or internal error
};

// Results of the core's inner functions; non-negative results of a transmission are lengths.
enum InternalStatus : int {
    STATUS_OK = 0,
    STATUS_INVALID = -1,
    STATUS_PROTOCOL = -2,
    STATUS_CHECKSUM = -3,
    STATUS_TIMEOUT = -4,
    STATUS_OVERFLOW = -5,
    STATUS_FATAL = -6,
    STATUS_ABORT = -8,
    STATUS_INTERNAL = -128,
};

// How a terminal's reader is reached (field 0 of a port name).
enum PortClass : int32_t {
    PORT_COM = 0,
    PORT_USB = 1,
    PORT_PCSC = 2,
    PORT_NONE = 3,
};

// The link protocol of a terminal (field 2 of a port name).
enum ProtocolType : int32_t {
    PROTOCOL_DETECT = 0,
    PROTOCOL_BLOCK = 1,
    PROTOCOL_NATIVE = 2,
    PROTOCOL_PCSC = 3,
    PROTOCOL_NO_READER = 4,
};

struct CTContext;
struct PortData;   // the PC/SC port record, owned by the PC/SC port driver
struct TreeState;  // the native reader's terminal file tree, owned by the terminal-file module

// The data area every port-driver entry receives. The fields up to ffefLength are read by the
// entry points and the terminal-file answers; the port drivers keep their own state after them.
struct PortDriverState {
    int32_t DsrSilent;  // 1 while a COM or converter reader has not raised DSR after its reset
    char ffeeText[256];
    uint16_t ffeeLength;
    char ffefText[256];
    uint16_t ffefLength;
    CTContext* context;  // the terminal this record belongs to; set once at attach
};

constexpr std::size_t kCtContextCount = 255;

// One open card terminal. Fields keep the order of the terminal record; flags that another
// thread reads while the terminal is in use (a WAIT FOR FREEZE, the freeze probe, the power
// thread) are atomic.
struct CTContext {
    uint16_t ctn;
    uint16_t pn;
    int32_t selectedTerminalFile;  // 0 none, 1 FF10, 2 FF11, 3 FFEE, 4 FFEF
    std::atomic<int32_t> inUse;
    std::atomic<int32_t> freezeEventSet;
    std::atomic<int32_t> freezeFlag2;
    // Cleared by CT_close and by every other CT_data on the terminal. A port driver's WaitDSR
    // that sees it cleared ends its wait with -128, as for a closed port.
    std::atomic<int32_t> waitForFreezeActive;
    std::atomic<int32_t> freezeProbeRunning;
    int32_t resetDone;
    // Held around every exchange with the reader: transmissions, the freeze probe, the resets,
    // the re-initialisation after resume and the port close.
    std::mutex mutex;
    int32_t protocolType;     // ProtocolType
    int32_t ResponseTimeout;  // link time-out in ms
    uint32_t portOpen;
    uint8_t ReaderStatus;
    uint8_t LastKey;
    int32_t KeyEvent;
    int32_t capabilityFlag1;
    int32_t hasDisplay;
    int32_t hasKeypad;
    int32_t AlphaDisplay;
    int32_t CardExchangeMode;
    int32_t VerifyPending;
    int32_t ModifyPending;
    uint32_t cardClock;  // kHz
    uint8_t CardProtocol;
    uint8_t PinFormat;
    uint8_t PinPosition;
    uint8_t NewPinPosition;
    uint8_t PinTimeout;
    int32_t ReaderPinAnswer;
    TreeState* treeState;
    uint32_t popup;  // 1 = show the prompt windows
    uint32_t useOnlyDefaultProtocol;
    int32_t resetRunning;
    int32_t identityCached;
    uint32_t cachedIdentity[2];
    uint32_t cachedIdentityLength;
    char readerName[256];
    char readerSerialNumber[36];
    int32_t pcscPort;
    uint8_t memoryCardState[261];
    std::vector<uint8_t> workBuffer;  // copy of a command for its pre-parsing
    void* promptWindow;
    const uint8_t* currentCommand;
    uint16_t currentCommandLength;
    int32_t AdaptInsertionPosition;
    int32_t AdaptPIN2Block;
    int32_t makersReader;
    int32_t nativeReader;
    int32_t class3Reader;
    int32_t proReader;
    char readerIdentification[258];
    uint32_t interfaceFlag;
    int32_t portClass;  // PortClass
    PortDriverState portDriver;
    PortData* portData;
    int32_t* linkTimeout;  // points at ResponseTimeout
    uint8_t speedIndex;
    uint8_t stopBits;
    uint32_t parity;  // 0 none, 1 even, 2 odd
    void* pcscLibrary;
    // The power thread: it lives from CT_init to CT_close and is always joined.
    std::thread powerThread;
    uint32_t powerThreadId;
    int32_t powerStartMissed;
    struct PowerThreadState* power;  // the thread's queue and start signal, owned by ct_api

    // Table bookkeeping, guarded by the table lock: the slot's state (free, opening, open,
    // closing) and the number of CT_data calls working on the entry, which CT_close waits for.
    int32_t slotState;
    int32_t callsInside;
};

// Lock order: the table lock (inside ct_api.cpp) is taken only for short bookkeeping and is never
// held while another lock is taken or a reader is waited for. An entry's mutex is taken after
// the table lock has been released; while it is held, the port drivers, the settings and the
// trace log may take their own locks, never the table lock.
extern CTContext CTContextTable[kCtContextCount];

// The library's start and end work; reasons as the system's loader would pass them.
enum : unsigned { CT_DLL_PROCESS_DETACH = 0, CT_DLL_PROCESS_ATTACH = 1 };
int CTDllMain(void* instance, unsigned reason, void* reserved);

// Text of an InternalStatus; other values are printed into one static buffer.
const char* InternalStatusText(int status);

// 0, 1 or 2 (the terminal's freeze state) or -1 when the reader's answer gives none.
int ReadFreezeState(std::size_t index);

// Index of the entry of an open terminal, or -1.
int CTFindEntry(uint16_t ctn);

// The utilities library can make its CT-API exports forward to another CT-API library. While a
// forwarding is set the exports only pass their arguments on. Setting another one (or nullptr)
// waits until forwarded calls have returned, so the caller may then unload the other library.
struct CTForwarding {
    char (*init)(unsigned short ctn, unsigned short pn);
    char (*data)(unsigned short ctn, unsigned char* dad, unsigned char* sad, unsigned short lenc,
                 unsigned char* command, unsigned short* lenr, unsigned char* response);
    char (*close)(unsigned short ctn);
};
void CTSetForwarding(const CTForwarding* forwarding);
