/*
 * Runs the terminal commands on the host: a handler checks the parameter bytes and data objects,
 * drives the reader through the native link, and returns the number of response bytes, with the
 * status word in the parsed command. Waiting is done by polling: status requests 100 ms apart
 * refresh ReaderStatus, LastKey and KeyEvent in the context, which the loops then test. The PIN
 * handlers only prepare a card command, its positions and a pending flag; the card exchange in the
 * native link consumes the flag and sends the PIN frame. The attach function at the end hands
 * other modules their entry points.
 */
#include "NativeCommands.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "CardEngine.h"
#include "InterfaceParams.h"
#include "MemoryCardCommands.h"
#include "NativeLink.h"
#include "PromptWindow.h"
#include "TerminalFiles.h"
#include "zv/platform/clock.h"

namespace {

// On a display without AlphaDisplay, NativeDisplayText turns a leading form feed into nine blanks,
// so there the cancel text also just clears the display.
constexpr const char* kClear = "\f";
constexpr const char* kCancelText = "\fAbbruch";
// Key codes are the low four bits of the reader's status byte: 0 to 9 are the digits and 15 means
// no key.
constexpr uint8_t kKeyEnter = 11;
constexpr uint8_t kKeyCancel = 14;
constexpr int kIdleSteps = 50;  // 5 seconds between keys
constexpr int kMaxDigits = 127;
constexpr std::size_t kMaxText = 33;
constexpr std::size_t kWork = 300;

// Returns data so that a handler can end with "return sw(...)": the default 0 means no response
// bytes, or "refused" in CTBCSDisplayObjects.
int sw(ParsedCommand* c, uint8_t sw1, uint8_t sw2, int data = 0) {
    c->status.sw1 = sw1;
    c->status.sw2 = sw2;
    return data;
}

// One polling step; ten of them make a second, hence the t * 10 in the loops below.
void step() { zv::platform::currentClock().sleepFor(std::chrono::milliseconds(100)); }

// Tells only what the last status answer said. The link presets ReaderStatus to 0x0F before it
// reads, so a frame that was sent but not answered counts as no card.
bool cardInserted(const CTContext* e) { return (e->ReaderStatus & 0x40) != 0; }

void show(CTContext* e, const char* text) { NativeDisplayText(e, text); }

// The text of an object 50, followed by a carriage return.
std::string objectText(const uint8_t* object) {
    const uint8_t* v = DataObjectValue(object);
    std::string text(reinterpret_cast<const char*>(v), DataObjectLength(object));
    text.resize(std::strlen(text.c_str()));  // a zero byte ends the text
    return text + "\r";
}

// A null member means the object was not sent; after readPinObjects returns 0, only command is
// sure to be set.
struct PinObjects {
    const uint8_t* text = nullptr;
    const uint8_t* timeout = nullptr;
    const uint8_t* command = nullptr;
};

// The data objects of PERFORM VERIFICATION and MODIFY VERIFICATION DATA: 0 with *out filled,
// or the refusal with its status word set (the result is then 1).
int readPinObjects(ParsedCommand* c, PinObjects* out, uint8_t* t) {
    if (!DataObjectListValid(c->data, c->lc)) return sw(c, 0x6A, 0x85, 1);
    // The slots follow the order of these tags, so the card command is slot 1 and the time-out
    // slot 2.
    static constexpr uint8_t kTags[] = {0x50, 0x52, 0x80};
    const uint8_t* slots[3];
    if (!SplitDataObjects(c->data, c->lc, kTags, 3, slots)) return sw(c, 0x6A, 0x80, 1);
    out->text = slots[0];
    out->command = slots[1];
    out->timeout = slots[2];
    if (out->text && DataObjectLength(out->text) > kMaxText) return sw(c, 0x67, 0x00, 1);
    *t = 15;
    if (out->timeout) {
        if (DataObjectLength(out->timeout) != 1) return sw(c, 0x67, 0x00, 1);
        *t = *DataObjectValue(out->timeout);
    }
    if (!out->command) return sw(c, 0x6A, 0x80, 1);
    // Five bytes cover the leading control and position bytes, two for verification and three for
    // modification, and keep the later length subtractions from wrapping: at least 3 or 2 card
    // bytes remain.
    if (DataObjectLength(out->command) < 5) return sw(c, 0x67, 0x00, 1);
    return 0;
}

// The reader waits at least as long as the user may type; the seconds times ten in one byte,
// kept at its largest instead of wrapping.
uint8_t pinTimeoutOf(uint8_t seconds) { return static_cast<uint8_t>(std::min(seconds * 10, 255)); }

// The card command with the PIN command waiting for it, into the response.
int carryPinCommand(CTContext* e, ParsedCommand* c, const uint8_t* card, uint16_t length,
                    uint8_t* response, uint16_t size) {
    uint8_t dad = 0;
    uint8_t sad = 2;
    const int n = NativeICCExchange(e, &dad, &sad, card, length, response, size, 0);
    // The link sets this mark when the reader itself ended a T=1 PIN command; it belongs to this
    // exchange alone.
    e->ReaderPinAnswer = 0;
    // A PIN command the exchange did not carry (no card, a memory card) must not ride on
    // whatever card command comes next.
    e->VerifyPending = 0;
    e->ModifyPending = 0;
    // Checked only after the marks are cleared, so a failed exchange leaves no PIN command pending
    // either.
    if (n < 0) return n;
    if (n < 2) return sw(c, 0x64, 0x00);
    // The card's last two bytes become the status word and are not counted as data: an answer of
    // just 90 00 has n = 2 and returns 0.
    sw(c, response[n - 2], response[n - 1]);
    show(e, kClear);
    return n - 2;
}

}  // namespace

