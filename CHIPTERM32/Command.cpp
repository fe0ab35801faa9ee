/*
 * Takes a terminal command from raw bytes to a response ending in a status word, and edits the
 * data objects inside such commands. CTCommandExecute passes the built-in table to
 * CommandTableExecute, which checks the source address, lets CommandTableLookup parse and match
 * the command, runs the row's handler and appends SW1 SW2. The data object helpers locate the data
 * field through the same parser, and those that change a command rebuild it with buildCommand so
 * that Lc and Le fit the new data. The remaining functions stand alone: they widen a length byte
 * inside PIN structures and compute the XOR and CRC-16 checks of a frame.
 */
#include "Command.h"

#include <array>
#include <cstring>

#include "InterfaceParams.h"
#include "NativeCommands.h"
#include "TerminalFiles.h"
#include "TraceLog.h"

// Terminal commands of native-protocol readers, searched in this order.
const CommandRow CTBCSCommandTable[] = {
    {0x09, 0x20, 0x10, 0x00, 0x00, 0x00, 0x00, ResetCtOlderCode},  // RESET CT, older code
    {0x29, 0x20, 0x11, 0x00, 0x00, 0x00, 0x00, NativeResetCT},
    {0x28, 0x20, 0x12, 0x00, 0x00, 0x00, 0x00, NativeRequestICC},
    {0x39, 0x20, 0x13, 0x00, 0x00, 0x00, 0x00, NativeGetStatusCommand},
    {0xA9, 0x20, 0x14, 0x00, 0x00, 0x00, 0x00, CardPowerOff},  // card power off
    {0x0A, 0x20, 0x15, 0x00, 0x00, 0x00, 0x00, NativeEjectICC},
    {0x58, 0x20, 0x16, 0x50, 0x00, 0x00, 0x00, NativeInput},
    {0xCB, 0x20, 0x17, 0x40, 0x00, 0x00, 0x00, NativeOutput},
    {0x8B, 0x20, 0x18, 0x00, 0x00, 0x00, 0x00, NativePerformVerification},
    {0x8B, 0x20, 0x19, 0x00, 0x00, 0x00, 0x00, NativeModifyVerificationData},
    {0x09, 0x20, 0x1F, 0x00, 0x00, 0x00, 0x00, CardResetVariant},     // card reset variant
    {0xC7, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, TreeSelectFile},       // SELECT FILE
    {0x19, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, TreeReadBinary},       // READ BINARY
    {0x0B, 0x00, 0xD0, 0x00, 0x00, 0x00, 0x00, TreeWriteBinary},      // WRITE BINARY
    {0x0B, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, TreeVerify},           // VERIFY
    {0x8B, 0x80, 0x60, 0x00, 0x00, 0x00, 0x00, SetInterfaceCommand},  // SET INTERFACE
    {0x49, 0x80, 0x61, 0x01, 0x00, 0x00, 0x00, InterfaceStateQuery},  // interface state query
    {0xCB, 0x80, 0x70, 0x00, 0x00, 0x00, 0x00, NativeFreeze},         // FREEZE
};

int CTBCSCommandCount() {
    return static_cast<int>(sizeof(CTBCSCommandTable) / sizeof(CTBCSCommandTable[0]));
}

