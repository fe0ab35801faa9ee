/*
 * Carries out one terminal command by table lookup, turning it into reader commands and, for PIN
 * entry, a card transmit. ReaderDirectRequest copies the shared buffer and points IoRequest at the
 * copy, then EmulateCtBcs finds the class and instruction, has the bytes parsed and checked, and
 * runs the handler. Handlers talk to the reader through the shared reader extension and IoRequest,
 * so whatever they borrow there is put back before they return. Answers collect in a bounded reply
 * whose overflow is settled once, at the end. A handler that returns failure has its partial
 * answer replaced by 6D 00.
 */
#include "CtBcsEmulation.h"

#include <cstring>

#include "DriverBytes.h"
#include "ReaderObject.h"

namespace zvdrv {
namespace {

inline READER_LINK_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }

constexpr ULONG kLine = 8;  // characters on the reader's display
constexpr ULONG kFirstKeyMs = 15000;
constexpr ULONG kNextKeyMs = 8000;
constexpr ULONG kPinTimeoutMs = 31000;
constexpr UCHAR kKeyConfirm = 11;

enum : UCHAR { kTagText = 0x50, kTagTimeout = 0x80, kTagPin = 0x52, kTagProtocol = 0x22 };

// Walks the data objects; stops at the first one that runs past the data.
template <class F>
void forEachObject(const CTBCS_APDU_RECORD& a, F&& f) {
    if (!a.DataPresent) return;
    const UCHAR* p = a.Data;
    ULONG left = a.Lc;
    while (left >= 2) {
        const UCHAR tag = p[0];
        // A length byte of 0xFF announces a two-byte big-endian length: 50 FF 01 00 has a head of
        // four bytes and 256 bytes of value.
        ULONG length = p[1];
        ULONG head = 2;
        if (length == 0xFF) {
            if (left < 4) return;
            length = be16(p + 2);
            head = 4;
        }
        // The checks above keep head within left, so this subtraction cannot wrap; comparing head
        // + length with left after moving p would be too late.
        if (left - head < length) return;
        f(tag, p + head, length);
        p += head + length;
        left -= head + length;
    }
}

// Shows `n` characters (8 at most) on the reader's display.
NTSTATUS show(PSMARTCARD_EXTENSION e, const UCHAR* text, ULONG n) {
    READER_LINK_EXTENSION* r = rx(e);
    // The display command takes its text from the extension, so the pointer is lent for this one
    // command and then restored. Callers pass stack buffers, which must not stay referenced after
    // the return.
    const UCHAR* saved = r->DisplayText;
    const ULONG savedLength = r->DisplayLength;
    r->DisplayText = text;
    r->DisplayLength = n > kLine ? kLine : n;
    const NTSTATUS status = ReaderCommand(kCmdDisplay, e);
    r->DisplayText = saved;
    r->DisplayLength = savedLength;
    return status;
}

NTSTATUS blankDisplay(PSMARTCARD_EXTENSION e) {
    static const UCHAR blanks[kLine] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return show(e, blanks, kLine);
}

NTSTATUS resetCt(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply) {
    if (a.P1 == 0x00) {
        reply.Sw(0x90, 0x00);
    } else if (a.P1 == 0x01 && a.P2 == 0x01) {
        // The comparisons rely on the ascending order of the SCARD_ states. Below SCARD_SWALLOWED
        // gives 64 A1, from there up to just below SCARD_SPECIFIC gives 64 A2, and only
        // SCARD_SPECIFIC returns the ATR.
        const ULONG state = CardState(e);
        if (state < SCARD_SWALLOWED) {
            reply.Sw(0x64, 0xA1);
        } else if (state < SCARD_SPECIFIC) {
            reply.Sw(0x64, 0xA2);
        } else {
            reply.Put(e->CardCapabilities.ATR.Buffer, e->CardCapabilities.ATR.Length);
            reply.Sw(0x90, rx(e)->CardKind == kCardAsync ? 0x01 : 0x00);
        }
    } else if (a.P1 == 0x01) {
        reply.Sw(0x90, 0x00);
    }
    return STATUS_SUCCESS;
}

NTSTATUS output(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply) {
    // The display time-out object carries no duration this reader could use: it is read over.
    UCHAR text[kLine];
    ULONG textLength = 0;
    bool hasText = false;
    forEachObject(a, [&](UCHAR tag, const UCHAR* v, ULONG n) {
        if (tag != kTagText) return;
        // The copy is cut to the eight-byte buffer, so a 20-byte text keeps its first eight
        // characters. With several text objects the last one wins.
        textLength = n > kLine ? kLine : n;
        std::memcpy(text, v, textLength);
        hasText = true;
    });
    // These cases succeed with an empty reply, so the caller gets zero bytes; 6D 00 is put in only
    // when a handler fails.
    if (a.P1 != 0x40 || !a.DataPresent || !hasText) return STATUS_SUCCESS;
    const NTSTATUS status = show(e, text, textLength);
    if (!LinkSucceeded(status)) return STATUS_UNSUCCESSFUL;
    reply.Sw(0x90, 0x00);
    return STATUS_SUCCESS;
}

// Shows the prompt, then polls the reader status until the confirm key, a time-out, the expected
// digit count or a full reply ends the input. Digits go into the reply as ASCII while `line`
// mirrors what the display shows.
NTSTATUS input(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply) {
    READER_LINK_EXTENSION* r = rx(e);
    UCHAR line[kLine];
    std::memset(line, ' ', kLine);
    ULONG firstKeyMs = kFirstKeyMs;
    forEachObject(a, [&](UCHAR tag, const UCHAR* v, ULONG n) {
        if (tag == kTagText) {
            std::memcpy(line, v, n > kLine ? kLine : n);
        } else if (tag == kTagTimeout && n >= 1) {
            // The object gives whole seconds, so 30 becomes 30000 ms. It replaces only the wait
            // for the first key; each digit then sets a new deadline of kNextKeyMs.
            firstKeyMs = v[0] * 1000u;
        }
    });
    NTSTATUS status = show(e, line, kLine);
    if (!LinkSucceeded(status)) return STATUS_UNSUCCESSFUL;
    if (a.P1 != 0x50) {
        reply.Sw(0x6A, 0x00);
        return STATUS_SUCCESS;
    }
    // Case 4, or case 2 with an Le byte, limits the keys; Le 0 or any other form does not.
    const ULONG expected = a.LePresent && (a.DataPresent || a.Le != 0) ? a.Le : 0;
    ULONGLONG deadline = InterruptMs() + firstKeyMs;
    ULONG count = 0, position = 0;
    bool firstPoll = true;
    for (bool done = false; !done;) {
        status = ReaderCommand(kCmdStatus, e);
        if (!LinkSucceeded(status)) return STATUS_UNSUCCESSFUL;
        bool showLine = firstPoll;
        firstPoll = false;
        const UCHAR key = r->ReaderStatus & 0x0F;
        // Ends the loop with a status word after the digits already collected. The line is blanked
        // and shown once more so that no typed digits stay on the display.
        auto finish = [&](UCHAR sw1) {
            reply.Sw(sw1, 0x00);
            std::memset(line, ' ', kLine);
            done = true;
            showLine = true;
        };
        // The low four bits count as a key only while the error bit is clear. Values 0 to 9 are
        // digits, and 11 confirms further down.
        if (!(r->ReaderStatus & kStatusError) && key <= 9) {
            ++count;
            deadline = InterruptMs() + kNextKeyMs;
            reply.Put(static_cast<UCHAR>('0' + key));
            const UCHAR echo = a.P2 == 2 ? '-' : static_cast<UCHAR>('0' + key);
            if (position < kLine) {
                line[position++] = echo;
            } else {
                // A full line scrolls left by one: 12345678 followed by 9 shows 23456789. Only the
                // display loses the oldest character; the reply keeps every digit.
                std::memmove(line, line + 1, kLine - 1);
                line[kLine - 1] = echo;
            }
            // P2 1 and 2 echo at once; any other P2 shows the line only with the next change.
            if ((a.P2 == 1 || a.P2 == 2) && !LinkSucceeded(show(e, line, kLine)))
                return STATUS_UNSUCCESSFUL;
        }
        if (!(r->ReaderStatus & kStatusError) && key == kKeyConfirm) {
            finish(0x90);
        } else if (InterruptMs() >= deadline) {
            finish(0x64);
        } else if (expected && count == expected) {
            // Stopping with two bytes left reserves the status word: a six-byte buffer takes four
            // digits.
            finish(0x90);
        } else if (reply.Capacity - reply.Length <= 2) {
            // No room for another digit and the status word: the input ends here.
            finish(0x90);
        }
        if (showLine && !LinkSucceeded(show(e, line, kLine))) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS getStatus(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply) {
    if (!LinkSucceeded(ReaderCommand(kCmdStatus, e))) return STATUS_UNSUCCESSFUL;
    if (a.P2 == 0x46) {
        static const char kManufacturer[] = "DExxxTR598V1.61";
        reply.Put(0x46);
        reply.Put(0x0F);
        // The tag and the length 0x0F go first, then 15 characters; the count is written out
        // because sizeof would include the terminating zero.
        reply.Put(reinterpret_cast<const UCHAR*>(kManufacturer), 15);
    } else if (a.P2 == 0x80 && a.P1 <= 0x01) {
        const ULONG state = CardState(e);
        reply.Put(0x80);
        reply.Put(0x01);
        // The same thresholds as in resetCt, but anything above SCARD_SWALLOWED answers 05,
        // whether or not the card has reached SCARD_SPECIFIC.
        reply.Put(state < SCARD_SWALLOWED ? 0x00 : state == SCARD_SWALLOWED ? 0x03 : 0x05);
    } else if (a.P2 == 0x81) {
        const ULONG t = rx(e)->ReaderType;
        const bool keypad = t == 2 || t == 3 || t == 5 || t == 6 || t == 10 || t == 12 || t == 13;
        // After the tag and the count come the unit numbers. 0x40 and 0x50 are the values that
        // output and input require in P1, so they are listed only for the reader types with a
        // keypad.
        static const UCHAR withKeypad[] = {0x81, 0x03, 0x01, 0x40, 0x50};
        static const UCHAR plain[] = {0x81, 0x01, 0x01};
        if (keypad) {
            reply.Put(withKeypad, sizeof withKeypad);
        } else {
            reply.Put(plain, sizeof plain);
        }
    } else {
        reply.Sw(0x6A, 0x00);
        return STATUS_SUCCESS;
    }
    reply.Sw(0x90, 0x00);
    return STATUS_SUCCESS;
}

// Runs a PIN command for perform (mode 1) and modify (mode 2). The PIN object holds a control
// byte, one position or two, and then the card command, which is sent through TransmitCallback
// with the PIN fields of the extension set. The answer is taken from PinResult, not from the
// transmit's reply buffer.
NTSTATUS verification(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply,
                      ULONG mode) {
    READER_LINK_EXTENSION* r = rx(e);
    reply.Clear();
    r->PinTimeout = kPinTimeoutMs;
    const UCHAR* pin = nullptr;
    ULONG pinLength = 0;
    NTSTATUS status = STATUS_SUCCESS;
    forEachObject(a, [&](UCHAR tag, const UCHAR* v, ULONG n) {
        if (tag == kTagText) {
            status = show(e, v, n);
        } else if (tag == kTagPin) {
            pin = v;
            pinLength = n;
        }
    });
    if (!LinkSucceeded(status)) return STATUS_UNSUCCESSFUL;
    if (!pin) {
        blankDisplay(e);
        return STATUS_SUCCESS;
    }
    // Mode 1 has a control byte and one position, mode 2 a second position as well. A seven-byte
    // object in mode 1 thus leaves five bytes of card command.
    const ULONG head = mode == 1 ? 2 : 3;
    if (pinLength <= head) {
        // A PIN object without its card command.
        reply.Sw(0x67, 0x00);
        blankDisplay(e);
        return STATUS_SUCCESS;
    }
    r->PinControl = pin[0];
    r->PinPosition1 = pin[1];
    r->PinPosition2 = mode == 2 ? pin[2] : 0;
    const ULONG commandLength = pinLength - head;
    ReaderCommand(kCmdPurge, e);

    // The card command goes as a transmit request of its own.
    UCHAR request[kLinkBufferSize];
    UCHAR answer[kLinkBufferSize];
    // Checked before the copy, because the header and the command share a fixed stack buffer.
    if (8 + commandLength > sizeof request) {
        reply.Sw(0x67, 0x00);
        blankDisplay(e);
        return STATUS_SUCCESS;
    }
    // The header is two little-endian 32-bit values, the second equal to its own size of eight
    // bytes; the card command follows directly.
    putLe32(request, 2);
    putLe32(request + 4, 8);
    std::memcpy(request + 8, pin + head, commandLength);
    // IoRequest points at locals from here until it is restored below. Do not return in between:
    // the extension would keep pointers into a dead stack frame, and the caller's answer buffer
    // would be lost.
    const auto savedIo = e->IoRequest;
    ULONG information = 0;
    e->IoRequest.RequestBuffer = request;
    e->IoRequest.RequestBufferLength = 8 + commandLength;
    e->IoRequest.ReplyBuffer = answer;
    e->IoRequest.ReplyBufferLength = sizeof answer;
    e->IoRequest.Information = &information;
    r->PinMode = mode;
    // Cleared first, so that a non-zero length after the transmit means this command produced a
    // result.
    r->PinResultLength = 0;

    const ULONG state = CardState(e);
    bool failed = false;
    // Without a card that is ready, no transmit takes place; the status word goes into PinResult
    // so that both paths share the reply code below.
    if (state < SCARD_SWALLOWED) {
        r->PinResult[0] = 0x64;
        r->PinResult[1] = 0xA1;
        r->PinResultLength = 2;
    } else if (state == SCARD_SWALLOWED) {
        r->PinResult[0] = 0x64;
        r->PinResult[1] = 0xA2;
        r->PinResultLength = 2;
    } else {
        // A failed transmit that still left a result is answered with that result; only a failure
        // with nothing in PinResult becomes 6A 00.
        failed = !NT_SUCCESS(TransmitCallback(e)) && r->PinResultLength == 0;
    }
    e->IoRequest = savedIo;
    // Reset at once, so that a later ordinary transmit does not still find a PIN mode set.
    r->PinMode = 0;
    if (failed) {
        reply.Sw(0x6A, 0x00);
    } else {
        reply.Put(r->PinResult, r->PinResultLength);
    }
    blankDisplay(e);
    return STATUS_SUCCESS;
}

NTSTATUS perform(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply) {
    return verification(e, a, reply, 1);
}

NTSTATUS modify(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY& reply) {
    return verification(e, a, reply, 2);
}

NTSTATUS setInterface(PSMARTCARD_EXTENSION e, const CTBCS_APDU_RECORD& a, CTBCS_REPLY&) {
    forEachObject(a, [&](UCHAR tag, const UCHAR* v, ULONG n) {
        if (tag != kTagProtocol) return;
        // Values other than 1 and 2 leave the selection as it was; the reader command is sent
        // either way.
        if (n >= 1 && (v[0] == 1 || v[0] == 2)) e->CardCapabilities.Protocol.Selected = v[0];
        ReaderCommand(kCmdSetProtocol, e);
    });
    return STATUS_SUCCESS;
}

// The search takes the first match on class and instruction and stops at the 0xFF entry, which
// must stay last. Flags name the parts a command must have; an entry with 0 still needs a
// well-formed command.
const CTBCS_COMMAND_ENTRY kCommands[] = {
    {0x20, 0x17, output, 0},
    {0x20, 0x16, input, kCheckLe},
    {0x20, 0x13, getStatus, 0},
    {0x20, 0x18, perform, kCheckData},
    {0x80, 0x60, setInterface, kCheckData},
    {0x20, 0x19, modify, kCheckData},
    {0x20, 0x10, resetCt, 0},
    {0x20, 0x11, resetCt, 0},
    {0xFF, 0xFF, nullptr, 0},
};

}  // namespace

void CTBCS_REPLY::Put(const UCHAR* bytes, ULONG n) {
    // A piece is stored whole or not at all, and Overflow then blocks later pieces, so a short
    // status word cannot land where a longer answer is missing. Length never exceeds Capacity, so
    // the subtraction cannot wrap.
    if (Overflow || n > Capacity - Length) {
        Overflow = TRUE;
        return;
    }
    std::memcpy(Buffer + Length, bytes, n);
    Length += n;
}

int ParseCtBcsApdu(const UCHAR* c, ULONG length, CTBCS_APDU_RECORD* a) {
    *a = {};
    if (!c || length < 4) return 0;
    a->P1 = c[2];
    a->P2 = c[3];
    a->ShortForm = TRUE;
    if (length == 4) return 1;
    // The fifth byte alone is Le. LePresent is kept apart from the value because an Le of 0 is
    // still present.
    if (length == 5) {
        a->Le = c[4];
        a->LePresent = TRUE;
        return 2;
    }
    if (c[4] != 0) {
        a->Lc = c[4];
        a->Data = c + 5;
        a->DataPresent = TRUE;
        // The total length must match exactly. With Lc 5, ten bytes are case 3 and eleven are case
        // 4 with Le last; any other length is invalid.
        if (length == 5u + a->Lc) return 3;
        if (length == 6u + a->Lc) {
            a->Le = c[length - 1];
            a->LePresent = TRUE;
            return 4;
        }
        *a = {};
        return 0;
    }
    a->ShortForm = FALSE;
    a->Extended = TRUE;
    if (length == 7) {
        a->Le = be16(c + 5);
        a->LePresent = TRUE;
        return 2;
    }
    a->Lc = be16(c + 5);
    if (a->Lc == 0) {
        *a = {};
        return 0;
    }
    a->Data = c + 7;
    a->DataPresent = TRUE;
    // The extended form has seven bytes before the data and a two-byte Le: with Lc 300, 307 bytes
    // are case 3 and 309 are case 4.
    if (length == 7u + a->Lc) return 3;
    if (length == 9u + a->Lc) {
        a->Le = be16(c + 7 + a->Lc);
        a->LePresent = TRUE;
        return 4;
    }
    *a = {};
    return 0;
}

NTSTATUS CheckCtBcsApdu(const CTBCS_COMMAND_ENTRY& entry, BOOLEAN valid, const CTBCS_APDU_RECORD& a,
                        CTBCS_REPLY& reply) {
    // Tested first because a failed parse leaves the presence flags clear; a malformed command
    // would otherwise be reported as lacking Le.
    if (!valid) {
        reply.Sw(0x67, 0x00);
        return STATUS_UNSUCCESSFUL;
    }
    if ((entry.CheckFlags & (kCheckLe | kCheckLeToo)) && !a.LePresent) {
        reply.Sw(0x6C, 0x00);
        return STATUS_UNSUCCESSFUL;
    }
    if ((entry.CheckFlags & kCheckData) && !a.DataPresent) {
        reply.Sw(0x67, 0x00);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmulateCtBcs(PSMARTCARD_EXTENSION e) {
    // Handlers run reader commands and transmits on the same extension, so the caller's request
    // and reply state is kept here and put back at the end.
    const SMARTCARD_REQUEST savedRequest = e->SmartcardRequest;
    const SMARTCARD_REPLY savedReply = e->SmartcardReply;
    const PUCHAR command = e->IoRequest.RequestBuffer;
    const ULONG length = e->IoRequest.RequestBufferLength;
    // A null reply buffer gets capacity 0, so every Put overflows instead of writing.
    CTBCS_REPLY reply{e->IoRequest.ReplyBuffer,
                      e->IoRequest.ReplyBuffer ? e->IoRequest.ReplyBufferLength : 0, 0, FALSE};
    bool answered = false;
    if (command && length >= 2) {
        for (const CTBCS_COMMAND_ENTRY* k = kCommands; k->Cla != 0xFF && k->Ins != 0xFF; ++k) {
            if (k->Cla != command[0] || k->Ins != command[1]) continue;
            CTBCS_APDU_RECORD a;
            const BOOLEAN valid = ParseCtBcsApdu(command, length, &a) != 0;
            if (!NT_SUCCESS(CheckCtBcsApdu(*k, valid, a, reply))) {
                // The check has already put its error word into the reply, so the command counts
                // as answered and 6D 00 does not replace it.
                answered = true;
            } else {
                answered = NT_SUCCESS(k->Handler(e, a, reply));
            }
            break;
        }
    }
    if (!answered) {
        reply.Clear();
        reply.Sw(0x6D, 0x00);
    }
    if (reply.Overflow) {
        // The answer does not fit the caller's buffer: a length error rather than a cut answer.
        reply.Clear();
        reply.Sw(0x67, 0x00);
    }
    e->SmartcardRequest = savedRequest;
    e->SmartcardReply = savedReply;
    // Even the error word overflows a buffer of fewer than two bytes, and then the length is 0.
    // The outcome is told in the status word; the function itself returns success.
    if (e->IoRequest.Information) *e->IoRequest.Information = reply.Overflow ? 0 : reply.Length;
    return STATUS_SUCCESS;
}

NTSTATUS ReaderDirectRequest(PSMARTCARD_EXTENSION e, PUCHAR buffer, ULONG inLength, ULONG outLength,
                             ULONG_PTR* information) {
    *information = 0;
    UCHAR command[kLinkBufferSize];
    // A command longer than any the terminal knows cannot be one of its commands.
    const ULONG n = inLength > sizeof command ? 4 : inLength;
    // The answer is written to the same buffer the command came in, so handlers must read the
    // command from a copy.
    std::memcpy(command, buffer, n);
    // Zeroed class and instruction match no table entry, so an overlong command ends as 6D 00.
    if (inLength > sizeof command) command[0] = command[1] = 0x00;
    const auto savedIo = e->IoRequest;
    ULONG length = 0;
    e->IoRequest.RequestBuffer = command;
    e->IoRequest.RequestBufferLength = n;
    e->IoRequest.ReplyBuffer = buffer;
    e->IoRequest.ReplyBufferLength = outLength;
    e->IoRequest.Information = &length;
    EmulateCtBcs(e);
    e->IoRequest = savedIo;
    *information = length;
    // The status byte is the one left by the last reader command. The answer and its length are
    // already set when this fails.
    return (e->ReaderExtension->ReaderStatus & kStatusError) ? STATUS_DEVICE_DATA_ERROR
                                                             : STATUS_SUCCESS;
}

}  // namespace zvdrv
