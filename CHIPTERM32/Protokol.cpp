/*
 * Finds out which protocol a terminal speaks and carries its commands over the matching link.
 * ProtocolReset tries protocol types in turn until one answers and leaves the result in
 * protocolType, which ProtocolTransmit later uses to choose the link, so a reset has to come
 * first. Before sending, ProtocolTransmit hands PIN and card-request commands to a pre-parsing
 * handler, which may open a prompt window and adapt a copy of the command in the entry's work
 * buffer. The reader flags set by the resets decide which adaptations apply. The caller's own
 * command bytes stay untouched.
 */
#include "Protokol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CTBCSData.h"
#include "Port.h"
#include "PromptWindow.h"
#include "SerialLinks.h"
#include "Settings.h"
#include "TraceLog.h"
#include "ct_pcsc.h"

namespace {

constexpr const char* kSource = "Protokol";

// Which protocol types a reset may try, per port class (COM, USB, PC/SC).
constexpr int kCandidates[3][4] = {
    {1, 1, 1, 0},
    {1, 1, 1, 0},
    {0, 0, 0, 1},
};

// Counts the first try too. A COM port starting at type 1 goes 1, 2, 0, 1 and then gives up; type
// 0 fails at once, so type 1 gets a second chance.
constexpr int kMaxResetAttempts = 4;
// A native-link command for neither the terminal nor one of its two card slots.
constexpr int kBadNativeAddress = -10;
constexpr int kLinkTimeoutMs = 1000;

// ---- Built-in links ------------------------------------------------------------------------

// The emulated RESET CT says only whether the reader answered.
int PcscReset(CTContext* entry) { return PCSCProbeReset(entry) == 1 ? IS_OK : IS_PROTOCOL; }

int PcscLinkTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                     uint16_t lenc, uint8_t* response, uint16_t* lenr) {
    return PCSCTransmit(entry, dad, sad, command, lenc, response, *lenr);
}

// Stands in where a type has no link. Callers can then test the single function they need instead
// of the link itself.
constexpr ProtocolLink kNoLink{};
constexpr ProtocolLink kPcscLink{PcscReset, PcscLinkTransmit, nullptr};

// ---- Resets --------------------------------------------------------------------------------

int BlockAttempt(CTContext* entry) {
    const ProtocolLink& link = ProtocolLinkFor(PROTOCOL_BLOCK);
    entry->ResponseTimeout = kLinkTimeoutMs;
    int r = link.reset ? link.reset(entry) : IS_INTERNAL;
    if (r < 0) {
        LogPrint(2, kSource, "< -1 // ERROR no Q7-Reset - %s\n", InternalStatusText(r));
        return r;
    }
    // The resync step is optional, but where a link has one its failure fails the whole attempt.
    // The reader flags below are set only after both steps succeed.
    if (link.resync) {
        r = link.resync(entry);
        if (r < 0) {
            LogPrint(2, kSource, "< -1 // ERROR no resync - %s\n", InternalStatusText(r));
            return r;
        }
    }
    entry->nativeReader = 0;
    // strstr needs a terminator, and the identification may fill the array to its last byte.
    entry->readerIdentification[sizeof entry->readerIdentification - 1] = '\0';
    entry->makersReader = std::strstr(entry->readerIdentification, "ZORVA") != nullptr;
    return r;
}

int NativeAttempt(CTContext* entry) {
    const ProtocolLink& link = ProtocolLinkFor(PROTOCOL_NATIVE);
    int r = IS_INTERNAL;
    if (link.reset) {
        entry->ResponseTimeout = kLinkTimeoutMs;
        // The port gets its parameters and its own reset before the link's reset runs over it.
        // With no reset function the port is left alone and the attempt fails.
        PortSetParameter(entry, 200, 0, 8, 0, 2, 0);
        PortReset(entry);
        r = link.reset(entry);
    }
    if (r < 0) {
        LogPrint(2, kSource, "< -1 // ERROR no VEDA-Reset - %s\n", InternalStatusText(r));
        return r;
    }
    // Answering on this link is proof enough of the maker's reader; the identification text is not
    // looked at, as it is in BlockAttempt.
    entry->makersReader = 1;
    entry->nativeReader = 1;
    return r;
}

