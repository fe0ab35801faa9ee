// The types and byte helpers that every layer of the core shares: the parsed command and its
// status, the command parser and the rows of a command table with their length rules
// (Command.cpp), the CT-BCS data objects of a command's data field (InterfaceParams.cpp), the
// data-object edits, the PIN-structure widening and the frame checks LRC and CRC-16 (Command.cpp).
// Only bytes in, bytes out: nothing here reaches a terminal or a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "CTContext.h"

// Status of the one command being executed. It travels with the parsed command, so two
// terminals executing commands on two threads never share it.
struct CommandStatus {
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
    bool lePresent = false;
    bool shortForm = true;  // false for an extended-length APDU
    uint16_t le = 0;
};

struct ParsedCommand {
    uint16_t lc = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    const uint8_t* data = nullptr;  // first data byte; null without data
    CommandStatus status;
};

// Returns the number of data bytes put into the response (0 or more) or a negative
// InternalStatus, and leaves SW1 SW2 in the command's status.
using CommandHandler = int (*)(CTContext* entry, ParsedCommand* command, uint8_t* response,
                               uint16_t size);

// Flag bits of a command-table row.
enum CommandRowFlags : uint8_t {
    CMD_CHECK_LC = 0x01,       // without CMD_DATA_REQUIRED: no data allowed; with it: data needed
    CMD_DATA_REQUIRED = 0x02,  // also refuses a 5-byte command whose Le byte is 00
    CMD_LC_EXACT = 0x04,       // with CMD_CHECK_LC: Lc must equal the row's Lc
    CMD_CHECK_LE = 0x08,       // enables the two Le checks below
    CMD_LE_REQUIRED = 0x10,
    CMD_LE_EXACT = 0x20,
    CMD_P1_EXACT = 0x40,
    CMD_P2_EXACT = 0x80,
};

struct CommandRow {
    uint8_t flags;
    uint8_t cla;
    uint8_t ins;
    uint8_t p1;
    uint8_t p2;
    uint8_t lc;
    uint8_t le;
    CommandHandler handler;
};

enum ParseOutcome : int {
    PARSE_INVALID = 0,
    PARSE_VALID = 1,
    PARSE_VALID_LE_ZERO = 2,  // a 5-byte command whose Le byte is 00
};

// Splits an APDU into its ISO 7816-4 case; fills the parsed command and the Le fields of its
// status (SW1 SW2 are left alone).
int ParseCommandAPDU(ParsedCommand* record, const uint8_t* command, uint16_t length);

// Index of the row that accepts the command, or -1 with SW1 SW2 set in record's status.
int CommandTableLookup(ParsedCommand* record, const uint8_t* command, uint16_t length,
                       const CommandRow* table, int rowCount);

// The same with another table; a row without handler is answered 6D 00.
int CommandTableExecute(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                        uint16_t lenc, uint8_t* response, uint16_t* lenr, const CommandRow* table,
                        int rowCount);

// A data object is a tag, a length (one byte 00-FE, or FF and two bytes big-endian) and the
// value. One object of a data field as the walks see it.
struct DataObjectRef {
    size_t offset;       // of the tag byte
    size_t valueOffset;  // of the first value byte
    uint16_t length;     // of the value
    uint8_t tag;
};

// Reads the object starting at pos; false when its length or its value would run past size.
bool ReadDataObject(const uint8_t* data, size_t size, size_t pos, DataObjectRef* out);

// 1 when data is a well-formed data-object list (an empty one included), else 0.
int DataObjectListValid(const uint8_t* data, uint16_t length);

// 1 when the list is well formed, every object's tag is one of tags and none occurs twice; slot
// i then points at the object (its tag byte) with tags[i], or is null. 0 otherwise.
int SplitDataObjects(const uint8_t* data, uint16_t length, const uint8_t* tags, uint8_t count,
                     const uint8_t** slots);

// For objects of a list that DataObjectListValid or SplitDataObjects accepted.
uint16_t DataObjectLength(const uint8_t* object);
const uint8_t* DataObjectValue(const uint8_t* object);

// Data-object edits on a command's data field. The walks understand both length forms of a data
// object and stop at an object whose value would run past the data.

// Copies the values of the objects with `tag` as zero-terminated texts one after the other into
// buffer (cleared first), as many as fit. Returns and stores in *count the number copied; 0 and
// *count untouched when the data field is not a well-formed data-object list.
int CollectDataObjectTexts(const uint8_t* command, uint16_t length, uint8_t tag, char* buffer,
                           size_t size, int* count);

// 1 when an object with `tag` exists: the whole object is copied to destination when it fits
// into *size, and *size := the object's length. 0 (and *size := 0) when there is none.
int FindDataObject(const uint8_t* command, uint16_t length, uint8_t tag, uint8_t* destination,
                   uint16_t* size);

// Copies the command to out, dropping the objects with `tag` after the first `keep` of them; the
// Lc field follows the new data length and disappears when no data remain. *outLength: capacity
// in, length out. 0, or -1 (and *outLength := 0) when out is too small or an argument missing.
int CopyWithoutDataObjects(const uint8_t* command, uint16_t length, uint8_t tag, int keep,
                           uint8_t* out, uint16_t* outLength);
int RemoveDataObjects(uint8_t* command, uint16_t* length, uint8_t tag, int keep);

// Adds `object` (a whole data object) at the end of the command's data field, creating the Lc
// field when there is none. 0, or -1 for a missing argument, a malformed object, a data field
// that would outgrow its length form, or a command buffer of `capacity` bytes too small.
int AppendDataObject(uint8_t* command, uint16_t* length, uint16_t capacity,
                     std::span<const uint8_t> object);

// Widen the one-byte-length PIN structures (head, one length byte, data) into the PC/SC form
// with a four-byte little-endian length. 0, or -1 when the source is shorter than it says.
int WidenPinVerifyStructure(std::span<const uint8_t> source, std::vector<uint8_t>& result);
int WidenPinModifyStructure(std::span<const uint8_t> source, std::vector<uint8_t>& result);

// Frame checks. LRC: XOR of the bytes. CRC-16: the FCS-16 of ISO/IEC 3309 (reflected polynomial
// 0x8408, preset 0xFFFF); a frame carries the complemented register low byte first, and an
// intact frame run through Crc16Step including those two bytes leaves CRC16_GOOD_RESIDUE.
inline constexpr uint16_t CRC16_PRESET = 0xFFFF;
inline constexpr uint16_t CRC16_GOOD_RESIDUE = 0xF0B8;
uint8_t FrameLrc(const uint8_t* data, size_t length);
uint16_t Crc16Step(uint16_t reg, uint8_t byte);
uint16_t FrameCrc16(const uint8_t* data, size_t length);  // the complemented register
