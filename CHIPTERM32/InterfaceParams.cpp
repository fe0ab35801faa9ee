/*
 * Parses the data objects of interface commands and applies them to the host link, the card
 * parameters, the indicators and the freeze selection; it also builds the objects that report this
 * state. The setters first check the list's structure, then sort its objects into slots by tag,
 * then check values, and answer through the status word. Work on the reader itself goes through
 * the installed native services, each tested before its call. Card parameters set here are stored
 * with a PPS mark that IccStatusObject reports back. The freeze selection is shared by all
 * terminals, while the rest belongs to the given context.
 */
#include "InterfaceParams.h"

#include <atomic>
#include <cstring>

#include "CardEngineState.h"

Seam<const NativeServices*> g_NativeServices;

// Falls back to an empty table when nothing is installed, so callers test single function pointers
// and never the table itself.
const NativeServices& nativeServices() {
    static const NativeServices kNone{};
    const NativeServices* installed = g_NativeServices.get();
    return installed ? *installed : kNone;
}

namespace {

// FREEZE selection 1 (bit 0) and 3 (bit 1). Every change is one store of the whole value, so a
// reader on another terminal's thread never sees both selections or a torn value.
std::atomic<uint8_t> g_freezeSelection{0};
constexpr uint8_t FREEZE_SELECTION_1 = 0x01;
constexpr uint8_t FREEZE_SELECTION_3 = 0x02;

// Returns 0, as ok does through it, so only the status word tells a refusal from success.
int refuse(ParsedCommand* command, uint8_t sw1, uint8_t sw2) {
    command->status.sw1 = sw1;
    command->status.sw2 = sw2;
    return 0;
}

int ok(ParsedCommand* command) { return refuse(command, 0x90, 0x00); }

bool isMemoryCardType(uint8_t type) {
    return (type >= 0x80 && type <= 0x83) || (type >= 0x90 && type <= 0x93);
}

}  // namespace

// Decodes one tag-length-value object. 22 01 02 has its value at offset 2 with length 1; a length
// byte of FF announces a two-byte length, so 30 FF 01 00 means 256 bytes starting at offset 4.
// Returns false and leaves out untouched when header or value would run past size.
bool ReadDataObject(const uint8_t* data, size_t size, size_t pos, DataObjectRef* out) {
    // Comparing the remaining size instead of adding to pos keeps the bounds checks free of
    // overflow.
    if (data == nullptr || pos >= size || size - pos < 2) {
        return false;
    }
    size_t valueOffset = pos + 2;
    size_t length = data[pos + 1];
    if (length == 0xFF) {
        if (size - pos < 4) {
            return false;
        }
        length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
        valueOffset = pos + 4;
    }
    if (size - valueOffset < length) {
        return false;
    }
    *out = DataObjectRef{pos, valueOffset, static_cast<uint16_t>(length), data[pos]};
    return true;
}

// The objects must fill the data exactly, with no bytes left over. An empty list is valid, a null
// pointer only with length 0, and FF is not accepted as a tag.
int DataObjectListValid(const uint8_t* data, uint16_t length) {
    if (data == nullptr) {
        return length == 0 ? 1 : 0;
    }
    size_t pos = 0;
    while (pos < length) {
        DataObjectRef object;
        if (data[pos] == 0xFF || !ReadDataObject(data, length, pos, &object)) {
            return 0;
        }
        pos = object.valueOffset + object.length;
    }
    return 1;
}

// Slot i receives a pointer to the tag byte of the object with tags[i], or null if it is absent.
// The pointers lead into data, so data must outlive them. An unknown or repeated tag gives 0, and
// slots found before it may then be filled already.
int SplitDataObjects(const uint8_t* data, uint16_t length, const uint8_t* tags, uint8_t count,
                     const uint8_t** slots) {
    for (uint8_t i = 0; i < count; ++i) {
        slots[i] = nullptr;
    }
    if (!DataObjectListValid(data, length)) {
        return 0;
    }
    size_t pos = 0;
    while (pos < length) {
        DataObjectRef object;
        // The result needs no check because the whole list was validated just above.
        ReadDataObject(data, length, pos, &object);
        uint8_t i = 0;
        while (i < count && tags[i] != object.tag) {
            ++i;
        }
        if (i == count || slots[i] != nullptr) {
            return 0;
        }
        slots[i] = data + pos;
        pos = object.valueOffset + object.length;
    }
    return 1;
}