int CTBCSDisplayObjects(CTContext* e, ParsedCommand* c, uint8_t* timeout, int defaultIndex,
                        bool doShow) {
    (void)defaultIndex;  // every default text is the cleared display
    if (!DataObjectListValid(c->data, c->lc)) return sw(c, 0x67, 0x00);
    static constexpr uint8_t kTags[] = {0x50, 0x80};
    const uint8_t* slots[2];
    if (!SplitDataObjects(c->data, c->lc, kTags, 2, slots)) return sw(c, 0x6A, 0x80);
    // Without this object *timeout keeps the caller's value, which is how NativeInput gets its
    // default of 15 seconds.
    if (slots[1]) {
        if (DataObjectLength(slots[1]) != 1) return sw(c, 0x67, 0x00);
        *timeout = *DataObjectValue(slots[1]);
    }
    // Without a display the text object is ignored, even an overlong one, but the time-out above
    // still counts.
    if (!e->display) return 1;
    if (slots[0]) {
        if (DataObjectLength(slots[0]) > kMaxText) return sw(c, 0x67, 0x00);
        if (doShow) {
            show(e, kClear);
            show(e, objectText(slots[0]).c_str());
        }
        return 1;
    }
    if (doShow) show(e, kClear);
    return 1;
}

// The link raises KeyEvent only when the key in the status byte changes, so a key held over
// several polls counts once. An event for another key is dropped here.
int CTBCSCancelKey(CTContext* e) {
    if (!e->KeyEvent) return 0;
    e->KeyEvent = 0;
    if (e->LastKey != kKeyCancel) return 0;
    show(e, kCancelText);
    return 1;
}