// Tells the APDU cases apart by total length and the fifth byte alone; the status word is not
// touched. record->data points into command, so the record is usable only as long as the caller's
// buffer lives.
int ParseCommandAPDU(ParsedCommand* record, const uint8_t* command, uint16_t length) {
    CommandStatus& status = record->status;
    status.lePresent = false;
    status.shortForm = true;
    status.le = 0;
    record->lc = 0;
    record->data = nullptr;
    if (command == nullptr || length < 4) {
        return PARSE_INVALID;
    }
    record->p1 = command[2];
    record->p2 = command[3];
    if (length == 4) {
        return PARSE_VALID;  // case 1
    }
    if (length == 5) {  // case 2, short
        status.lePresent = true;
        status.le = command[4];
        // A lone fifth byte of 00 can be an Le of 0 or an empty Lc. The separate outcome lets
        // CommandTableLookup refuse it for rows that need data.
        return command[4] == 0 ? PARSE_VALID_LE_ZERO : PARSE_VALID;
    }
    const uint8_t b = command[4];
    if (b != 0) {
        // The length must match exactly. With b = 3, 8 bytes are case 3 and 9 bytes are case 4
        // with the last byte as Le; 10 bytes are invalid.
        if (length == 5 + b || length == 6 + b) {  // cases 3 and 4, short
            record->lc = b;
            record->data = command + 5;
            if (length == 6 + b) {
                status.lePresent = true;
                status.le = command[length - 1];
            }
            return PARSE_VALID;
        }
        return PARSE_INVALID;
    }
    // A fifth byte of 00 with more bytes behind it marks the extended form, whose length fields
    // take two bytes, high byte first: 00 01 00 gives 256.
    status.shortForm = false;
    if (length < 7) {
        return PARSE_INVALID;
    }
    const uint16_t value = static_cast<uint16_t>((command[5] << 8) | command[6]);
    if (length == 7) {  // case 2, extended
        status.lePresent = true;
        status.le = value;
        return PARSE_VALID;
    }
    // Three zero bytes are a valid extended Le when they end the command, but an extended Lc of 0
    // followed by more bytes is refused.
    if (value == 0) {
        return PARSE_INVALID;
    }
    const size_t lc = value;
    if (length != 7 + lc && length != 9 + lc) {
        return PARSE_INVALID;
    }
    record->lc = value;
    record->data = command + 7;
    if (length == 9 + lc) {  // case 4, extended
        status.lePresent = true;
        status.le = static_cast<uint16_t>((command[length - 2] << 8) | command[length - 1]);
    }
    return PARSE_VALID;
}

// Returns the row index, or -1 with the error in the status word. On success SW1 keeps what the
// caller put there, so the handler has to set it. The checks run in the order length, class,
// instruction, parameters, Lc, Le, and the first failure decides the status.
int CommandTableLookup(ParsedCommand* record, const uint8_t* command, uint16_t length,
                       const CommandRow* table, int rowCount) {
    CommandStatus& status = record->status;
    status.sw2 = 0;
    const int outcome = ParseCommandAPDU(record, command, length);
    if (outcome == PARSE_INVALID) {
        status.sw1 = 0x67;
        return -1;
    }
    int index = -1;
    // Separates an unknown instruction in a known class (6D) from an unknown class (6E). The first
    // row matching both bytes wins, so a later row with the same pair is never reached.
    bool classKnown = false;
    for (int i = 0; i < rowCount; ++i) {
        if (table[i].cla == command[0]) {
            classKnown = true;
            if (table[i].ins == command[1]) {
                index = i;
                break;
            }
        }
    }
    if (index < 0) {
        status.sw1 = classKnown ? 0x6D : 0x6E;
        return -1;
    }
    const CommandRow& row = table[index];
    if (((row.flags & CMD_P1_EXACT) && command[2] != row.p1) ||
        ((row.flags & CMD_P2_EXACT) && command[3] != row.p2)) {
        status.sw1 = 0x6B;
        return -1;
    }
    // For a row that needs data the fifth byte 00 counts as an empty Lc, so the Le noted by the
    // parser is withdrawn. This applies even when the row does not ask for the Lc check.
    if ((row.flags & CMD_DATA_REQUIRED) && outcome == PARSE_VALID_LE_ZERO) {
        status.lePresent = false;
        status.sw1 = 0x67;
        return -1;
    }
    // A row checked for Lc without CMD_DATA_REQUIRED accepts no data at all, so an exact nonzero
    // Lc also needs CMD_DATA_REQUIRED to be reachable.
    if (row.flags & CMD_CHECK_LC) {
        const bool dataRequired = row.flags & CMD_DATA_REQUIRED;
        if ((dataRequired && record->lc == 0) ||
            ((row.flags & CMD_LC_EXACT) && record->lc != row.lc) ||
            (!dataRequired && record->lc != 0)) {
            status.sw1 = 0x67;
            return -1;
        }
    }
    if (row.flags & CMD_CHECK_LE) {
        if ((row.flags & CMD_LE_REQUIRED) && !status.lePresent) {
            status.sw1 = 0x67;
            return -1;
        }
        // 6C carries the expected length in SW2 so that the sender can repeat the command with it.
        // A missing Le compares as 0 here unless CMD_LE_REQUIRED has already refused it.
        if ((row.flags & CMD_LE_EXACT) && status.le != row.le) {
            status.sw1 = 0x6C;
            status.sw2 = row.le;
            return -1;
        }
    }
    return index;
}

