#include "NativeLink.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ByteOrder.h"
#include "CTBCSData.h"
#include "Port.h"

namespace {

constexpr int kAttempts = 3;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kNoKey = 0x0F;
constexpr uint8_t kT1 = 2;
constexpr uint8_t kT0 = 1;
// Card-exchange modes: a processor card always answers with a status word, so an answer of the
// reader's status alone is progress; a memory card's own command may have no output at all.
constexpr uint32_t kProcessorCardExchange = 1;
constexpr uint32_t kMemoryCardExchange = 2;

// A command whose data does not fit a frame never goes out.
int sendFrame(CTContext* ctx, uint8_t opcode, uint16_t length, const uint8_t* data,
              FrameSecret secret) {
    if (length > kNativeMaxData || (length && !data)) return IS_INVALID;
    uint8_t frame[kNativeMaxData + 3];
    frame[0] = static_cast<uint8_t>(opcode | (length >= 256 ? 0x80 : 0x00));
    frame[1] = static_cast<uint8_t>(length & 0xFF);
    if (length) std::memcpy(frame + 2, data, length);
    frame[2 + length] = FrameLrc(frame, 2u + length);
    SetWriteSecret(&ctx->portRecord, ShiftSecret(secret, 2), 3u + length);
    const int r = PortWrite(ctx, 3u + length, frame, static_cast<uint32_t>(ctx->ResponseTimeout));
    return r < 0 ? r : 0;
}

// Frames whose answer is the status byte alone.
int simple(CTContext* ctx, uint8_t opcode, const uint8_t* data = nullptr, uint16_t length = 0,
           FrameSecret secret = {}) {
    uint8_t reply[8];
    uint16_t capacity = sizeof reply;
    return NativeCommand(ctx, opcode, data, length, reply, &capacity, secret);
}

// Answer data of a command into out: their number, or -1.
int dataOf(CTContext* ctx, uint8_t opcode, const uint8_t* data, uint16_t length, uint8_t* out,
           uint16_t capacity) {
    uint16_t n = capacity;
    const int r = NativeCommand(ctx, opcode, data, length, out, &n);
    return r > 0 ? n : -1;
}

// Part of the frame that uses the pending PIN command: opcode, its head bytes, the card bytes.
struct PinCommand {
    uint8_t opcode = NATIVE_CARD_EXCHANGE;
    uint8_t head[3] = {};
    uint16_t headLength = 0;
    bool verify = false;
};

// The PIN command waiting for these card bytes, or none: a T=1 PIN command waits for an
// I-block (an R- or S-block goes out plainly and the command stays pending).
PinCommand pendingPin(CTContext* ctx, const uint8_t* bytes, uint16_t length) {
    PinCommand pin;
    const bool t1Info = ctx->CardProtocol == kT1 && length >= 2 && !(bytes[1] & 0x80);
    const bool carries = t1Info || ctx->CardProtocol == kT0;
    if (!carries || (!ctx->VerifyPending && !ctx->ModifyPending)) return pin;
    // The block prologue moves the positions; a position that would not fit a byte is no
    // position in a command the reader can take.
    const unsigned shift = t1Info ? 3 : 0;
    if (ctx->VerifyPending) {
        if (ctx->PinPosition + shift > 0xFF) return pin;
        ctx->VerifyPending = 0;
        pin.opcode = NATIVE_VERIFY_PIN;
        pin.verify = true;
        ctx->PinPosition = static_cast<uint8_t>(ctx->PinPosition + shift);
        pin.head[0] = ctx->PinFormat;
        pin.head[1] = ctx->PinPosition;
        pin.headLength = 2;
        return pin;
    }
    if (ctx->PinPosition + shift > 0xFF ||
        (ctx->NewPinPosition && ctx->NewPinPosition + shift > 0xFF)) {
        return pin;
    }
    ctx->ModifyPending = 0;
    pin.opcode = NATIVE_MODIFY_PIN;
    ctx->PinPosition = static_cast<uint8_t>(ctx->PinPosition + shift);
    if (ctx->NewPinPosition)
        ctx->NewPinPosition = static_cast<uint8_t>(ctx->NewPinPosition + shift);
    pin.head[0] = ctx->PinFormat;
    pin.head[1] = ctx->PinPosition;
    pin.head[2] = ctx->NewPinPosition;
    pin.headLength = 3;
    return pin;
}

// The reader's own end of a PIN command in place of the card's block.
bool readerEndedPin(const uint8_t* reply, uint16_t n, bool verify) {
    if (n < 2) return false;
    if (reply[0] == 0x69 && reply[1] == 0x86) return true;
    return reply[0] == 0x64 &&
           (reply[1] == 0x00 || reply[1] == 0x01 || (!verify && reply[1] == 0x02));
}

}  // namespace