int KeypadInput(CTContext* e, int steps, uint8_t* buffer, int length, int echo, uint16_t capacity) {
    // Drops an event left from before the entry, so that an old key press is not taken as the
    // first digit.
    e->KeyEvent = 0;
    const bool variable = length == 0;
    // The digits, a zero byte behind them, within the caller's buffer.
    const int room = capacity > 0 ? std::min<int>(capacity - 1, kMaxDigits) : 0;
    // With a capacity of 10, room is 9: a length of 4 stays 4, and a variable entry ends by itself
    // at the ninth digit. A room of 0 means the buffer is never written.
    const int wanted = std::min(variable ? kMaxDigits : length, room);
    int count = 0;
    int budget = steps;
    // Set after the first time-out of a variable entry: digits are then ignored, and only enter or
    // cancel still ends the entry before the next time-out.
    bool cleared = false;
    // While the keys come in, the reader's answers carry them: the raw trace keeps them out.
    struct SecretAnswers {
        // The destructor resets the flag on whichever return leaves the loop, so later answers are
        // traced again.
        PortDriverState& port;
        explicit SecretAnswers(PortDriverState& p) : port(p) { port.TraceSecretAnswers = 1; }
        ~SecretAnswers() { port.TraceSecretAnswers = 0; }
    } secret(e->portRecord);
    for (;;) {
        if (NativeGetStatus(e) < 0) return -2;
        if (e->KeyEvent) {
            const uint8_t key = e->LastKey;
            // With a fixed length the enter key ends nothing; it only restarts the idle time like
            // any other key.
            if (key == kKeyEnter && variable) return count;
            if (key == kKeyCancel) {
                show(e, kCancelText);
                return -2;
            }
            if (key <= 9 && !cleared && count < wanted) {
                buffer[count++] = static_cast<uint8_t>('0' + key);
                // Terminated after each digit; count is at most capacity - 1 here, so the zero
                // byte still fits.
                buffer[count] = 0;
                if (count == wanted) {
                    e->KeyEvent = 0;
                    return count;
                }
                if (echo == 1) {
                    // Shows the last eight digits: with count 10, from is 2. The final digit of a
                    // full entry is not echoed, since the return above comes first.
                    const int from = std::max(0, count - 8);
                    std::string digits(reinterpret_cast<const char*>(buffer) + from,
                                       static_cast<std::size_t>(count - from));
                    NativeDisplayText(e, digits.c_str(), true);
                } else if (echo == 2) {
                    NativeDisplayText(e, std::string(std::min(count, 8), '\x0F').c_str());
                }
            }
            e->KeyEvent = 0;
            // The caller's steps apply to the first key only; each key event, even one that adds
            // no digit, allows another 50 steps.
            budget = kIdleSteps;
        }
        step();
        // Tested after the step, so a budget of 0 still gives one poll and one step before the
        // time-out.
        if (--budget > 0) continue;
        if (!variable || cleared) return -1;
        show(e, kClear);
        cleared = true;
        budget = kIdleSteps;
    }
}

int NativeResetCT(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size) {
    if (c->p1 == 0x01 && c->p2 <= 0x02) {
        const int n = CardActivate(e, response, size, 0, c->p2, 1, &c->status);
        if (c->status.sw1 != 0x90 && c->status.sw2 == 0xA2) c->status.sw2 = 0x00;
        return n;
    }
    if (c->p1 == 0x00 && c->p2 == 0x00) {
        RefreshTerminalIdentity(e);
        CardEngineReset(e);
        return sw(c, 0x90, 0x00);
    }
    return sw(c, 0x6A, 0x00);
}

int NativeRequestICC(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size) {
    // The upper half of P2 is 0 to use the display or F to leave it alone; the lower half goes to
    // CardActivate. P2 = F1 thus activates with 1 and shows no text.
    const uint8_t high = c->p2 >> 4;
    if (c->p1 != 0x01 || (high != 0x0 && high != 0xF) || (c->p2 & 0x0F) > 2) {
        return sw(c, 0x6A, 0x00);
    }
    uint8_t t = 0;
    // More than one data byte is read as data objects, a single byte as the bare time-out in
    // seconds.
    if (c->lc > 1) {
        if (!CTBCSDisplayObjects(e, c, &t, 0, high == 0)) return 0;
    } else if (c->lc == 1) {
        t = c->data[0];
        if (e->display && high == 0 && !cardInserted(e)) show(e, kClear);
    }
    if (NativeGetStatus(e) < 0) return IS_PROTOCOL;
    // ReaderStatus is fresh from the line above; with this bit set the card is already active and
    // is not activated again.
    if (e->ReaderStatus & 0x20) return sw(c, 0x62, 0x01);
    const int steps = t == 0 ? 1 : t * 10;
    // The card is tested before the step limit, so one found by the last poll is still accepted. A
    // time-out of 3 allows 30 steps, and 0 allows one.
    for (int i = 0; !cardInserted(e); ++i) {
        if (i == steps) return sw(c, 0x62, 0x00);
        if (e->display && CTBCSCancelKey(e)) return sw(c, 0x64, 0x01);
        step();
        NativeGetStatus(e);  // a failure leaves no card in the status
    }
    const int n = CardActivate(e, response, size, 0, c->p2 & 0x0F, 1, &c->status);
    if (c->status.sw1 != 0x90) {
        c->status.sw2 = 0x00;
        if (e->display) show(e, kClear);
    }
    return n;
}

