// The protocol layer: brings a reader up (with protocol detection), carries each command to the
// link of the terminal's protocol type and applies SET INTERFACE settings to the link.
#pragma once

#include <cstdint>

#include "CTContext.h"
#include "Seam.h"

// One link protocol. A missing entry means the link is not available in this build: its reset
// attempt fails and its commands get IS_INTERNAL.
struct ProtocolLink {
    // Brings the reader up on this link; >= 0 on success, a negative InternalStatus otherwise.
    int (*reset)(CTContext* entry);
    // Sends one command and receives the answer into response (size *lenr). Returns the answer
    // length (status word included) or a negative InternalStatus, and writes the answer's
    // addresses into *dad and *sad.
    int (*transmit)(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                    uint16_t lenc, uint8_t* response, uint16_t* lenr);
    // Block link only: the resynchronisation that follows its reset; may be missing.
    int (*resync)(CTContext* entry);
};

// Links by ProtocolType: the block link (1), the native link (2) and PC/SC (3). Native-link
// commands for the terminal itself (DAD 1) go to the host's CT-BCS command table, not to the
// link; its transmit entry gets the card slot commands (DAD 0 and 2).
const ProtocolLink& ProtocolLinkFor(int protocolType);
// The link of each protocol type, by ProtocolType; a null one has no link. The PC/SC link is
// built in, the block and native links install theirs at attach.
extern Seam<const ProtocolLink*> g_ProtocolLinks[4];

// Handles the terminal commands the native link leaves to the host (DAD 1): the command layer's
// CTCommandExecute, installed at attach.
using HostCommandExecute = int (*)(CTContext* entry, uint8_t* dad, uint8_t* sad,
                                   const uint8_t* command, uint16_t lenc, uint8_t* response,
                                   uint16_t* lenr);
extern Seam<HostCommandExecute> g_HostCommandExecute;

// >= 0 when the reader is up, negative when every candidate protocol failed.
int ProtocolReset(CTContext* entry);
// Answer length (status word included) or a negative InternalStatus. *lenr is the size of
// response on entry and is not changed.
int ProtocolTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                     uint16_t lenc, uint8_t* response, uint16_t* lenr);
// The reset again after the system resumed from standby.
int ProtocolReinit(CTContext* entry);
int LinkSetInterface(CTContext* entry, uint8_t speed, uint32_t parity, uint8_t stop, uint32_t flag);

// Next protocol candidate of a port class after *type, wrapping from 3 to 0; 1 with *type and
// *steps set, 0 with *steps = -1 when there is none.
int ProtocolCandidateNext(int* steps, int portClass, int* type);

// Grows the entry's work buffer to at least size bytes; 0 or 0xFFFF only frees it.
bool ProtocolWorkBuffer(CTContext* entry, std::size_t size);

// Pre-parsing of the commands that open the prompt window or carry PIN-entry parameters; each
// works on the command copy in the entry's work buffer and may change its length.
int PreparseVerify(CTContext* entry, uint8_t* dad, uint8_t* sad, uint8_t* command, uint16_t* length,
                   uint8_t* response, uint16_t size);
int PreparseModify(CTContext* entry, uint8_t* dad, uint8_t* sad, uint8_t* command, uint16_t* length,
                   uint8_t* response, uint16_t size);
int PreparseRequestICC(CTContext* entry, uint8_t* dad, uint8_t* sad, uint8_t* command,
                       uint16_t* length, uint8_t* response, uint16_t size);