int NativeWriteFrame(CTContext* ctx, uint8_t opcode, uint16_t length, const uint8_t* data,
                     FrameSecret secret) {
    return sendFrame(ctx, opcode, length, data, secret);
}

int NativeReadFrame(CTContext* ctx, uint8_t* firstByte, uint8_t* frame) {
    const int body = PortRead(ctx, frame, kNativeFrameSize);
    if (body <= 0) return body < 0 ? body : IS_PROTOCOL;
    if (firstByte) *firstByte = frame[0];
    const int length = frame[1] + ((frame[0] & 0x80) ? 256 : 0);
    // The port driver read exactly the announced body; anything else is no frame of ours.
    if (length + 1 != body || length < 1) return IS_PROTOCOL;
    return length;
}

int NativeCommand(CTContext* ctx, uint8_t opcode, const uint8_t* data, uint16_t length,
                  uint8_t* reply, uint16_t* capacity, FrameSecret secret) {
    const uint16_t room = capacity ? *capacity : 0;
    if (capacity) *capacity = 0;
    int result = -1;
    int interim = 0;
    for (int attempts = 0; attempts < kAttempts;) {
        if (sendFrame(ctx, opcode, length, data, secret) < 0) {
            ++attempts;
            continue;
        }
        for (;;) {
            ctx->ReaderStatus = kNoKey;
            uint8_t frame[kNativeFrameSize];
            const int l = NativeReadFrame(ctx, nullptr, frame);
            if (l <= 0) {
                if (ctx->CardExchangeMode) return -1;
                result = -1;
                break;
            }
            const uint8_t status = frame[2 + l - 1];
            ctx->ReaderStatus = status;
            if (status & kStatusFailed) {
                if (ctx->CardExchangeMode) return -1;
                result = -1;
                break;
            }
            const uint8_t key = status & 0x0F;
            if (key != ctx->LastKey) {
                ctx->LastKey = key;
                if (key != kNoKey) ctx->KeyEvent = 1;
            }
            // A status-only answer is no card answer. The card may already be working on the
            // command (a debit would run twice), so it is never sent again: the next frame is
            // awaited, a bounded number of times.
            if (ctx->CardExchangeMode == kProcessorCardExchange && l == 1) {
                if (++interim > kNativeMaxInterim) return -1;
                continue;
            }
            const uint16_t n = static_cast<uint16_t>(std::min<int>(l - 1, room));
            if (n) std::memcpy(reply, frame + 2, n);
            if (n < room) reply[n] = status;
            if (capacity) *capacity = n;
            return n + 1;
        }
        ++attempts;
    }
    return result;
}

int NativeReaderReset(CTContext* ctx) { return simple(ctx, NATIVE_READER_RESET); }

int NativeColdReset(CTContext* ctx, uint8_t* atr, uint16_t capacity) {
    return dataOf(ctx, NATIVE_COLD_RESET, nullptr, 0, atr, capacity);
}

int NativeWarmReset(CTContext* ctx, uint8_t* atr, uint16_t capacity) {
    return dataOf(ctx, NATIVE_WARM_RESET, nullptr, 0, atr, capacity);
}

int NativePowerOff(CTContext* ctx, int slot) {
    return simple(ctx, slot == 1 ? NATIVE_POWER_OFF_ICC2 : NATIVE_POWER_OFF);
}

int NativeSetWaitingTime(CTContext* ctx, uint32_t value) {
    const uint32_t v = std::min<uint32_t>(value, 0xFFFF);
    ctx->ResponseTimeout = static_cast<int32_t>(v * 10 + 1000);
    uint8_t data[2];
    putBe16(data, static_cast<uint16_t>(v));
    return simple(ctx, NATIVE_WAITING_TIME, data, 2);
}

int NativeSetCardMode(CTContext* ctx, int slot, uint8_t mode) {
    return simple(ctx, slot == 1 ? NATIVE_CARD_MODE_ICC2 : NATIVE_CARD_MODE, &mode, 1);
}

namespace {
int readMemory(CTContext* ctx, uint8_t opcode, uint16_t address, uint16_t length, uint8_t* buffer,
               uint16_t capacity) {
    if (length == 0 || length > 256) return -1;
    uint8_t data[3];
    putBe16(data, address);
    data[2] = static_cast<uint8_t>(length & 0xFF);
    return dataOf(ctx, opcode, data, 3, buffer, std::min(capacity, length));
}
}  // namespace