int PcscAttempt(CTContext* entry) {
    const ProtocolLink& link = ProtocolLinkFor(PROTOCOL_PCSC);
    const int r = link.reset ? link.reset(entry) : IS_INTERNAL;
    if (r < 0) LogPrint(2, kSource, "< -1 // ERROR no PCSC-Reset - %s\n", InternalStatusText(r));
    return r;
}

int ResetAttempt(CTContext* entry) {
    switch (entry->protocolType) {
        case PROTOCOL_BLOCK:
            return BlockAttempt(entry);
        case PROTOCOL_NATIVE:
            return NativeAttempt(entry);
        case PROTOCOL_PCSC:
            return PcscAttempt(entry);
        default:
            return IS_INVALID;  // type 0 has no reset of its own
    }
}

// Stores the detected type in the terminal's port name, unless the settings forbid it.
void WriteBackProtocolType(CTContext* entry) {
    uint32_t setPortType = 0;
    RegistryGetOptionDefault(OptionSetPortType, &setPortType, 0);
    // Only the value 2 forbids writing. A missing setting reads as 0 and allows it.
    if (setPortType == 2) return;
    std::string name;
    if (!PortNameRead(entry->portNumber, &name)) return;
    if (PortNameWithType(&name, entry->protocolType)) {
        RegistrySetPortName(entry->portNumber, name.c_str());
    }
}

// ---- Command pre-parsing -------------------------------------------------------------------

using PreparseHandler = int (*)(CTContext*, uint8_t*, uint8_t*, uint8_t*, uint16_t*, uint8_t*,
                                uint16_t);

struct PreparseRow {
    uint8_t cla;
    uint8_t ins;
    PreparseHandler handler;
};

// The row with the null handler ends the search in ProtocolTransmit and must stay last.
constexpr PreparseRow kCommandPreparseTable[] = {
    {0x20, 0x18, PreparseVerify},
    {0x20, 0x19, PreparseModify},
    {0x20, 0x12, PreparseRequestICC},
    {0xFF, 0xFF, nullptr},
};

// The copy a handler works on: the command's bytes and the room it may grow into.
struct CommandCopy {
    uint8_t* bytes;
    uint16_t* length;
    uint16_t capacity;
};

constexpr std::size_t kMaxCommandObject = 128;

// Only the count is wanted; the collected texts are thrown away with the buffer.
int CountTexts(const uint8_t* command, uint16_t length, uint8_t tag) {
    char texts[1024];
    int count = 0;
    CollectDataObjectTexts(command, length, tag, texts, sizeof texts, &count);
    return count;
}

// The value of the command-to-perform object (one-byte length, at most 128 bytes); false when
// the command has none.
bool FindCommandObject(const uint8_t* command, uint16_t length, uint8_t* value,
                       std::size_t* valueLength) {
    uint8_t object[2 + kMaxCommandObject];
    uint16_t size = sizeof object;
    // A size below 2 would leave no length byte to read, so it is tested before object[1].
    if (!FindDataObject(command, length, 0x52, object, &size) || size > sizeof object || size < 2 ||
        object[1] == 0xFF) {
        return false;
    }
    *valueLength = object[1];
    std::memcpy(value, object + 2, *valueLength);
    return true;
}

// Replaces every command-to-perform object by the adapted one, or leaves the command as it was
// when the adapted one does not fit.
void ReplaceCommandObject(CommandCopy& c, const uint8_t* value, std::size_t valueLength) {
    std::vector<uint8_t> object{0x52, static_cast<uint8_t>(valueLength)};
    object.insert(object.end(), value, value + valueLength);
    // Removal works in place, so the old bytes are saved first; if the new object finds no room,
    // bytes and length are both put back.
    const std::vector<uint8_t> before(c.bytes, c.bytes + *c.length);
    RemoveDataObjects(c.bytes, c.length, 0x52, 0);
    if (AppendDataObject(c.bytes, c.length, c.capacity, object) != 0) {
        std::memcpy(c.bytes, before.data(), before.size());
        *c.length = static_cast<uint16_t>(before.size());
        return;
    }
    // The adapted command still carries the caller's PIN command: masked like every dump.
    LogDump(2, "Protokol", "\t/* Preparsing: command adapted to:", c.bytes, *c.length,
            TraceBytes::Command(), TraceHexStyle::SpaceBefore, " */\n");
}