int CTCommandExecute(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                     uint16_t lenc, uint8_t* response, uint16_t* lenr) {
    return CommandTableExecute(entry, dad, sad, command, lenc, response, lenr, CTBCSCommandTable,
                               CTBCSCommandCount());
}

// Returns the response length including the two status bytes, or a negative code with *lenr left
// as it was. A null response is accepted only with a capacity of 0, which then ends in IS_OVERFLOW
// because not even the status word fits.
int CommandTableExecute(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                        uint16_t lenc, uint8_t* response, uint16_t* lenr, const CommandRow* table,
                        int rowCount) {
    if (entry == nullptr || dad == nullptr || sad == nullptr || lenr == nullptr ||
        (response == nullptr && *lenr != 0)) {
        return IS_INTERNAL;
    }
    ParsedCommand record;
    CommandStatus& status = record.status;
    // A handler that sets no status word must not leave one that reads as success.
    status.sw1 = 0x6F;
    status.sw2 = 0x00;
    int data = 0;
    // Another source address gets 6F 82 without the command being parsed.
    if (*sad != 2 && *sad != 5) {
        status.sw1 = 0x6F;
        status.sw2 = 0x82;
    } else {
        const int row = CommandTableLookup(&record, command, lenc, table, rowCount);
        // A row without a handler answers like an unknown instruction, although its parameters and
        // lengths have been checked first.
        if (row >= 0 && table[row].handler == nullptr) {
            status.sw1 = 0x6D;
            status.sw2 = 0x00;
        } else if (row >= 0) {
            // Handlers receive only the parsed record, so the raw command is reachable through the
            // context while they run. It is cleared afterwards because the pointer refers to the
            // caller's buffer.
            entry->currentCommand = command;
            entry->currentCommandLength = lenc;
            data = table[row].handler(entry, &record, response, *lenr);
            entry->currentCommand = nullptr;
            entry->currentCommandLength = 0;
            // A negative result is an error of the call and not a card-style answer: it goes
            // straight back, without a status word and with the addresses unturned.
            if (data < 0) {
                return data;
            }
            // Tested before the cut to Le, so a handler reporting more than its capacity fails
            // even if Le would have shortened the answer.
            if (data > *lenr) {
                return IS_OVERFLOW;
            }
        }
    }
    // A short Le of 0 means 256, and a short command without Le gets the same limit. An extended
    // Le of 0 sets no limit. With 300 bytes of data and SW1 90, a short Le of 00 leaves 256 and an
    // Le of 10 leaves ten; other SW1 values keep the data whole.
    const int le = (status.shortForm && status.le == 0) ? 256 : status.le;
    if (data > 0 && status.sw1 == 0x90 && le != 0 && data > le) {
        data = le;
    }
    const uint8_t oldSad = *sad;
    *dad = oldSad;
    *sad = 1;
    // The handler was offered the whole buffer, so room for the status word is known only now. 258
    // bytes in a 258-byte buffer still fit when Le cut them to 256, but 257 uncut bytes do not.
    if (*lenr < data + 2) {
        LogPrint(TraceLevelDetail, "Command",
                 "\t\t\t/*return buffer length error: required=%d <> available=%d*/\r\n", data + 2,
                 *lenr);
        return IS_OVERFLOW;
    }
    response[data] = status.sw1;
    response[data + 1] = status.sw2;
    *lenr = static_cast<uint16_t>(data + 2);
    return data + 2;
}