int NativeReadMemory(CTContext* ctx, uint16_t address, uint16_t length, uint8_t* buffer,
                     uint16_t capacity) {
    return readMemory(ctx, NATIVE_READ_MEMORY, address, length, buffer, capacity);
}

int NativeReadMemoryEx(CTContext* ctx, uint16_t address, uint16_t length, uint8_t* buffer,
                       uint16_t capacity) {
    return readMemory(ctx, NATIVE_READ_MEMORY_EX, address, length, buffer, capacity);
}

int NativeWriteMemoryByte(CTContext* ctx, uint16_t address, uint8_t value) {
    uint8_t data[3];
    putBe16(data, address);
    data[2] = value;
    return simple(ctx, NATIVE_WRITE_MEMORY, data, 3);
}

int NativeCardExchange(CTContext* ctx, const uint8_t* bytes, uint16_t length, uint8_t* reply,
                       uint16_t* capacity, FrameSecret secret) {
    const PinCommand pin = pendingPin(ctx, bytes, length);
    if (pin.opcode == NATIVE_CARD_EXCHANGE) {
        const bool memory = (ctx->CardProtocol & 0x80) != 0;
        ctx->CardExchangeMode = memory ? kMemoryCardExchange : kProcessorCardExchange;
        const int r =
            NativeCommand(ctx, NATIVE_CARD_EXCHANGE, bytes, length, reply, capacity, secret);
        ctx->CardExchangeMode = 0;
        return r;
    }
    if (length + pin.headLength > kNativeMaxData) {
        if (capacity) *capacity = 0;
        return -1;
    }
    uint8_t data[kNativeMaxData];
    std::memcpy(data, pin.head, pin.headLength);
    std::memcpy(data + pin.headLength, bytes, length);
    // The reader waits for the PIN entry: at least as long as its own limit for it.
    const int32_t saved = ctx->ResponseTimeout;
    ctx->ResponseTimeout = (ctx->PinTimeout + 1) * 1000;
    ctx->CardExchangeMode = kProcessorCardExchange;
    const int r =
        NativeCommand(ctx, pin.opcode, data, static_cast<uint16_t>(length + pin.headLength), reply,
                      capacity, ShiftSecret(secret, pin.headLength));
    ctx->ResponseTimeout = saved;
    ctx->CardExchangeMode = 0;
    if (r < 0) PortReset(ctx);
    if (ctx->CardProtocol == kT1 && r > 0 && capacity &&
        readerEndedPin(reply, *capacity, pin.verify)) {
        ctx->ReaderPinAnswer = 1;
    }
    return r;
}

int NativeGetVersion(CTContext* ctx, uint8_t* out, uint16_t capacity) {
    return dataOf(ctx, NATIVE_VERSION, nullptr, 0, out, capacity);
}

int NativeGetConfiguration(CTContext* ctx, uint8_t* out, uint16_t capacity) {
    return dataOf(ctx, NATIVE_CONFIGURATION, nullptr, 0, out, capacity);
}

int NativeDisplayText(CTContext* ctx, const char* text, bool secret) {
    std::string t = text ? text : "";
    const std::size_t examined = std::min<std::size_t>(t.size(), 9);
    for (std::size_t i = 0; i < examined; ++i) {
        char& c = t[i];
        if (c == '\t' || c == '\r') c = ' ';
        if (c == 0x0F || c == ' ' || (c >= '0' && c <= '9') || ctx->AlphaDisplay) continue;
        if (c == '\n' || c == '\f') {
            static const char kBlank[] = "         ";
            return simple(ctx, NATIVE_DISPLAY, reinterpret_cast<const uint8_t*>(kBlank), 9);
        }
        // A display for digits only cannot show the text.
        return NativeGetStatus(ctx);
    }
    const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(t.size(), kNativeMaxData));
    return simple(ctx, NATIVE_DISPLAY, reinterpret_cast<const uint8_t*>(t.data()), n,
                  secret ? FrameSecret{0, n} : FrameSecret{});
}

int NativeGetStatus(CTContext* ctx) { return simple(ctx, NATIVE_STATUS); }

int NativeSetInterface(CTContext* ctx, uint8_t value) {
    return simple(ctx, NATIVE_SET_INTERFACE, &value, 1);
}

void NativeResetCommandState(CTContext* ctx) {
    ctx->VerifyPending = 0;
    ctx->ModifyPending = 0;
    ctx->ReaderPinAnswer = 0;
    ctx->CardExchangeMode = 0;
    ctx->KeyEvent = 0;
    ctx->LastKey = kNoKey;
}