// Reads without a bounds check, as does DataObjectValue; pass only objects from a list that
// SplitDataObjects accepted.
uint16_t DataObjectLength(const uint8_t* object) {
    if (object[1] == 0xFF) {
        return static_cast<uint16_t>((object[2] << 8) | object[3]);
    }
    return object[1];
}

const uint8_t* DataObjectValue(const uint8_t* object) {
    return object + (object[1] == 0xFF ? 4 : 2);
}

int SetInterfaceCommand(CTContext* entry, ParsedCommand* command, uint8_t* response,
                        uint16_t size) {
    switch (command->p1) {
        case 0x00:
            return SetHostInterface(entry, command, response, size);
        case 0x01:
            return SetCardInterface(entry, command, response, size);
        default:
            return refuse(command, 0x6A, 0x00);
    }
}

// A broken list gives 6A 85, while an unknown or repeated tag or a bad value gives 6A 80.
int SetHostInterface(CTContext* entry, ParsedCommand* command, uint8_t*, uint16_t) {
    if (!DataObjectListValid(command->data, command->lc)) {
        return refuse(command, 0x6A, 0x85);
    }
    // The order fixes the slot numbers used below.
    static constexpr uint8_t tags[] = {0x10, 0x11, 0x12, 0x13};
    const uint8_t* slot[4];
    if (!SplitDataObjects(command->data, command->lc, tags, 4, slot)) {
        return refuse(command, 0x6A, 0x80);
    }
    const uint8_t* interfaceKind = slot[0];
    const uint8_t* speed = slot[1];
    const uint8_t* framing = slot[2];
    const uint8_t* flag = slot[3];

    // Every tag is checked before the new speed goes to the reader: a refusal after the reader
    // switched would leave it at a speed the host link never follows.
    if (interfaceKind != nullptr &&
        (DataObjectLength(interfaceKind) != 1 || *DataObjectValue(interfaceKind) != 0x01)) {
        return refuse(command, 0x6A, 0x80);
    }
    if (speed != nullptr && DataObjectLength(speed) != 1) {
        return refuse(command, 0x6A, 0x80);
    }
    if (framing != nullptr) {
        const uint16_t n = DataObjectLength(framing);
        if (n != 1 && n != 2) {
            return refuse(command, 0x6A, 0x80);
        }
        // At most one byte may speak for the stop bits (1, 2) and one for the parity (3 to 5); 0
        // speaks for both. So 01 03 passes, while 01 02 and 00 03 are refused. Bytes above 5 count
        // for neither group.
        int stopGroup = 0;
        int parityGroup = 0;
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t v = DataObjectValue(framing)[i];
            if (v == 0) {
                ++stopGroup;
                // Counting 2 makes a 0 byte fail the limit below whenever a speed is given in the
                // same command.
                parityGroup += speed != nullptr ? 2 : 1;
            } else if (v <= 2) {
                ++stopGroup;
            } else if (v <= 5) {
                ++parityGroup;
            }
        }
        if (stopGroup > 1 || parityGroup > 1) {
            return refuse(command, 0x6A, 0x80);
        }
    }
    if (flag != nullptr && (DataObjectLength(flag) != 1 || *DataObjectValue(flag) > 0x01)) {
        return refuse(command, 0x6A, 0x80);
    }
    if (speed != nullptr) {
        // Without an installed service the speed cannot be set, so the command is refused like one
        // the reader rejects. The link settings below change only after the reader has accepted.
        const int r = nativeServices().setInterface != nullptr
                          ? nativeServices().setInterface(entry, *DataObjectValue(speed))
                          : IS_INVALID;
        if (r < 0) {
            return refuse(command, 0x6A, 0x80);
        }
        // The reader now runs with two stop bits and no parity; CT_data follows after 90 00.
        entry->stopBits = 2;
        entry->parity = 0;
    }
    return ok(command);
}