namespace {

// Where the parts of a parsed APDU lie, so that its data field can be rebuilt.
struct ApduLayout {
    bool valid = false;
    bool extended = false;
    // Without a data field this points just behind the header with length 0, so callers can form
    // an empty range from it.
    size_t dataOffset = 4;
    size_t dataLength = 0;
    bool lePresent = false;
    uint16_t le = 0;
};

// Keeps the data position as an offset instead of the parser's pointer. An invalid command gives
// valid = false and an empty data field.
ApduLayout layoutOf(const uint8_t* command, uint16_t length) {
    ApduLayout layout;
    ParsedCommand record;
    if (ParseCommandAPDU(&record, command, length) == PARSE_INVALID) {
        return layout;
    }
    layout.valid = true;
    layout.extended = !record.status.shortForm;
    layout.lePresent = record.status.lePresent;
    layout.le = record.status.le;
    if (record.lc != 0) {
        layout.dataOffset = static_cast<size_t>(record.data - command);
        layout.dataLength = record.lc;
    }
    return layout;
}

// Header, Lc field for `data` (none when it is empty), data, Le field. Returns the length
// written, or -1 when out is too small or the data outgrow the length form.
int buildCommand(const uint8_t* header, const ApduLayout& form, const uint8_t* data,
                 size_t dataLength, uint8_t* out, size_t capacity) {
    // Four header bytes plus the longest Lc field, 00 and two length bytes.
    uint8_t buffer[7];
    size_t lead = 4;
    std::memcpy(buffer, header, 4);
    if (dataLength != 0) {
        // The form of the source command is kept: a short one is never turned into an extended
        // one, and an extended one stays extended even when its data shrink below 256 bytes.
        if (!form.extended) {
            if (dataLength > 255) {
                return -1;
            }
            buffer[lead++] = static_cast<uint8_t>(dataLength);
        } else {
            if (dataLength > 0xFFFF) {
                return -1;
            }
            buffer[lead++] = 0;
            buffer[lead++] = static_cast<uint8_t>(dataLength >> 8);
            buffer[lead++] = static_cast<uint8_t>(dataLength);
        }
    }
    uint8_t trailer[3];
    size_t trail = 0;
    if (form.lePresent) {
        if (!form.extended) {
            trailer[trail++] = static_cast<uint8_t>(form.le);
        } else {
            // The 00 that marks the extended form normally comes with Lc. Without data Le must
            // carry it: Le 256 becomes 00 01 00, giving the 7-byte command the parser expects.
            if (dataLength == 0) {
                trailer[trail++] = 0;
            }
            trailer[trail++] = static_cast<uint8_t>(form.le >> 8);
            trailer[trail++] = static_cast<uint8_t>(form.le);
        }
    }
    // Everything is checked before the first write, so out is unchanged on failure. The second
    // limit keeps the total within the 16-bit lengths used by the callers.
    const size_t total = lead + dataLength + trail;
    if (total > capacity || total > 0xFFFF) {
        return -1;
    }
    // out may be the command itself: move the data before writing the fields around it.
    if (dataLength != 0) {
        std::memmove(out + lead, data, dataLength);
    }
    std::memcpy(out, buffer, lead);
    std::memcpy(out + lead + dataLength, trailer, trail);
    return static_cast<int>(total);
}

}  // namespace

// Packs the values of all objects with the tag one after another as zero-terminated strings and
// returns how many were stored. An invalid command or object list gives 0 and leaves buffer and
// *count untouched.
int CollectDataObjectTexts(const uint8_t* command, uint16_t length, uint8_t tag, char* buffer,
                           size_t size, int* count) {
    const ApduLayout layout = layoutOf(command, length);
    if (!layout.valid || buffer == nullptr) {
        return 0;
    }
    const uint8_t* data = command + layout.dataOffset;
    const auto dataLength = static_cast<uint16_t>(layout.dataLength);
    if (!DataObjectListValid(data, dataLength)) {
        return 0;
    }
    // The texts are copied without terminators; the zeros between them come from this fill.
    std::memset(buffer, 0, size);
    int copied = 0;
    size_t used = 0;
    DataObjectRef object;
    for (size_t pos = 0; ReadDataObject(data, dataLength, pos, &object);
         pos = object.valueOffset + object.length) {
        if (object.tag != tag) {
            continue;
        }
        const uint8_t* value = data + object.valueOffset;
        // A value is cut at its first zero byte, so padding does not spoil the packing.
        const auto* end = static_cast<const uint8_t*>(std::memchr(value, 0, object.length));
        const size_t textLength = end ? static_cast<size_t>(end - value) : object.length;
        // Stops at the first text that does not fit; shorter ones behind it are not tried. With
        // size 8, a 3-character text takes 4 bytes, and a following one of 4 characters needs 5
        // and ends the loop.
        if (size - used < textLength + 1) {
            break;
        }
        std::memcpy(buffer + used, value, textLength);
        used += textLength + 1;
        ++copied;
    }
    if (count != nullptr) {
        *count = copied;
    }
    return copied;
}

