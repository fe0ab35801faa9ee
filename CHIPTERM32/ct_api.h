// The CT-API entry points and the process-wide terminal table.
//
// CT_init, CT_data and CT_close are the only exports of the CT-API libraries. Every open card
// terminal is one CTContext in CTContextTable; the modules below (command tables, protocol
// layer, port layer, port drivers) all work on such an entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTContext.h"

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

constexpr std::size_t kCtContextCount = 255;

// The open terminals; an entry is found by its terminal number among the entries in use.
// Lock order: the table lock (inside ct_api.cpp) is taken only for short bookkeeping and is never
// held while another lock is taken or a reader is waited for. An entry's mutex is taken after
// the table lock has been released; while it is held, the port drivers, the settings and the
// trace log may take their own locks, never the table lock.
extern CTContext CTContextTable[kCtContextCount];

// For a port driver's WaitDSR, polled before each of its polls: true when CT_close or another
// CT_data has ended the terminal's WAIT FOR FREEZE; the wait then ends with -128 as for a closed
// port.
bool CTWaitForFreezeEnded(const PortDriverState* port);
// For a port driver's Read: true while the terminal of the record runs its protocol reset.
bool CTResetRunning(const PortDriverState* port);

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