// Takes the card protocol, the transmission parameters and the indicators from one list. An
// indicator object alone is accepted at any time; the other usable objects need a card that has
// not yet had its first command.
int SetCardInterface(CTContext* entry, ParsedCommand* command, uint8_t*, uint16_t) {
    if (!DataObjectListValid(command->data, command->lc)) {
        return refuse(command, 0x6A, 0x85);
    }
    // Slots follow this order and not the tag values, so 21 lands in slot 4. Tags 40 to 44 are
    // recognised only to be answered with 69 85 instead of 6A 80.
    static constexpr uint8_t tags[] = {0x22, 0x23, 0x24, 0x25, 0x21, 0x40, 0x41, 0x42, 0x43, 0x44};
    const uint8_t* slot[10];
    if (!SplitDataObjects(command->data, command->lc, tags, 10, slot)) {
        return refuse(command, 0x6A, 0x80);
    }
    const uint8_t* protocol = slot[0];
    const uint8_t* di = slot[1];
    const uint8_t* fi = slot[2];
    const uint8_t* guard = slot[3];
    const uint8_t* indicators = slot[4];
    const bool iccParameters = protocol || di || fi || guard;

    CardEngineState& engine = entry->cardEngine;
    CardParameters& current = engine.Current;
    // ICC parameters only count between an activation and the card's first command, which
    // makes the PPS with them.
    if ((iccParameters && !engine.CardFresh) || slot[5] || slot[6] || slot[7] || slot[8] ||
        slot[9]) {
        return refuse(command, 0x69, 0x85);
    }

    // Each value is stored as soon as it has been checked, so a later bad object needs these four
    // copies to undo the earlier ones.
    const uint8_t keptDi = current.Di;
    const uint8_t keptFi = current.Fi;
    const uint8_t keptGuard = current.ExtraGuard;
    const uint8_t keptProtocol = entry->CardProtocol;
    auto restoreAndRefuse = [&] {
        current.Di = keptDi;
        current.Fi = keptFi;
        current.ExtraGuard = keptGuard;
        entry->CardProtocol = keptProtocol;
        return refuse(command, 0x6A, 0x80);
    };

    if (protocol != nullptr) {
        if (DataObjectLength(protocol) != 1) {
            return restoreAndRefuse();
        }
        const uint8_t type = *DataObjectValue(protocol);
        const bool processor = type >= 0x01 && type <= 0x03;
        // A memory card type must come without transmission parameters and without an indicator
        // object.
        const bool memory = isMemoryCardType(type) && !di && !fi && !guard && !indicators;
        if (!processor && !memory) {
            return restoreAndRefuse();
        }
        entry->CardProtocol = type;
    }
    if (di != nullptr) {
        if (DataObjectLength(di) != 1) {
            return restoreAndRefuse();
        }
        current.Di = *DataObjectValue(di);
    }
    if (fi != nullptr) {
        if (DataObjectLength(fi) != 1) {
            return restoreAndRefuse();
        }
        current.Fi = *DataObjectValue(fi);
    }
    if (guard != nullptr) {
        if (DataObjectLength(guard) != 1 || *DataObjectValue(guard) != 0x00) {
            return restoreAndRefuse();
        }
        // The only accepted value 00 is kept as FF; IccStatusObject turns FF back into 25 01 00.
        current.ExtraGuard = 0xFF;
    }
    if (iccParameters && entry->CardProtocol < 0x80) {
        // The mark is kept per slot, with the mask limiting the index to 0 or 1. Memory card types
        // never get it from here.
        engine.PpsNeeded[engine.CurrentSlot & 1] = 1;
    }

    if (indicators != nullptr) {
        const uint16_t n = DataObjectLength(indicators);
        const uint8_t* v = DataObjectValue(indicators);
        int automatic = 0;
        int others = 0;
        int contact = 0;  // 81 or 89
        int power = 0;    // 82 or 8A
        // The first pass only checks, so that no indicator changes for a list that is refused
        // later. 80 excludes the other codes, and each of the pairs 81/89 and 82/8A may appear
        // once.
        for (uint16_t i = 0; i < n; ++i) {
            switch (v[i]) {
                case 0x80:
                    ++automatic;
                    break;
                case 0x81:
                case 0x89:
                    ++contact;
                    ++others;
                    break;
                case 0x82:
                case 0x8A:
                    ++power;
                    ++others;
                    break;
                default:
                    return restoreAndRefuse();
            }
        }
        if ((automatic && others) || contact > 1 || power > 1) {
            return restoreAndRefuse();
        }
        // Starting from the present bits leaves an indicator that is not named as it was. From 10,
        // the codes 89 82 give 11 and then 01.
        uint8_t bits = engine.IndicatorBits & 0x11;
        for (uint16_t i = 0; i < n; ++i) {
            switch (v[i]) {
                case 0x80:
                    engine.IndicatorAuto = 1;
                    bits |= 0x01;
                    // In automatic mode the second indicator follows bit 0x20 of the reader
                    // status.
                    bits = (entry->ReaderStatus & 0x20) ? (bits | 0x10) : (bits & ~0x10);
                    break;
                case 0x81:
                case 0x89:
                    engine.IndicatorAuto = 0;
                    bits = v[i] == 0x89 ? (bits | 0x01) : (bits & ~0x01);
                    break;
                default:  // 82, 8A
                    engine.IndicatorAuto = 0;
                    bits = v[i] == 0x8A ? (bits | 0x10) : (bits & ~0x10);
                    break;
            }
        }
        SetIndicators(entry, bits);
    }

    // Tests the stored protocol, which may come from an earlier command, and not the object of
    // this one. Memory setup runs before the card mode is set.
    if (entry->CardProtocol & 0x80) {
        if (nativeServices().memoryInit != nullptr) {
            nativeServices().memoryInit(entry);
        }
        if (nativeServices().setCardMode != nullptr) {
            nativeServices().setCardMode(entry, 0, entry->CardProtocol);
        }
    }
    return ok(command);
}

