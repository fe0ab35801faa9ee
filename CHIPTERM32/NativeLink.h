// The native command protocol: one command frame (opcode, length, data, LRC) and one answer
// frame ending in the reader's status byte (bit 7 failed, bit 6 card inserted, bit 5 card
// powered, low nibble the last key) per command, up to three attempts outside a card data
// exchange, the PIN opcodes for a PERFORM VERIFICATION or MODIFY VERIFICATION DATA that waits
// for the next card command, and one wrapper per opcode. Frames go through the terminal's port
// driver. In a memory-card mode the card data exchange carries one command of the memory card
// itself (command, address high, address low, data).
#pragma once

#include <cstdint>

#include "CTContext.h"
#include "FrameSecret.h"

enum NativeOpcode : uint8_t {
    NATIVE_READER_RESET = 1,
    NATIVE_COLD_RESET = 2,
    NATIVE_POWER_OFF = 3,
    NATIVE_POWER_OFF_ICC2 = 0x23,
    NATIVE_WAITING_TIME = 4,
    NATIVE_CARD_MODE = 5,
    NATIVE_CARD_MODE_ICC2 = 0x55,
    NATIVE_READ_MEMORY = 6,
    NATIVE_WRITE_MEMORY = 7,
    NATIVE_CARD_EXCHANGE = 8,
    NATIVE_VERSION = 9,
    NATIVE_DISPLAY = 10,
    NATIVE_STATUS = 11,
    NATIVE_VERIFY_PIN = 15,
    NATIVE_WARM_RESET = 18,
    NATIVE_MODIFY_PIN = 20,
    NATIVE_CONFIGURATION = 21,
    NATIVE_READ_MEMORY_EX = 22,
    NATIVE_SET_INTERFACE = 24,
};

// The largest data field of a command frame.
inline constexpr uint16_t kNativeMaxData = 297;

// One command. *capacity: the size of reply on entry, the answer data bytes on return (cut to
// the size); the result is that count + 1 (the status byte, also stored behind the data when it
// fits), or -1 when no attempt succeeded. In a card data exchange a failed attempt ends the
// command at once, and status-only answers (the reader showing progress, such as a key typed
// into a PIN) are read past without sending the command again, at most kNativeMaxInterim times.
int NativeCommand(CTContext* ctx, uint8_t opcode, const uint8_t* data, uint16_t length,
                  uint8_t* reply, uint16_t* capacity, FrameSecret secret = {});
inline constexpr int kNativeMaxInterim = 64;

// One frame each way through the port driver. NativeReadFrame: L (answer data + status) with
// the body in frame (at least kNativeFrameSize bytes), or the port driver's negative status.
inline constexpr uint16_t kNativeFrameSize = 300;
int NativeWriteFrame(CTContext* ctx, uint8_t opcode, uint16_t length, const uint8_t* data,
                     FrameSecret secret = {});
int NativeReadFrame(CTContext* ctx, uint8_t* firstByte, uint8_t* frame);

// The wrappers; results as NativeCommand's unless said.
int NativeReaderReset(CTContext* ctx);
// The ATR length, or -1.
int NativeColdReset(CTContext* ctx, uint8_t* atr, uint16_t capacity);
int NativeWarmReset(CTContext* ctx, uint8_t* atr, uint16_t capacity);
int NativePowerOff(CTContext* ctx, int slot);
// ResponseTimeout := value x 10 + 1000 ms; value in 10 ms, kept within 16 bits.
int NativeSetWaitingTime(CTContext* ctx, uint32_t value);
int NativeSetCardMode(CTContext* ctx, int slot, uint8_t mode);
// The number of bytes read, or -1.
int NativeReadMemory(CTContext* ctx, uint16_t address, uint16_t length, uint8_t* buffer,
                     uint16_t capacity);
int NativeReadMemoryEx(CTContext* ctx, uint16_t address, uint16_t length, uint8_t* buffer,
                       uint16_t capacity);
int NativeWriteMemoryByte(CTContext* ctx, uint16_t address, uint8_t value);
// Opcode 8, or 15 / 20 with the pending PIN command. secret: the PIN inside bytes.
int NativeCardExchange(CTContext* ctx, const uint8_t* bytes, uint16_t length, uint8_t* reply,
                       uint16_t* capacity, FrameSecret secret = {});
// The number of data bytes, or -1.
int NativeGetVersion(CTContext* ctx, uint8_t* out, uint16_t capacity);
int NativeGetConfiguration(CTContext* ctx, uint8_t* out, uint16_t capacity);
// secret: a text the raw trace must not show (the digits of a keypad echo).
int NativeDisplayText(CTContext* ctx, const char* text, bool secret = false);
int NativeGetStatus(CTContext* ctx);
int NativeSetInterface(CTContext* ctx, uint8_t value);

// A fresh command state of the link after a reader reset or RESET CT.
void NativeResetCommandState(CTContext* ctx);