bool PositionAdaptation(const CTContext* e) {
    return e->makersReader && e->AdaptInsertionPosition == 1;
}

// Setting 2 adapts for any of the maker's readers, setting 1 only for one on the native link.
bool Pin2Adaptation(const CTContext* e) {
    return e->makersReader &&
           (e->AdaptPIN2Block == 2 || (e->AdaptPIN2Block == 1 && e->nativeReader));
}

// The copy's capacity, known to the handlers through the entry's work buffer.
CommandCopy CopyOf(CTContext* entry, uint8_t* command, uint16_t* length) {
    return CommandCopy{command, length, entry->workBufferSize};
}

}  // namespace

// ---- Links ---------------------------------------------------------------------------------

Seam<const ProtocolLink*> g_ProtocolLinks[4] = {nullptr, &kBlockLink, &kNativeLink, &kPcscLink};
Seam<HostCommandExecute> g_HostCommandExecute;

const ProtocolLink& ProtocolLinkFor(int protocolType) {
    if (protocolType < 0 || protocolType > 3) return kNoLink;
    const ProtocolLink* link = g_ProtocolLinks[static_cast<std::size_t>(protocolType)].get();
    return link ? *link : kNoLink;
}

// ---- Reset and transmission ----------------------------------------------------------------

int ProtocolCandidateNext(int* steps, int portClass, int* type) {
    if (portClass < 0 || portClass > 2) {
        *steps = -1;
        return 0;
    }
    int t = *type;
    // Looks at the following types in a circle. From type 2 on a COM port with steps 0, type 3 is
    // refused and type 0 taken, giving steps 2. The fourth step comes back to the starting type,
    // so a PC/SC port at type 3 gets type 3 again.
    for (int n = 1; n <= 4 - *steps; ++n) {
        t = (t + 1) % 4;
        if (kCandidates[portClass][t]) {
            *type = t;
            *steps = n;
            return 1;
        }
    }
    *steps = -1;
    return 0;
}

int ProtocolReset(CTContext* entry) {
    const int previous = entry->protocolType;
    entry->resetRunning = 1;
    if (previous == PROTOCOL_NO_READER) {
        entry->resetRunning = 0;
        return IS_INVALID;
    }
    // An unknown type starts with the block protocol. A failed reset ends as unknown, so the next
    // one begins here again.
    if (previous == PROTOCOL_UNKNOWN) entry->protocolType = PROTOCOL_BLOCK;
    int r;
    for (int attempts = 1;; ++attempts) {
        r = ResetAttempt(entry);
        if (r >= 0) break;
        int steps = 0;
        int type = entry->protocolType;
        // With useOnlyDefaultProtocol set there is a single attempt and no search.
        if (entry->useOnlyDefaultProtocol || attempts >= kMaxResetAttempts ||
            !ProtocolCandidateNext(&steps, entry->portClass, &type)) {
            entry->protocolType = PROTOCOL_UNKNOWN;
            break;
        }
        entry->protocolType = type;
    }
    // The port name is touched only when a reset succeeded with another type than before, which
    // includes the first detection from unknown.
    if (entry->protocolType != previous && entry->protocolType != PROTOCOL_UNKNOWN) {
        WriteBackProtocolType(entry);
    }
    entry->resetRunning = 0;
    return r;
}

int ProtocolReinit(CTContext* entry) {
    const int r = ProtocolReset(entry);
    LogPrint(2, kSource, "\t// reinit port %d = %i\n", entry->portNumber, r);
    return r;
}