// Keeps one selection at a time: 30 01 01 sets the first, 30 01 03 the second. Leaving object 30
// out or sending it empty clears both and is accepted.
int NativeFreeze(CTContext*, ParsedCommand* command, uint8_t*, uint16_t) {
    if (!DataObjectListValid(command->data, command->lc)) {
        return refuse(command, 0x6A, 0x85);
    }
    static constexpr uint8_t tags[] = {0x30};
    const uint8_t* selection;
    if (!SplitDataObjects(command->data, command->lc, tags, 1, &selection)) {
        return refuse(command, 0x6A, 0x80);
    }
    uint8_t bits = 0;
    bool accepted = true;
    if (selection != nullptr) {
        const uint16_t n = DataObjectLength(selection);
        if (n == 1 && *DataObjectValue(selection) == 0x01) {
            bits = FREEZE_SELECTION_1;
        } else if (n == 1 && *DataObjectValue(selection) == 0x03) {
            bits = FREEZE_SELECTION_3;
        } else if (n != 0) {
            accepted = false;
        }
    }
    // A refused command leaves both selections clear.
    g_freezeSelection.store(bits);
    return accepted ? ok(command) : refuse(command, 0x6A, 0x80);
}

void ClearFreezeSelection() { g_freezeSelection.store(0); }

int FreezeSelectionObject(CTContext*, uint8_t* out, uint16_t size) {
    // One load gives a consistent picture even if another thread stores a new selection while the
    // object is built.
    const uint8_t bits = g_freezeSelection.load();
    uint8_t object[4] = {0x30, 0};
    uint8_t n = 0;
    if (bits & FREEZE_SELECTION_1) {
        object[2 + n++] = 0x01;
    }
    if (bits & FREEZE_SELECTION_3) {
        object[2 + n++] = 0x03;
    }
    // The length is known only now: no selection gives 30 00, the first one gives 30 01 01.
    object[1] = n;
    if (out == nullptr || size < n + 2) {
        return IS_OVERFLOW;
    }
    std::memcpy(out, object, n + 2);
    return n + 2;
}