int NativeGetStatusCommand(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size) {
    const uint16_t which = static_cast<uint16_t>(c->p1 << 8 | c->p2);
    if (which == 0x0046) {
        const int n = ManufacturerDataObject(response, size, kTerminalTypeNative);
        return n < 0 ? n : sw(c, 0x90, 0x00, n);
    }
    if (which == 0x0080 || which == 0x0180) {
        // A successful status request returns at least 1, the status byte itself.
        if (NativeGetStatus(e) <= 0) return IS_PROTOCOL;
        if (size < 3) return IS_OVERFLOW;
        const uint8_t s = !cardInserted(e) ? 0x00 : (e->ReaderStatus & 0x20) ? 0x05 : 0x03;
        response[0] = 0x80;
        response[1] = 0x01;
        response[2] = s;
        return sw(c, 0x90, 0x00, 3);
    }
    if (which == 0x0081) {
        // units[1] is the length of the value and n that of the whole object, two more: with
        // display and keypad the answer is 81 03 01 40 50.
        uint8_t units[5] = {0x81, 0x01, 0x01, 0, 0};
        uint8_t n = 3;
        if (e->display && e->keypad) {
            units[1] = 0x03;
            units[3] = 0x40;
            units[4] = 0x50;
            n = 5;
        } else if (e->keypad) {
            units[1] = 0x02;
            units[3] = 0x50;
            n = 4;
        }
        if (size < n) return IS_OVERFLOW;
        std::memcpy(response, units, n);
        return sw(c, 0x90, 0x00, n);
    }
    return sw(c, 0x6A, 0x00);
}

int NativeEjectICC(CTContext* e, ParsedCommand* c, uint8_t*, uint16_t) {
    const uint8_t high = c->p2 >> 4;
    if (c->status.lePresent) return sw(c, 0x67, 0x00);
    if (c->p1 != 0x01 || (high != 0x0 && high != 0xF) || (c->p2 & 0x08)) return sw(c, 0x6A, 0x00);
    uint8_t t = 0;
    if (c->lc >= 2) {
        // Replaces the more specific status word that CTBCSDisplayObjects has set.
        if (!CTBCSDisplayObjects(e, c, &t, 1, true)) return sw(c, 0x69, 0x00);
    } else if (c->lc == 1) {
        t = c->data[0];
    }
    CardDeactivate(e, 0, &c->status);
    if (e->display) show(e, kClear);
    // Without a time-out the command does not wait for removal. With one, 90 01 reports the card
    // taken out and 62 00 a card still there at the end.
    if (t == 0) return sw(c, 0x90, 0x00);
    for (int i = 0; i < t * 10; ++i) {
        step();
        // A reader that does not answer tells nothing about the card.
        if (NativeGetStatus(e) > 0 && !cardInserted(e)) {
            if (e->display) show(e, kClear);
            return sw(c, 0x90, 0x01);
        }
    }
    return sw(c, 0x62, 0x00);
}