bool ProtocolWorkBuffer(CTContext* entry, std::size_t size) {
    // The size is kept in 16 bits, so 0xFFFE is the largest buffer. A size out of range also frees
    // the buffer that was there.
    if (size == 0 || size >= 0xFFFF) {
        delete[] entry->workBuffer;
        entry->workBuffer = nullptr;
        entry->workBufferSize = 0;
        return false;
    }
    if (entry->workBufferSize < size) {
        auto* grown = new (std::nothrow) uint8_t[size];
        // A failed allocation keeps the old buffer and its size. Growing does not copy the old
        // contents, so the command must be copied in afterwards.
        if (!grown) return false;
        delete[] entry->workBuffer;
        entry->workBuffer = grown;
        entry->workBufferSize = static_cast<uint16_t>(size);
    }
    return true;
}

int ProtocolTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                     uint16_t lenc, uint8_t* response, uint16_t* lenr) {
    // The window a pre-parser opened lives as long as its command, whichever way it ends.
    struct PromptCloser {
        CTContext* entry;
        ~PromptCloser() {
            if (entry->promptWindow) ClosePromptDialog(&entry->promptWindow);
        }
    } closer{entry};
    // Remains the answer when the link lacks the function needed or the protocol type has no case
    // below.
    int result = IS_INTERNAL;
    const uint8_t* send = command;
    uint16_t sendLength = lenc;
    for (const PreparseRow* row = kCommandPreparseTable; lenc >= 2 && row->handler; ++row) {
        if (row->cla != command[0] || row->ins != command[1]) continue;
        // The copy may grow by an adapted object; twice the command alone is not always room.
        if (ProtocolWorkBuffer(entry, std::max<std::size_t>(2u * lenc, lenc + 2u * 130u))) {
            std::memcpy(entry->workBuffer, command, lenc);
            const int h =
                row->handler(entry, dad, sad, entry->workBuffer, &sendLength, response, *lenr);
            // Any result but 0 ends the command before it is sent. Positive codes are passed on,
            // negative ones become IS_INVALID.
            if (h != 0) return h > 0 ? h : IS_INVALID;
            send = entry->workBuffer;
        }
        break;
    }

    const ProtocolLink& link = ProtocolLinkFor(entry->protocolType);
    switch (entry->protocolType) {
        case PROTOCOL_BLOCK:
        case PROTOCOL_PCSC:
            if (link.transmit)
                result = link.transmit(entry, dad, sad, send, sendLength, response, lenr);
            break;
        case PROTOCOL_NATIVE:
            // On the native link, address 1 is the terminal itself and goes to the host-side
            // executor; 0 and 2 are the card slots and go over the wire.
            if (*dad == 1) {
                const HostCommandExecute execute = g_HostCommandExecute.get();
                result = execute ? execute(entry, dad, sad, send, sendLength, response, lenr)
                                 : static_cast<int>(IS_INTERNAL);
            } else if (*dad == 0 || *dad == 2) {
                if (link.transmit) {
                    result = link.transmit(entry, dad, sad, send, sendLength, response, lenr);
                }
            } else {
                result = kBadNativeAddress;
            }
            break;
        default:
            break;
    }
    return result;
}

int LinkSetInterface(CTContext* entry, uint8_t speed, uint32_t parity, uint8_t stop,
                     uint32_t flag) {
    // Other types, PC/SC among them, have no line parameters to set; the call still returns 0.
    if (entry->protocolType == PROTOCOL_BLOCK || entry->protocolType == PROTOCOL_NATIVE) {
        PortSetParameter(entry, 200, speed, 8, static_cast<int>(parity), stop,
                         static_cast<int>(flag));
    }
    return 0;
}

// ---- Pre-parsing handlers ------------------------------------------------------------------