void SetIndicators(CTContext* entry, uint8_t bits) { SetIndicatorBits(entry->cardEngine, bits); }

// Builds the status objects in a local buffer and copies them out only if all fit, so a short
// output buffer gets nothing but IS_OVERFLOW. The longest combination is 21 bytes, within the 32
// reserved.
int IccStatusObject(CTContext* entry, uint8_t* out, uint16_t size) {
    // Brings ReaderStatus up to date before it is read below; a PC/SC port skips this call.
    if (!entry->pcscPort && nativeServices().getStatus != nullptr) {
        nativeServices().getStatus(entry);
    }
    const CardEngineState& engine = entry->cardEngine;
    const CardParameters& current = engine.Current;
    uint8_t object[32];
    size_t n = 0;

    // 0 without status bit 0x40, 1 with that bit alone, 2 when 0x20 is set as well. Protocol
    // objects follow only for state 2.
    uint8_t state = 0;
    if (entry->ReaderStatus & 0x40) {
        state = (entry->ReaderStatus & 0x20) ? 2 : 1;
    }
    object[n++] = 0x21;
    // The length grows by one for the extra 80 of automatic mode. In state 2 with both indicators
    // on, the object reads 21 04 02 80 89 8A.
    object[n++] = engine.IndicatorAuto ? 4 : 3;
    object[n++] = state;
    if (engine.IndicatorAuto) {
        object[n++] = 0x80;
    }
    object[n++] = (engine.IndicatorBits & 0x01) ? 0x89 : 0x81;
    object[n++] = (engine.IndicatorBits & 0x10) ? 0x8A : 0x82;

    const uint8_t protocol = entry->CardProtocol;
    if (state == 2) {
        object[n++] = 0x22;
        object[n++] = 0x01;
        object[n++] = protocol;
        const bool ppsNeeded = engine.PpsNeeded[engine.CurrentSlot & 1] != 0;
        // While a PPS is still due, the parameters that are set are reported in place of a
        // protocol state. Objects 23 and 24 appear together as soon as either value differs from
        // 1.
        if (protocol != 0 && ppsNeeded) {
            object[n++] = 0x26;
            object[n++] = 0x01;
            object[n++] = 0x01;
            if (current.Di != 1 || current.Fi != 1) {
                object[n++] = 0x23;
                object[n++] = 0x01;
                object[n++] = current.Di;
                object[n++] = 0x24;
                object[n++] = 0x01;
                object[n++] = current.Fi;
            }
            object[n++] = 0x25;
            if (current.ExtraGuard == 0xFF) {
                object[n++] = 0x01;
                object[n++] = 0x00;
            } else {
                object[n++] = 0x00;
            }
        } else if (protocol >= 0x01 && protocol <= 0x03) {
            // Memory cards have no protocol state to report, so object 26 is left out for them.
            uint8_t code;
            if (protocol == 0x01) {
                code = current.T0Ready == 1 ? 2 : 4;
            } else if (protocol == 0x02) {
                // Gives the same codes as T1StateCode, where a failed protocol also yields 5.
                static constexpr uint8_t t1Codes[] = {0, 2, 4};
                code = current.T1State < 3 ? t1Codes[current.T1State] : 5;
            } else {
                static constexpr uint8_t t14Codes[] = {0, 2, 3, 4, 4, 4};
                // For this protocol Wi selects the code, so 2 gives 3 and values from 6 on give 5;
                // T1Init reads the same field as a waiting time exponent. Its meaning therefore
                // depends on the protocol.
                code = current.Wi < 6 ? t14Codes[current.Wi] : 5;
            }
            object[n++] = 0x26;
            object[n++] = 0x01;
            object[n++] = code;
        }
    }
    if (out == nullptr || size < n) {
        return IS_OVERFLOW;
    }
    std::memcpy(out, object, n);
    return static_cast<int>(n);
}
