// The CT-API entry points and the process-wide terminal table.
//
// CT_init, CT_data and CT_close are the only exports of the CT-API libraries. Every open card
// terminal is one CTContext in CTContextTable; the modules below (command tables, protocol
// layer, port layer, port drivers) all work on such an entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTContext.h"
#include "ctapi.h"

constexpr std::size_t kCtContextCount = 255;

// The open terminals; an entry is found by its terminal number among the entries in use.
// Lock order: the table lock (inside ct_api.cpp) is taken only for short bookkeeping and is never
// held while another lock is taken or a reader is waited for. An entry's mutex is taken after
// the table lock has been released; while it is held, the port drivers, the settings and the
// trace log may take their own locks, never the table lock.
extern CTContext CTContextTable[kCtContextCount];

// A terminal's port, opened inside CT_init and closed inside CT_close: the PC/SC port data is
// prepared whatever the port class (it also refreshes the terminal's capability flags), then
// the port opens through PortOpen. Returns the entry's port-open flag. A port that does not
// open leaves nothing behind: port data, the PC/SC library's use and the terminal-file tree are
// released again.
int CTOpenPort(CTContext* entry, int pn);
// Closes the port and releases everything CTOpenPort took; returns the port driver's Close
// result.
int CTClosePort(CTContext* entry);

// Installs what the lower layers call up through (Seam.h): the host's terminal-command table for
// the protocol layer, the terminal identity and the CCID driver query for the PC/SC port. The
// attach does it; tests that drive the layers without the entry points call it themselves.
void CTInstallLayers();

// The library's start and end work; reasons as the system's loader would pass them.
enum : unsigned { CT_DLL_PROCESS_DETACH = 0, CT_DLL_PROCESS_ATTACH = 1 };
int CTDllMain(void* instance, unsigned reason, void* reserved);

// 0, 1 or 2 (the terminal's freeze state) or -1 when the reader's answer gives none.
int ReadFreezeState(std::size_t index);

// Index of the entry of an open terminal, or -1.
int CTFindEntry(uint16_t ctn);

// The utilities library can make its CT-API exports forward to another CT-API library. Each
// export whose entry is set only passes its arguments on; one whose entry is empty runs the
// core. A call into the exports from inside a forwarded call (a library whose own calls bind
// back to ours) gets CTAPI_ERR_HTSI. Setting another forwarding (or nullptr) waits until
// forwarded calls have returned, so the caller may then unload the other library.
struct CTForwarding {
    CT_init_t* init;
    CT_data_t* data;
    CT_close_t* close;
};
void CTSetForwarding(const CTForwarding* forwarding);