int PreparseVerify(CTContext* entry, uint8_t*, uint8_t*, uint8_t* command, uint16_t* length,
                   uint8_t*, uint16_t) {
    // Without popups the command is not adapted either, since this return comes before both.
    if (entry->popup == 0) return 0;
    PromptDialogControl(PromptForTerminal(entry, command, *length), 11, 0);
    uint8_t value[kMaxCommandObject + 16];
    std::size_t len = 0;
    // The value starts with a control byte and the PIN's insertion position, followed by the
    // card's APDU. Only control bytes whose low two bits are 2 are handled further.
    if (!FindCommandObject(command, *length, value, &len) || len < 2 || (value[0] & 3) != 2) {
        return 0;
    }
    if (value[1] == 6 && PositionAdaptation(entry)) {
        // An empty format-2 PIN block (with its Lc when the APDU has none) for the reader.
        static const uint8_t kWithLc[] = {0x08, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // Six bytes are control, position and the four APDU header bytes, so Lc and the block
        // bring it to 15. Seven already include Lc, so only the eight block bytes follow, again
        // 15. A longer value keeps its data and only has its position moved.
        if (len == 6) {
            std::memcpy(value + 6, kWithLc, sizeof kWithLc);
            len = 15;
        } else if (len == 7) {
            std::memcpy(value + 7, kWithLc + 1, sizeof kWithLc - 1);
            len = 15;
        }
        // Positions count from 1 at the start of the APDU: 6 is the first byte after Lc, here
        // 0x20, and 7 the byte behind it.
        value[1] = 7;
    }
    CommandCopy copy = CopyOf(entry, command, length);
    ReplaceCommandObject(copy, value, len);
    return 0;
}

int PreparseModify(CTContext* entry, uint8_t*, uint8_t*, uint8_t* command, uint16_t* length,
                   uint8_t*, uint16_t) {
    if (entry->popup == 0) return 0;
    // The window takes the display texts before the reader's share is cut from the command.
    PromptWindow* window = PromptForTerminal(entry, command, *length);
    CommandCopy copy = CopyOf(entry, command, length);
    if (CountTexts(command, *length, 0x50) > 1) {
        // The maker's reader shows one display text; the window shows the three steps.
        if (entry->makersReader) RemoveDataObjects(command, length, 0x50, 1);
        // Opening the window may already have put the first text on the line; it is cleared so
        // that property 18 can write all the steps from the start.
        PromptDialogKey(window, PROMPT_KEY_CLEAR);
        PromptDialogControl(window, 18, 0);
    }
    PromptDialogControl(window, 11, 1);
    uint8_t value[kMaxCommandObject + 32];
    std::size_t len = 0;
    // Two positions follow the control byte here, for the old and the new PIN, so the APDU starts
    // at value[3] and at least three bytes are needed.
    if (!FindCommandObject(command, *length, value, &len) || len < 3 ||
        !PositionAdaptation(entry) || (value[0] & 3) != 2) {
        return 0;
    }
    if (len == 7 || len == 8) {
        // Lc 16 and two empty format-2 PIN blocks behind the APDU header.
        static const uint8_t kBlocks[] = {0x10, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // An eighth byte, the old Lc, is overwritten by 0x10. Seven bytes plus these 17 make 24,
        // with the blocks starting at value[8] and value[16].
        std::memcpy(value + 7, kBlocks, sizeof kBlocks);
        len = 24;
    }
    const bool pin2 = Pin2Adaptation(entry);
    if (value[1] == 6) {
        if (len > 8 && value[8] == 0x2F && pin2) value[8] = 0x20;
        value[1] = 7;
    }
    // A position counted from 1 lies at index 2 + position. For 14 that is value[16], the second
    // block's first byte, and the position then moves on to 15.
    const std::size_t at = 2u + value[2];
    // Tested against the length first, since the position comes from the command. If it does not
    // point at a byte with high nibble 2, it stays as it is.
    if (at < len && (value[at] & 0xF0) == 0x20) {
        if (pin2 && value[at] == 0x2F) value[at] = 0x20;
        ++value[2];
    }
    ReplaceCommandObject(copy, value, len);
    return 0;
}

int PreparseRequestICC(CTContext* entry, uint8_t*, uint8_t*, uint8_t* command, uint16_t* length,
                       uint8_t*, uint16_t) {
    // Only the prompt window is opened here; the command goes out unchanged.
    if (!entry->makersReader || CountTexts(command, *length, 0x50) == 0) return 0;
    // The style is given outright, so even a reader with a keypad gets no display notice here.
    // Whether a window opens at all is still up to the popup test in PromptForTerminal.
    PromptDialogControl(
        PromptForTerminal(entry, command, *length,
                          PROMPT_STYLE_DISPLAY_TEXTS | PROMPT_STYLE_HIDE_EMPTY_LINE),
        11, 0);
    return 0;
}