// Finds the first object with the tag and copies it from object.offset to the end of its value,
// not the value alone. *size is the capacity on entry and the object's length on return, or 0 when
// none is found.
int FindDataObject(const uint8_t* command, uint16_t length, uint8_t tag, uint8_t* destination,
                   uint16_t* size) {
    const ApduLayout layout = layoutOf(command, length);
    const uint8_t* data = layout.valid ? command + layout.dataOffset : nullptr;
    DataObjectRef object;
    for (size_t pos = 0; ReadDataObject(data, layout.dataLength, pos, &object);
         pos = object.valueOffset + object.length) {
        if (object.tag == tag) {
            const size_t whole = object.valueOffset + object.length - object.offset;
            if (size != nullptr) {
                // An object too large for the destination is still reported as found: with
                // capacity 4 and a 6-byte object nothing is copied, *size becomes 6 and the result
                // is 1.
                if (destination != nullptr && whole <= *size) {
                    std::memcpy(destination, data + object.offset, whole);
                }
                *size = static_cast<uint16_t>(whole);
            }
            return 1;
        }
    }
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

// *outLength is the capacity on entry and the new length on return; it is 0 when the result does
// not fit.
int CopyWithoutDataObjects(const uint8_t* command, uint16_t length, uint8_t tag, int keep,
                           uint8_t* out, uint16_t* outLength) {
    if (command == nullptr || out == nullptr || outLength == nullptr) {
        return -1;
    }
    const uint16_t capacity = *outLength;
    *outLength = 0;
    const ApduLayout layout = layoutOf(command, length);
    std::vector<uint8_t> kept;
    bool changed = false;
    if (layout.valid) {
        const uint8_t* data = command + layout.dataOffset;
        size_t pos = 0;
        int seen = 0;
        DataObjectRef object;
        while (pos < layout.dataLength) {
            if (!ReadDataObject(data, layout.dataLength, pos, &object)) {
                // Bytes that are no whole object are not ours to drop.
                kept.insert(kept.end(), data + pos, data + layout.dataLength);
                break;
            }
            const size_t end = object.valueOffset + object.length;
            // Only matching objects advance seen, so the first keep of them stay and later ones
            // go. With keep 1 and three matches, the second and third are dropped.
            if (object.tag != tag || seen++ < keep) {
                kept.insert(kept.end(), data + pos, data + end);
            } else {
                changed = true;
            }
            pos = end;
        }
    }
    // With nothing dropped the command is copied byte for byte, and this includes one that does
    // not parse, which also returns 0.
    if (!changed) {
        if (length > capacity) {
            return -1;
        }
        std::memmove(out, command, length);
        *outLength = length;
        return 0;
    }
    uint8_t header[4];
    std::memcpy(header, command, 4);
    // When no data remain, the Lc field goes too: a 10-byte short command with Lc 5 and no Le
    // shrinks to its 4-byte header.
    const int n = buildCommand(header, layout, kept.data(), kept.size(), out, capacity);
    if (n < 0) {
        return -1;
    }
    *outLength = static_cast<uint16_t>(n);
    return 0;
}

int RemoveDataObjects(uint8_t* command, uint16_t* length, uint8_t tag, int keep) {
    if (command == nullptr || length == nullptr) {
        return -1;
    }
    // The result is written over command, so the source is read from a copy. The old length serves
    // as capacity since removal never lengthens a command, and *length changes only on success.
    const std::vector<uint8_t> scratch(command, command + *length);
    uint16_t n = *length;
    const int r = CopyWithoutDataObjects(scratch.data(), *length, tag, keep, command, &n);
    if (r == 0) {
        *length = n;
    }
    return r;
}

int AppendDataObject(uint8_t* command, uint16_t* length, uint16_t capacity,
                     std::span<const uint8_t> object) {
    if (command == nullptr || length == nullptr || object.empty()) {
        return -1;
    }
    DataObjectRef ref;
    // The span must hold exactly one whole object; a truncated one or extra bytes behind it are
    // refused.
    if (!ReadDataObject(object.data(), object.size(), 0, &ref) ||
        ref.valueOffset + ref.length != object.size()) {
        return -1;
    }
    const ApduLayout layout = layoutOf(command, *length);
    if (!layout.valid) {
        return -1;
    }
    // Collects the old data and the new object outside command, because inserting or widening Lc
    // shifts everything behind the header. A 4-byte command with a 5-byte object becomes 10 bytes,
    // the tenth made up by a new Lc of 5; an existing Le moves to the end.
    std::vector<uint8_t> data(command + layout.dataOffset,
                              command + layout.dataOffset + layout.dataLength);
    data.insert(data.end(), object.begin(), object.end());
    uint8_t header[4];
    std::memcpy(header, command, 4);
    const int n = buildCommand(header, layout, data.data(), data.size(), command, capacity);
    if (n < 0) {
        return -1;
    }
    *length = static_cast<uint16_t>(n);
    return 0;
}

namespace {

// Replaces the single length byte behind headLength bytes with a four-byte little-endian one.
// Source bytes beyond the stated data are dropped. On -1 result is unchanged; source must not view
// result, which is overwritten first.
int widen(std::span<const uint8_t> source, size_t headLength, std::vector<uint8_t>& result) {
    if (source.size() < headLength + 1) {
        return -1;
    }
    const uint8_t dataLength = source[headLength];
    if (source.size() - headLength - 1 < dataLength) {
        return -1;
    }
    result.assign(source.begin(), source.begin() + headLength);
    const uint8_t le32[4] = {dataLength, 0, 0, 0};
    result.insert(result.end(), le32, le32 + 4);
    const auto data = source.subspan(headLength + 1, dataLength);
    result.insert(result.end(), data.begin(), data.end());
    return 0;
}

// Entry i is the register after shifting byte i through eight steps, lowest bit first, with the
// bit-reversed polynomial 0x8408; entry 1 is 0x1189. Crc16Step must shift the same way to fit the
// table.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
        }
        table[i] = static_cast<uint16_t>(c);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

}  // namespace