int NativeInput(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size) {
    if (!e->display) return sw(c, 0x6D, 0x00);
    if (c->p2 > 0x02) return sw(c, 0x6A, 0x00);
    uint8_t t = 15;
    if (!CTBCSDisplayObjects(e, c, &t, 10, true)) return 0;
    // The mask turns an expected length of 256 into 0, which KeypadInput takes as any number of
    // digits ended by enter.
    const int length = c->status.lePresent ? (c->status.le & 0xFF) : 0;
    // The keypad entry counts up to 127 digits.
    if (length > kMaxDigits) return sw(c, 0x67, 0x00);
    // The status word follows the digits in the response.
    const uint16_t room = size >= 2 ? static_cast<uint16_t>(size - 2) : 0;
    const int n = KeypadInput(e, t * 10, response, length, c->p2, room);
    if (n == -1) return sw(c, 0x64, 0x00);
    if (n == -2) {
        // -2 also stands for a reader failure, for which KeypadInput has not shown the cancel
        // text.
        show(e, kCancelText);
        return sw(c, 0x64, 0x01);
    }
    return sw(c, 0x90, 0x00, n);
}

int NativeOutput(CTContext* e, ParsedCommand* c, uint8_t*, uint16_t) {
    if (!e->display) return sw(c, 0x6D, 0x00);
    if (c->status.lePresent) return sw(c, 0x67, 0x00);
    uint8_t t = 0;
    if (!CTBCSDisplayObjects(e, c, &t, 12, true)) return sw(c, 0x6A, 0x00);
    if (t != 0) {
        for (int i = 0; i < t * 10; ++i) {
            // Refreshes KeyEvent; without this poll CTBCSCancelKey would never see a key pressed
            // during the wait. Cancel only shortens the wait, and the command still ends with 90
            // 00.
            NativeGetStatus(e);
            if (CTBCSCancelKey(e)) break;
            step();
        }
        show(e, kClear);
    }
    return sw(c, 0x90, 0x00);
}

int NativePerformVerification(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size) {
    if (!e->display && !e->keypad) return sw(c, 0x6D, 0x00);
    if (c->p1 != 0x01) return sw(c, 0x6A, 0x00);
    if (c->lc < 3) return sw(c, 0x67, 0x00);
    PinObjects o;
    uint8_t t = 15;
    if (readPinObjects(c, &o, &t)) return 0;
    const uint8_t* v = DataObjectValue(o.command);
    const std::size_t objectLength = DataObjectLength(o.command);
    // The object holds the control byte, the PIN position counted from 1, and then the card
    // command itself.
    const uint8_t control = v[0];
    const uint8_t p = v[1];
    uint8_t card[kWork] = {};
    std::size_t length = objectLength - 2;
    std::memcpy(card, v + 2, length);
    if ((control & 3) == 2) {
        // The empty PIN block goes in front of the PIN's place; a position below 3 would put
        // it before the command.
        if (p < 3 || p + 8u > kWork) return sw(c, 0x6A, 0x80);
        // With p = 7 and the command 00 20 00 01, h is 5: the length byte 08 goes to index 4, the
        // block to indexes 5 to 12, and length becomes 13. A command of 14 bytes already has its
        // block and only loses its last byte, which also gives 13.
        const std::size_t h = p - 2u;
        if (length < h + 9) {
            static constexpr uint8_t kTemplate[9] = {0x08, 0x2F, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF};
            std::memcpy(card + h - 1, kTemplate, sizeof kTemplate);
            length = h + 8;
        } else {
            length -= 1;
        }
    }
    // The link reads these fields when it carries the command and, for T=1, moves the position by
    // the 3-byte block prologue, so they must be set before the exchange.
    e->PinFormat = control;
    e->PinPosition = p;
    e->PinTimeout = pinTimeoutOf(t);

    // Stays null when a window already open is used, so only a window opened here is closed at the
    // end.
    PromptWindow* own = nullptr;
    if (e->popup) {
        if (e->promptWindow) {
            PromptDialogControl(e->promptWindow, 7, 3);
        } else {
            own = PromptForCommand(e->currentCommand, e->currentCommandLength, e->display ? 7 : 6);
            PromptDialogControl(own, 7, 3);
            PromptDialogControl(own, 11, 0);
        }
    }
    // Set only after the last check that can refuse the command; carryPinCommand clears it again
    // whatever the outcome.
    e->VerifyPending = 1;
    const int n = carryPinCommand(e, c, card, static_cast<uint16_t>(length), response, size);
    ClosePromptDialog(&own);
    return n;
}

