// Secure PIN entry on PC/SC readers with a keypad: PERFORM VERIFICATION (20 18) and MODIFY
// VERIFICATION DATA (20 19) become PIN structures that the reader fills with the digits typed on
// its keypad, so the PIN never passes through the host. Two ways in: the reader's part-10 PIN
// features (DIRECT, or START / GET_KEY_PRESSED / FINISH / ABORT) and the private PIN requests of
// the set's own CCID driver. The emulation handlers of the PC/SC port choose the way.
#pragma once

#include <cstdint>
#include <vector>

#include "PCSCMisc.h"
#include "Seam.h"

struct PromptWindow;

// The prompt-window operations the START mode drives while the user types: those of the prompt
// window module unless a test installs others. Without a window they do nothing.
struct CCIDPromptOps {
    // Property 1 to 18 with a number, or with a text (null: no text).
    void (*control)(PromptWindow* window, int property, long value, const char* text);
    // Message 1801 with a key code.
    void (*key)(PromptWindow* window, int code);
    // The cancelled flag for query 10.
    int (*cancelled)(PromptWindow* window, int query);
    // New title and/or instruction text (null leaves it).
    void (*update)(PromptWindow* window, const char* title, const char* text);
    // Takes the window's pending messages (its cancel button).
    void (*dispatch)(PromptWindow* window);
};
// The prompt window module's operations unless a test puts others in with an Override.
extern Seam<const CCIDPromptOps*> g_CCIDPromptOps;

// Modes of DoCCIDPINVerify and DoCCIDPINModify.
inline constexpr int kPinModeStart = 0;   // START / GET_KEY_PRESSED / FINISH
inline constexpr int kPinModeDirect = 1;  // DIRECT

// The part-10 PIN structures in their one-byte-length form. 0 with the structure (head, one
// length byte, the completed APDU), or -1 for a malformed command or one whose insertion index
// does not fit its APDU.
int CCIDMiscPINVerifyConvertMKTToPCSC(const uint8_t* command, uint16_t length,
                                      std::vector<uint8_t>* structure);
int CCIDMiscPINModifyConvertMKTToPCSC2(const uint8_t* command, uint16_t length,
                                       std::vector<uint8_t>* structure);
// The CCID driver's structures (14 resp. 19 bytes, then the completed APDU), same results.
int CCIDMiscPINVerifyConvertMKTToCCID(const uint8_t* command, uint16_t length,
                                      std::vector<uint8_t>* structure);
int CCIDMiscPINModifyConvertMKTToCCID(const uint8_t* command, uint16_t length,
                                      std::vector<uint8_t>* structure);

// The answer of the error table for a failed part-10 request: 2 with the two bytes written into
// response, or 0 when the table has no answer for it (or response cannot hold two bytes).
int CCIDMiscPINErrorAnswer(ScResult result, uint8_t* response, uint16_t size,
                           uint16_t* responseLength);

// PIN entry through the part-10 features. The response length (the card's answer with its
// status word, or a two-byte answer of the reader or of the error table), or 0 when nothing was
// sent to the reader (the handler may then decline).
int DoCCIDPINVerify(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
                    uint16_t size, uint16_t* responseLength, int mode);
int DoCCIDPINModify(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
                    uint16_t size, uint16_t* responseLength, int mode);

// PIN entry through the CCID driver's IOCTL_CCID_VERIFY_PIN / IOCTL_CCID_MODIFY_PIN; ccid is the
// port's record with its context and card handle. 0 with *responseLength set; -1 for a
// malformed command or a failed request; -2 when the driver is not the set's CCID driver (modify:
// or reports no PIN modification); -4 (verify) when it reports no PIN verification.
int DoVaskCCIDPINVerify(PCSCCCIDInfo* ccid, const uint8_t* command, uint16_t length,
                        uint8_t* response, uint16_t size, uint16_t* responseLength);
int DoVaskCCIDPINModify(PCSCCCIDInfo* ccid, const uint8_t* command, uint16_t length,
                        uint8_t* response, uint16_t size, uint16_t* responseLength);