// The length byte lies at index 15, so the data move from index 16 to 19: 21 bytes with 5 data
// bytes become 24.
int WidenPinVerifyStructure(std::span<const uint8_t> source, std::vector<uint8_t>& result) {
    return widen(source, 15, result);
}

// Here 20 bytes precede the length byte, and the data move from index 21 to 24.
int WidenPinModifyStructure(std::span<const uint8_t> source, std::vector<uint8_t>& result) {
    return widen(source, 20, result);
}

// XOR of all bytes, 0 for none: 12 and 34 hex give 26. Running it over the data with their check
// byte appended gives 0.
uint8_t FrameLrc(const uint8_t* data, size_t length) {
    uint8_t lrc = 0;
    for (size_t i = 0; i < length; ++i) {
        lrc ^= data[i];
    }
    return lrc;
}

// Advances a running CRC by one byte without the final inversion. From register FFFF, byte 00
// picks entry FF, 0F78, and XOR with 00FF gives 0F87.
uint16_t Crc16Step(uint16_t reg, uint8_t byte) {
    return static_cast<uint16_t>(kCrcTable[(reg ^ byte) & 0xFF] ^ (reg >> 8));
}

// The register is inverted at the end, so code that runs Crc16Step itself must start from
// CRC16_PRESET and invert too to get the same value.
uint16_t FrameCrc16(const uint8_t* data, size_t length) {
    uint16_t reg = CRC16_PRESET;
    for (size_t i = 0; i < length; ++i) {
        reg = Crc16Step(reg, data[i]);
    }
    return static_cast<uint16_t>(~reg);
}