int NativeModifyVerificationData(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size) {
    if (!e->display) return sw(c, 0x6D, 0x00);
    if (c->p1 != 0x01) return sw(c, 0x6A, 0x00);
    if (c->lc < 3) return sw(c, 0x67, 0x00);
    PinObjects o;
    uint8_t t = 15;
    if (readPinObjects(c, &o, &t)) return 0;
    const uint8_t* v = DataObjectValue(o.command);
    const std::size_t objectLength = DataObjectLength(o.command);
    const uint8_t control = v[0];
    const uint8_t p = v[1];
    // The third byte places the new PIN; the card command therefore starts one byte later than in
    // PERFORM VERIFICATION.
    uint8_t newPosition = v[2];
    uint8_t card[kWork] = {};
    std::size_t length = objectLength - 3;
    std::memcpy(card, v + 3, length);
    if ((control & 3) == 2) {
        if (p < 3 || p + 14u > kWork) return sw(c, 0x6A, 0x80);
        // A length byte of 16 and two empty 8-byte blocks, for the old and the new PIN. With p = 7
        // they fill indexes 4 to 20, length is 21 and the new position 15, the byte after the
        // second block's 20; the position sent in the object is replaced.
        static constexpr uint8_t kTemplate[17] = {0x10, 0x20, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0x20, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(card + p - 3, kTemplate, sizeof kTemplate);
        length = p + 14u;
        newPosition = static_cast<uint8_t>(p + 8);
    }
    e->PinFormat = control;
    e->PinPosition = p;
    e->NewPinPosition = newPosition;
    // Cleared first, so that no earlier text stays when the command brings none.
    show(e, kClear);
    if (o.text) show(e, objectText(o.text).c_str());
    e->PinTimeout = pinTimeoutOf(t);
    e->ModifyPending = 1;

    PromptWindow* own = nullptr;
    if (e->popup) {
        own = PromptForCommand(e->currentCommand, e->currentCommandLength, 7);
        PromptDialogControl(own, 7, 3);
        PromptDialogControl(own, 11, 1);
        PromptDialogKey(own, PROMPT_KEY_CLEAR);
        PromptDialogControl(own, 18, 1);
    }
    const int n = carryPinCommand(e, c, card, static_cast<uint16_t>(length), response, size);
    ClosePromptDialog(&own);
    return n;
}

namespace {

int readIdentity(CTContext* e, uint8_t* out, uint16_t capacity) {
    return NativeGetVersion(e, out, capacity);
}

int readConfiguration(CTContext* e, uint8_t* out, uint16_t capacity) {
    return NativeGetConfiguration(e, out, capacity);
}

int resetCard(CTContext* e, ParsedCommand* c, uint8_t* response, uint16_t size, int variant) {
    const int n = CardActivate(e, response, size, 0, c->p2, 1, &c->status);
    // The same mapping of the second status byte as in NativeResetCT, here for variant 1 only.
    if (variant == 1 && c->status.sw1 != 0x90 && c->status.sw2 == 0xA2) c->status.sw2 = 0x00;
    return n;
}

int powerOffCard(CTContext* e) {
    // No command is being answered here, so no status word is asked for.
    CardDeactivate(e, 0, nullptr);
    return 0;
}

int getStatus(CTContext* e) { return NativeGetStatus(e); }

}  // namespace

void NativeCommandsAttach() {
    // Static because install receives only the address: the tables must outlive this call.
    static const TerminalLinkServices kLink{
        .readIdentity = readIdentity,
        .readConfiguration = readConfiguration,
        .resetCard = resetCard,
        .powerOffCard = powerOffCard,
        .resetCommandState = NativeResetCommandState,
        .clearA0Marker = nullptr,
    };
    static const NativeServices kNative{
        .setInterface = NativeSetInterface,
        .setCardMode = NativeSetCardMode,
        .getStatus = getStatus,
        .memoryInit = MemoryInit,
    };
    g_TerminalLinkServices.install(&kLink);
    g_NativeServices.install(&kNative);
}
