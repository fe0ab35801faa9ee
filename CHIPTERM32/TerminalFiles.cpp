/*
 * Answers file and terminal commands from the terminal's own data instead of passing them to a
 * card. One set of files is matched on raw command bytes by TerminalHeldFileCommand. The other is
 * a constant tree that the parsed-command handlers walk, keeping their position in a TreeState
 * that is created on first use and hangs on the CTContext until FreeTreeState. Tree handlers
 * return the number of data bytes or an IS_ code and leave the status word in the command.
 * Identity bytes, cached or read from the reader, feed both a generated tree file and the
 * capability fields, and loading the capabilities puts the tree back to its root.
 */
#include "TerminalFiles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "InterfaceParams.h"
#include "PCSCMisc.h"
#include "TraceLog.h"
#include "zv/platform/ccid_codes.h"

Seam<const TerminalLinkServices*> g_TerminalLinkServices;

// With nothing installed this yields an empty static table, so callers test the one function they
// need, not the table pointer. A missing function means the service is not offered; the card
// handlers then answer 6D 00.
const TerminalLinkServices& terminalLinkServices() {
    static const TerminalLinkServices kNone{};
    const TerminalLinkServices* installed = g_TerminalLinkServices.get();
    return installed ? *installed : kNone;
}

namespace {

constexpr const char* kSource = "TerminalFiles";

void putLe16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v & 0xFF);
    out[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t le16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

// A refusal or a plain answer of a tree handler: the status word only.
int status(ParsedCommand* command, uint8_t sw1, uint8_t sw2) {
    // The returned 0 is the count of response data bytes, which lets a handler end with "return
    // status(...)" both for refusals and for answers without data.
    command->status.sw1 = sw1;
    command->status.sw2 = sw2;
    return 0;
}

// Blank-padded copy of at most width characters of a zero-terminated text.
void putPadded(uint8_t* out, size_t width, const char* text, size_t textSize) {
    // The blanks go in first, so a short text needs no further padding and a long one is cut at
    // width. No terminator is written, and textSize bounds the scan when the source field has none
    // either.
    std::memset(out, ' ', width);
    const size_t n = std::min(width, strnlen(text, textSize));
    std::memcpy(out, text, n);
}

// ---- Terminal-held files of CT_data ------------------------------------------------------------

enum : int32_t { FILE_NONE = 0, FILE_FF10, FILE_FF11, FILE_FFEE, FILE_FFEF };

// The file id is compared in the byte order of the SELECT command, high byte first. The header is
// sent unchanged, and file is the value remembered in selectedTerminalFile.
struct HeldFile {
    uint16_t fid;
    int32_t file;
    uint8_t header[10];
};

// The headers follow the layout TreeSelectFile writes: length, maximum length, flags. 0x65 is 101,
// the 103-byte FF10 answer less its status word; 0x0D is 13, from 15 in the same way. For the two
// text files the maximum 0x0101 is 257: tag, length byte and 255 characters.
constexpr HeldFile kHeldFiles[] = {
    {0xFF10, FILE_FF10, {0x65, 0x00, 0x65, 0x00, 0x08, 0, 0, 0, 0, 0}},
    {0xFF11, FILE_FF11, {0x0D, 0x00, 0x0D, 0x00, 0x08, 0, 0, 0, 0, 0}},
    {0xFFEE, FILE_FFEE, {0x02, 0x00, 0x01, 0x01, 0x08, 0, 0, 0, 0, 0}},
    {0xFFEF, FILE_FFEF, {0x02, 0x00, 0x01, 0x01, 0x08, 0, 0, 0, 0, 0}},
};

// Ten header bytes and the two status bytes.
constexpr size_t kHeldSelectAnswerSize = 12;
constexpr size_t kFf10AnswerSize = 103;
constexpr size_t kFf11AnswerSize = 15;

// These 81 characters are shared by FF10, which pads them to 95, and by 6020, which pads them to
// 109. A longer text is cut at those widths, since the length bytes in both files are fixed.
constexpr char kInterfaceText[] =
    "CT-API V1.1 interface version 1.1 of 2008-06-30, ZORVA Systems chip card terminal";

// Both values belong to the process, not to one CTContext, so FF11 shows what the latest
// TerminalFilesNoteInit stored, whichever terminal is asked. Each is atomic by itself; the pair is
// not updated as a unit.
std::atomic<uint8_t> g_ff11Ctn{0};
std::atomic<uint8_t> g_ff11Pn{0};

bool begins(const uint8_t* command, uint16_t lenc, std::initializer_list<uint8_t> head) {
    // The length is tested first, so a command shorter than the pattern is never read past its
    // end.
    return lenc >= head.size() && std::equal(head.begin(), head.end(), command);
}

// The text of FFEE or FFEF. Its length byte limits it to 255 bytes, whatever the port put there.
struct HeldText {
    // Points into the port record of the CTContext and owns nothing. The bytes carry no
    // terminator, so length must go with them.
    const uint8_t* bytes;
    size_t length;
};

HeldText heldText(const CTContext& e, int32_t file) {
    const PortDriverState& p = e.portRecord;
    const int length = file == FILE_FFEE ? p.PnPIdLength : p.PnPRawLength;
    const auto* bytes = file == FILE_FFEE ? reinterpret_cast<const uint8_t*>(p.PnPId) : p.PnPRaw;
    // A negative length counts as an empty text: -1 gives 0, 300 gives 255.
    return {bytes, static_cast<size_t>(std::clamp(length, 0, 255))};
}

size_t heldAnswerSize(const CTContext& e, int32_t file) {
    switch (file) {
        case FILE_FF10:
            return kFf10AnswerSize;
        case FILE_FF11:
            return kFf11AnswerSize;
        default:
            // The four extra bytes are tag, length and the status word, so an empty text still
            // needs 4 and the longest one 259.
            return heldText(e, file).length + 4;
    }
}

// The answer of READ BINARY; out holds heldAnswerSize bytes.
void putHeldAnswer(const CTContext& e, int32_t file, uint8_t* out) {
    if (file == FILE_FF10) {
        // 0x5F is 95, the padded width. The tail therefore starts at offset 97, and its six bytes,
        // status word included, complete the 103 of kFf10AnswerSize.
        out[0] = 0x01;
        out[1] = 0x5F;
        putPadded(out + 2, 95, kInterfaceText, sizeof kInterfaceText);
        constexpr uint8_t tail[] = {0x02, 0x02, 0x10, 0x30, 0x90, 0x00};
        std::memcpy(out + 97, tail, sizeof tail);
    } else if (file == FILE_FF11) {
        const uint8_t ff11[kFf11AnswerSize] = {0x0F,
                                               0x03,
                                               g_ff11Ctn.load(),
                                               g_ff11Pn.load(),
                                               0x30,
                                               0x1C,
                                               0x02,
                                               0x00,
                                               0xFE,
                                               0x1D,
                                               0x02,
                                               0x00,
                                               0xFE,
                                               0x90,
                                               0x00};
        std::memcpy(out, ff11, sizeof ff11);
    } else {
        // The length is taken from the port record again, after heldAnswerSize used it to check
        // the buffer. The record must stay unchanged between the two calls.
        const HeldText text = heldText(e, file);
        out[0] = file == FILE_FFEE ? 0xEE : 0xEF;
        out[1] = static_cast<uint8_t>(text.length);
        std::memcpy(out + 2, text.bytes, text.length);
        out[2 + text.length] = 0x90;
        out[3 + text.length] = 0x00;
    }
}

int heldTooSmall(uint16_t* lenr, const char* note) {
    // The note is passed as an argument of "%s", so its text is not interpreted as a format.
    // Clearing *lenr tells the caller that no response bytes are valid.
    LogPrint(1, kSource, "%s", note);
    *lenr = 0;
    return -1;
}

// ---- Terminal file tree ------------------------------------------------------------------------

// Header flags of a record.
enum : uint8_t {
    // This byte goes to the host in the SELECT answer. The records below use just TF_DIRECTORY and
    // TF_READABLE, so the verify conditions in the handlers do not apply to them at present.
    TF_DIRECTORY = 0x80,
    TF_VERIFIED = 0x10,
    TF_READABLE = 0x08,
    TF_READ_NEEDS_VERIFY = 0x04,
    TF_WRITABLE = 0x02,
    TF_WRITE_NEEDS_VERIFY = 0x01,
};
// Flags of a directory entry.
enum : uint8_t { TE_RUNS_GENERATOR = 0x80, TE_CONTENT_WRITABLE = 0x02 };

constexpr size_t kHeaderSize = 10;
constexpr size_t kEntrySize = 6;

using Generator = int (*)(CTContext* entry, uint8_t* out, uint16_t size);

enum RecordKind : uint8_t { REC_UNUSED, REC_FILE, REC_GENERATOR };

// For a generated file, length is what SELECT reports and what limits the read offset; the
// generator decides how many bytes are really returned. Index 0 can stand for "no generator"
// because record 0 is the root directory.
struct TreeRecord {
    RecordKind kind;
    uint16_t length;
    uint16_t maxLength;
    uint8_t flags;
    uint16_t readGenerator;  // record index of the generator, 0 none
    uint16_t writeGenerator;
    const uint8_t* content;  // a directory's content is its entries
    Generator generator;
};

// Directory entries: file id (little-endian), entry flags 01, 00, record index (little-endian).
constexpr uint8_t kMfEntries[] = {
    0x00, 0x3F, 0x01, 0x00, 0x00, 0x00,  // 3F00 -> 0
    0x20, 0x00, 0x01, 0x00, 0x01, 0x00,  // 0020 -> 1
    0x60, 0x7F, 0x01, 0x00, 0x03, 0x00,  // 7F60 -> 3
    0x70, 0x7F, 0x01, 0x00, 0x08, 0x00,  // 7F70 -> 8
};
// A directory lists its own files and the root, not its neighbours. Going from 7F60 to 7F70 thus
// takes a SELECT of 3F00 in between.
constexpr uint8_t k7F60Entries[] = {
    0x00, 0x3F, 0x01, 0x00, 0x00, 0x00,  // 3F00 -> 0
    0x20, 0x60, 0x01, 0x00, 0x04, 0x00,  // 6020 -> 4
    0x21, 0x60, 0x01, 0x00, 0x05, 0x00,  // 6021 -> 5
    0x30, 0x60, 0x01, 0x00, 0x06, 0x00,  // 6030 -> 6
    0x31, 0x60, 0x01, 0x00, 0x07, 0x00,  // 6031 -> 7
};
constexpr uint8_t k7F70Entries[] = {
    0x00, 0x3F, 0x01, 0x00, 0x00, 0x00,  // 3F00 -> 0
    0x20, 0x70, 0x01, 0x00, 0x09, 0x00,  // 7020 -> 9
    0x21, 0x70, 0x01, 0x00, 0x0A, 0x00,  // 7021 -> 10
};

// Built at compile time: 0x6D is 109, and 2 + 109 + 3 gives the 114 bytes. The "- 1" keeps the
// text's terminator out of the file; positions 81 to 108 become blanks.
constexpr std::array<uint8_t, 114> make6020() {
    std::array<uint8_t, 114> out{};
    out[0] = 0x01;
    out[1] = 0x6D;
    for (size_t i = 0; i < 109; ++i) {
        out[2 + i] = i < sizeof kInterfaceText - 1 ? static_cast<uint8_t>(kInterfaceText[i]) : ' ';
    }
    out[111] = 0x02;
    out[112] = 0x01;
    out[113] = 0x02;
    return out;
}
constexpr std::array<uint8_t, 114> k6020 = make6020();
// Tree contents end without a status word, unlike the held answers, because the handlers put it
// into the command instead.
constexpr uint8_t k6021[] = {0x0F, 0x03, 0x00, 0x02, 0x30, 0x1C, 0x02,
                             0x00, 0xFE, 0x1D, 0x02, 0x00, 0xFE};
constexpr uint8_t k6030[] = {0x30, 0x02, 0x01, 0x03};
constexpr uint8_t k7020[] = {0x20, 0x03, 0x80, 0x80, 0xA0, 0x22, 0x0A, 0x01, 0x02, 0x03, 0x80,
                             0x81, 0x82, 0x90, 0x91, 0x92, 0x93, 0x03, 0x02, 0x01, 0x04};

constexpr TreeRecord file(const uint8_t* content, uint16_t length) {
    return {REC_FILE, length, length, TF_READABLE, 0, 0, content, nullptr};
}
constexpr TreeRecord directory(const uint8_t* entries, size_t size) {
    const auto length = static_cast<uint16_t>(size);
    return {REC_FILE, length, length, TF_DIRECTORY | TF_READABLE, 0, 0, entries, nullptr};
}
// The content stays null, so generator must be the index of a generator record and not 0;
// otherwise TreeReadBinary would go on to copy from the null content.
constexpr TreeRecord generated(uint16_t length, uint16_t maxLength, uint16_t generator) {
    return {REC_FILE, length, maxLength, TF_READABLE, generator, 0, nullptr, nullptr};
}
constexpr TreeRecord generatorRecord(Generator g) {
    return {REC_GENERATOR, 0, 0, 0, 0, 0, nullptr, g};
}

// The position in this table is the record index used by the directory entries and by generated().
// Inserting or removing a row in the middle would redirect those numbers; the unused row 11 keeps
// 12 and 13 in place.
constexpr TreeRecord kRecords[] = {
    directory(kMfEntries, sizeof kMfEntries),       // 0 MF 3F00
    generated(4, 255, 2),                           // 1 0020
    generatorRecord(TerminalIdentityRecord),        // 2
    directory(k7F60Entries, sizeof k7F60Entries),   // 3 DF 7F60
    file(k6020.data(), k6020.size()),               // 4 6020
    file(k6021, sizeof k6021),                      // 5 6021
    file(k6030, sizeof k6030),                      // 6 6030
    generated(2, 2, 12),                            // 7 6031
    directory(k7F70Entries, sizeof k7F70Entries),   // 8 DF 7F70
    file(k7020, sizeof k7020),                      // 9 7020
    generated(4, 255, 13),                          // 10 7021
    {REC_UNUSED, 0, 0, 0, 0, 0, nullptr, nullptr},  // 11
    generatorRecord(FreezeSelectionObject),         // 12
    generatorRecord(IccStatusObject),               // 13
};
constexpr size_t kRecordCount = sizeof kRecords / sizeof kRecords[0];

// WRITE BINARY relies on this: with no writable file it refuses every write before any data
// would be taken.
constexpr bool noWritableRecord() {
    for (const TreeRecord& r : kRecords) {
        if (r.flags & TF_WRITABLE) return false;
    }
    return true;
}
// Marking a record writable stops the build here, because TreeWriteBinary refuses without looking
// at the record and would need a real write path first.
static_assert(noWritableRecord());

// Checking the kind as well as the range keeps a generator from being selected as a file and a
// file from being called as a generator. Index 11 yields null for both kinds.
const TreeRecord* recordAt(uint16_t index, RecordKind kind) {
    if (index >= kRecordCount || kRecords[index].kind != kind) return nullptr;
    return &kRecords[index];
}

}  // namespace

// The terminal's position in the tree. Entries point into the static directory contents.
struct TreeState {
    // directory is where the next SELECT searches, file is what READ BINARY reads. After 7F60 and
    // then 6020 they are 3 and 4. A failed SELECT clears selected but leaves the other fields as
    // they were.
    uint16_t directory;
    const uint8_t* directoryEntry;
    int selected;
    uint16_t file;
    const uint8_t* fileEntry;
};

namespace {

void resetTree(TreeState* t) {
    // The first root entry names 3F00 itself, so it serves as the entry of both the current
    // directory and the current file.
    t->directory = 0;
    t->directoryEntry = kMfEntries;
    t->selected = 1;
    t->file = 0;
    t->fileEntry = kMfEntries;
}

TreeState* treeOf(CTContext* entry) {
    // Allocation failure gives null instead of an exception. The tree handlers turn that into
    // IS_INTERNAL, and a later call tries again.
    if (!entry->treeState) {
        entry->treeState = new (std::nothrow) TreeState;
        if (entry->treeState) resetTree(entry->treeState);
    }
    return entry->treeState;
}

bool searchable(const TreeRecord& dir) {
    return (dir.flags & TF_READABLE) &&
           (!(dir.flags & TF_READ_NEEDS_VERIFY) || (dir.flags & TF_VERIFIED));
}

void selectInDirectory(CTContext* entry, TreeState* t, uint16_t fid) {
    // Cleared up front, so that each way out below means "not found" unless a branch sets it
    // again.
    t->selected = 0;
    const TreeRecord& dir = kRecords[t->directory];
    if (!searchable(dir)) return;
    // The bound demands a complete entry. The root's 24 bytes give offsets 0, 6, 12 and 18.
    for (size_t i = 0; i + kEntrySize <= dir.length; i += kEntrySize) {
        const uint8_t* e = dir.content + i;
        if (le16(e) != fid) continue;
        const uint16_t index = le16(e + 4);
        // Such an entry is selected for its effect: the generator runs, its output is dropped, and
        // the current file stays the one chosen before.
        if (e[2] & TE_RUNS_GENERATOR) {
            if (const TreeRecord* g = recordAt(index, REC_GENERATOR)) {
                uint8_t scratch[256];
                g->generator(entry, scratch, sizeof scratch);
                t->selected = 1;
            }
        } else if (recordAt(index, REC_FILE)) {
            t->file = index;
            t->fileEntry = e;
            t->selected = 1;
        }
        // The first entry with the wanted id ends the search, even when its record index was
        // refused.
        return;
    }
}

// ---- Terminal identity -------------------------------------------------------------------------

enum : uint8_t { CAP_FLAG1 = 1, CAP_DISPLAY = 2, CAP_KEYPAD = 4, CAP_FLAG4 = 8 };

// All four fields are written on each call, so a capability missing from caps is switched off and
// caps 0 clears everything.
void setCapabilities(CTContext* entry, uint8_t caps) {
    entry->flag1 = (caps & CAP_FLAG1) ? 1 : 0;
    entry->display = (caps & CAP_DISPLAY) ? 1 : 0;
    entry->keypad = (caps & CAP_KEYPAD) ? 1 : 0;
    entry->AlphaDisplay = (caps & CAP_FLAG4) ? 1 : 0;
}

// Both range ends are inclusive. A name has nine characters plus terminator; the nine are copied
// without it into a fixed-width field.
struct ReaderModel {
    uint8_t first;
    uint8_t last;
    char name[10];
    uint8_t caps;
};

// Searched in order: type 88 stands inside the Synchro+ range.
constexpr ReaderModel kReaderModels[] = {
    {0, 8, "Standard ", CAP_DISPLAY | CAP_KEYPAD},
    {9, 17, "Lumivex  ", CAP_DISPLAY | CAP_KEYPAD},
    {18, 79, "Lumivex+ ", CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {80, 81, "Synchro  ", CAP_DISPLAY | CAP_KEYPAD},
    {88, 88, "Std+ USB ", CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {82, 111, "Synchro+ ", CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {112, 119, "DYAD     ", CAP_FLAG1},
    {120, 127, "DYAD USB ", CAP_FLAG1},
    {128, 128, "SIM      ", CAP_FLAG1},
    {129, 129, "SIM II   ", CAP_FLAG1},
    {130, 143, "USB Token", CAP_FLAG1},
    {144, 144, "ORVETAN  ", CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {145, 152, "ORVETAN P", CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {153, 254, "Standard ", CAP_DISPLAY | CAP_KEYPAD},
};

// Outside the ranges of kReaderModels, which end at 254, so TerminalIdentityRecord handles this
// type before it searches them.
constexpr uint8_t kPCSCReaderType = 255;

// Not interchangeable with kReaderModels: type 144, for example, gets CAP_FLAG1 here but not
// there.
struct TypeCapabilities {
    uint8_t first;
    uint8_t last;
    uint8_t caps;
};

// The capabilities of a reader that gives no configuration bytes; types not listed have
// display and keypad.
constexpr TypeCapabilities kTypeCapabilities[] = {
    {9, 17, CAP_DISPLAY | CAP_KEYPAD},
    {18, 79, CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {82, 111, CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {112, 136, CAP_FLAG1},
    {144, 152, CAP_FLAG1 | CAP_DISPLAY | CAP_KEYPAD | CAP_FLAG4},
    {255, 255, 0},
};

constexpr size_t kIdentityCapacity = 8;
constexpr size_t kIdentityMinimum = 4;  // up to the reader type

// The identity bytes from the cache (byte i is bits 8i.. of the two cached words, low byte
// first) or from the reader; the number of bytes, or -1 when there are not enough.
int identityBytes(CTContext* entry, uint8_t* out) {
    size_t n = 0;
    // A cached identity takes precedence and the reader is not asked. A PC/SC port without a cache
    // has no source at all and ends with -1.
    if (entry->identityCached) {
        n = std::min<size_t>(entry->cachedIdentityLength, kIdentityCapacity);
        for (size_t i = 0; i < n; ++i) {
            // Byte 5, for example, is in word 1 at shift 8.
            out[i] = static_cast<uint8_t>(entry->cachedIdentity[i / 4] >> (8 * (i % 4)));
        }
    } else if (!entry->pcscPort && terminalLinkServices().readIdentity) {
        const int got = terminalLinkServices().readIdentity(entry, out, kIdentityCapacity);
        if (got < 0) return -1;
        // Limits the count to the buffer even if the service reports more than was asked for.
        n = std::min<size_t>(static_cast<size_t>(got), kIdentityCapacity);
    }
    return n >= kIdentityMinimum ? static_cast<int>(n) : -1;
}

// Moves the caller's pointer past the object, so consecutive calls append. There is no space
// check: the caller must have made sure that length + 2 bytes fit.
void putObject(uint8_t*& out, uint8_t tag, const uint8_t* value, uint8_t length) {
    *out++ = tag;
    *out++ = length;
    std::memcpy(out, value, length);
    out += length;
}

}  // namespace

// ---- Terminal-held files of CT_data ------------------------------------------------------------

int TerminalHeldFileCommand(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                            uint16_t lenc, uint16_t* lenr, uint8_t* response) {
    // Returns 1 when answered, 0 when the command is not for these files, -1 when the buffer is
    // too small. *lenr holds the buffer size on entry and the answer length afterwards. A null
    // response is not refused here but treated as too small once an answer is due.
    if (!entry || !dad || !sad || !command || !lenr) return 0;
    if (lenc == 7 && begins(command, lenc, {0x00, 0xA4, 0x00, 0x00, 0x02})) {
        LogPrint(1, kSource, " - SELECT FILE");
        // Dropped before the lookup, so selecting an unknown id, or failing for lack of space,
        // also ends reading of the previous held file. Later READ BINARY commands then pass
        // through with 0.
        entry->selectedTerminalFile = FILE_NONE;
        const uint16_t fid = static_cast<uint16_t>(command[5] << 8 | command[6]);
        const HeldFile* held = nullptr;
        for (const HeldFile& f : kHeldFiles) {
            if (f.fid == fid) held = &f;
        }
        if (!held) return 0;
        if (*lenr < kHeldSelectAnswerSize || !response) {
            return heldTooSmall(lenr, "\n< (-1) // lr zu klein\n");
        }
        std::memcpy(response, held->header, sizeof held->header);
        response[10] = 0x90;
        response[11] = 0x00;
        *lenr = kHeldSelectAnswerSize;
        entry->selectedTerminalFile = held->file;
    } else if (lenc >= 5 && entry->selectedTerminalFile != FILE_NONE &&
               begins(command, lenc, {0x00, 0xB0, 0x00, 0x00})) {
        // The whole file is returned from offset 0 whatever length the command asks for. A READ
        // BINARY with another offset does not match the pattern and is left to the caller.
        const int32_t file = entry->selectedTerminalFile;
        const size_t need = heldAnswerSize(*entry, file);
        if (*lenr < need || !response) {
            return heldTooSmall(lenr, file == FILE_FF10 || file == FILE_FF11
                                          ? "\n< -1 // lr zu klein\n"
                                          : "\n< (-1) // lr zu klein\n");
        }
        putHeldAnswer(*entry, file, response);
        *lenr = static_cast<uint16_t>(need);
    } else {
        return 0;
    }
    *dad = *sad;
    *sad = 1;
    LogPrint(1, kSource, "\n< (0) [%d] ", *lenr);
    LogDump(1, kSource, "", response, *lenr, TraceBytes::Plain());
    LogPrint(1, kSource, "//\n");
    return 1;
}

void TerminalFilesNoteInit(uint16_t ctn, uint16_t pn) {
    // Only the low byte is kept: 0x0102 is reported as 02.
    g_ff11Ctn = static_cast<uint8_t>(ctn);
    g_ff11Pn = static_cast<uint8_t>(pn);
}

void TerminalFilesNoteClose() {
    g_ff11Ctn = 0;
    g_ff11Pn = 0;
}

// ---- Manufacturer data object ------------------------------------------------------------------

int ManufacturerDataObject(uint8_t* out, size_t size, const char* type) {
    // Scanning up to six characters tells an exact five from a longer text, since both would fill
    // the five-byte field.
    if (!out || size < kManufacturerDataObjectSize || !type || strnlen(type, 6) != 5) {
        return IS_OVERFLOW;
    }
    // The length 0F covers three fields of five characters at offsets 2, 7 and 12, so the object
    // ends at offset 17. No terminator follows.
    out[0] = 0x46;
    out[1] = 0x0F;
    std::memcpy(out + 2, "DEZOR", 5);
    std::memcpy(out + 7, type, 5);
    std::memcpy(out + 12, "V1.70", 5);
    return kManufacturerDataObjectSize;
}

bool OldStyleManufacturerDataObject(uint8_t* answer, size_t length) {
    // Seven bytes is the least that covers both the comparison and the overwrite, which each end
    // at offset 6.
    if (!answer || length < 7 || answer[0] != 0x46 || answer[1] != 0x0F ||
        std::memcmp(answer + 2, "DEZOR", 5) != 0) {
        return false;
    }
    // Replaces the last three letters of the five-letter name in place, so the object keeps its
    // length.
    std::memcpy(answer + 4, "xxx", 3);
    return true;
}

// ---- Terminal file tree ------------------------------------------------------------------------

int TreeSelectFile(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size) {
    TreeState* t = treeOf(entry);
    if (!t) return IS_INTERNAL;
    if (!command->data || command->lc != 2) return status(command, 0x67, 0x00);
    const uint16_t fid = static_cast<uint16_t>(command->data[0] << 8 | command->data[1]);
    if (fid == le16(t->fileEntry)) {
        // The current file again: nothing changes.
    } else if (fid == 0x3F00) {
        // The root is reached without a search, so this works from any directory.
        t->file = 0;
        t->fileEntry = kMfEntries;
        t->selected = 1;
    } else {
        selectInDirectory(entry, t, fid);
    }
    const TreeRecord& current = kRecords[t->file];
    // Only a selected directory changes where later searches take place; selecting a file leaves
    // the directory, so its neighbours remain reachable.
    if (t->selected && (current.flags & TF_DIRECTORY)) {
        t->directory = t->file;
        t->directoryEntry = t->fileEntry;
    }
    if (!t->selected) return status(command, 0x6A, 0x82);
    // A buffer of exactly ten bytes is refused too. The position has already moved by now, so the
    // selection stands although no header is returned.
    if (size <= kHeaderSize) return IS_OVERFLOW;
    // For 6020 this gives 72 00 72 00 08 followed by five zero bytes; for 0020 it gives 04 00 FF
    // 00 08 00 02 00 00 00, with generator record 2.
    putLe16(response, current.length);
    putLe16(response + 2, current.maxLength);
    response[4] = current.flags;
    response[5] = 0;
    putLe16(response + 6, current.readGenerator);
    putLe16(response + 8, current.writeGenerator);
    status(command, 0x90, 0x00);
    return kHeaderSize;
}

int TreeReadBinary(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size) {
    TreeState* t = treeOf(entry);
    if (!t) return IS_INTERNAL;
    const TreeRecord& current = kRecords[t->file];
    if (!t->selected || !(current.flags & TF_READABLE)) return status(command, 0x69, 0x85);
    if ((current.flags & TF_READ_NEEDS_VERIFY) && !(current.flags & TF_VERIFIED)) {
        return status(command, 0x69, 0x82);
    }
    // The two bytes form one 16-bit offset. In 6020, P1 00 and P2 70 mean offset 112, which leaves
    // the last two bytes.
    const size_t offset = command->p1 * 256u + command->p2;
    if (offset >= current.length) return status(command, 0x6B, 0x00);
    // Set before the data is produced, so after an IS_ code the status word already reads 90 00
    // and the return value has to be judged first.
    status(command, 0x90, 0x00);
    // Must come before the copy, because a generated file has no content. The object is built
    // whole; the offset has no part in it beyond the range check above.
    if (current.readGenerator) {
        const TreeRecord* g = recordAt(current.readGenerator, REC_GENERATOR);
        if (!g) return IS_INTERNAL;
        return g->generator(entry, response, size);
    }
    const size_t n = current.length - offset;
    // The rest of the file is returned completely or not at all; the length asked for is not
    // consulted.
    if (n > size) return IS_OVERFLOW;
    std::memcpy(response, current.content + offset, n);
    return static_cast<int>(n);
}

int TreeWriteBinary(CTContext* entry, ParsedCommand* command, uint8_t*, uint16_t) {
    TreeState* t = treeOf(entry);
    if (!t) return IS_INTERNAL;
    // Every file of the tree is read-only (checked where the records are defined).
    return status(command, 0x69, 0x85);
}

int TreeVerify(CTContext* entry, ParsedCommand* command, uint8_t*, uint16_t) {
    TreeState* t = treeOf(entry);
    if (!t) return IS_INTERNAL;
    if (!t->selected) return status(command, 0x69, 0x85);
    // No present record carries these flags, so a selected file leads to the 62 00 below.
    if (kRecords[t->file].flags & (TF_WRITE_NEEDS_VERIFY | TF_READ_NEEDS_VERIFY)) {
        return status(command, 0x6A, 0x88);
    }
    return status(command, 0x62, 0x00);
}

int ResetCtOlderCode(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size) {
    // P1 01 addresses the card and P1 00 the terminal itself. The final 1 passed to resetCard
    // distinguishes this command from CardResetVariant, which passes 0.
    if (command->p1 == 0x01 && command->p2 <= 0x02) {
        if (!terminalLinkServices().resetCard) return status(command, 0x6D, 0x00);
        return terminalLinkServices().resetCard(entry, command, response, size, 1);
    }
    if (command->p1 == 0x00 && command->p2 == 0x00) {
        // Besides reloading the capabilities this puts the tree back to 3F00. The status is
        // fetched afterwards, if the native services offer it.
        RefreshTerminalIdentity(entry);
        if (nativeServices().getStatus) nativeServices().getStatus(entry);
        return status(command, 0x90, 0x00);
    }
    return status(command, 0x6B, 0x00);
}

int CardPowerOff(CTContext* entry, ParsedCommand* command, uint8_t*, uint16_t) {
    if (command->p1 != 0x01) return status(command, 0x6B, 0x00);
    if (!terminalLinkServices().powerOffCard) return status(command, 0x6D, 0x00);
    // No result is taken from the service, so 90 00 means the request was made, not that the card
    // confirmed it.
    terminalLinkServices().powerOffCard(entry);
    return status(command, 0x90, 0x00);
}

int CardResetVariant(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size) {
    // Another P1 gets the refusal a wrong P2 gets, so no earlier status word is left standing.
    if (command->p2 > 0x02 || command->p1 != 0x01) return status(command, 0x6B, 0x00);
    if (!terminalLinkServices().resetCard) return status(command, 0x6D, 0x00);
    return terminalLinkServices().resetCard(entry, command, response, size, 0);
}

int InterfaceStateQuery(CTContext* entry, ParsedCommand* command, uint8_t*, uint16_t) {
    if (command->p2 != 0x00) return status(command, 0x6A, 0x00);
    // Happens before the protocol is examined, so the query has this effect whichever status it
    // then reports.
    if (terminalLinkServices().clearA0Marker) terminalLinkServices().clearA0Marker(entry);
    // A processor-card protocol in use is the state asked for: a plain 90 00.
    if (entry->CardProtocol >= 1 && entry->CardProtocol <= 3) return status(command, 0x90, 0x00);
    return status(command, 0x62, 0xA3);
}

int TerminalFileHostAnswer(CTContext* entry, const uint8_t* command, uint16_t lenc,
                           uint8_t* response, uint16_t size) {
    // A null response is acceptable together with size 0, for a caller that has no room for an
    // answer.
    if (!entry || !command || (!response && size != 0)) return IS_INTERNAL;
    if (lenc < 2 || command[0] != 0x00 ||
        (command[1] != 0xA4 && command[1] != 0xB0 && command[1] != 0xD0)) {
        return IS_INVALID;
    }
    // The handlers then take the identity and the card state from what the port stored.
    entry->pcscPort = 1;
    // With these two fields set, identityBytes uses the cache and LoadTerminalCapabilities skips
    // readConfiguration, so neither turns to a reader. They remain set in the context after the
    // call.
    entry->identityCached = 1;
    uint8_t dad = 1;
    uint8_t sad = 2;
    uint16_t lenr = size;
    return CTCommandExecute(entry, &dad, &sad, command, lenc, response, &lenr);
}

// ---- Terminal identity -------------------------------------------------------------------------

int TerminalIdentityRecord(CTContext* entry, uint8_t* out, uint16_t size) {
    // The four objects below take 41 + 7 + 4 + 26 = 78 bytes. putObject does not check for space,
    // so the size constant must cover that sum.
    if (!entry || !out || size < kTerminalIdentityRecordSize) return IS_OVERFLOW;
    uint8_t id[kIdentityCapacity] = {};
    const int n = identityBytes(entry, id);

    uint8_t text[39];
    // The 30-character start and the nine-character model name fill the 39 bytes. Both texts are
    // complete defaults and stand as they are when no identity is available.
    std::memcpy(text, "ZORVA Chipkartenterminal VEDA ", 30);
    std::memcpy(text + 30, "Standard ", 9);
    uint8_t version[24];
    std::memcpy(version, "V1.70 HW XXXXXXXX       ", 24);
    if (n >= 0) {
        char hex[9];
        // Bytes 02 10 00 12 become "02100012". The ninth position of hex holds the terminator and
        // is not copied over the eight placeholders.
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
        std::memcpy(version + 9, hex, 8);
        setCapabilities(entry, 0);
        const uint8_t type = id[3];
        if (type == kPCSCReaderType) {
            // The reader's name replaces the whole text, model name included, and the serial
            // number the last 15 of the 24 version characters. The capabilities stay cleared for
            // this type.
            putPadded(text, sizeof text, entry->readerName, sizeof entry->readerName);
            putPadded(version + 9, 15, entry->readerSerialNumber, sizeof entry->readerSerialNumber);
        } else {
            for (const ReaderModel& m : kReaderModels) {
                if (type < m.first || type > m.last) continue;
                std::memcpy(text + 30, m.name, 9);
                setCapabilities(entry, m.caps);
                // Stopping at the first match matters for type 88: its own row comes before the
                // range 82 to 111, which would otherwise overwrite the name.
                break;
            }
        }
    }

    constexpr uint8_t kInterfaces[] = {0x00, 0x01, 0x10, 0x20, 0x30};
    constexpr uint8_t kObject03[] = {0x03, 0x84};
    uint8_t* p = out;
    putObject(p, 0x01, text, sizeof text);
    putObject(p, 0x02, kInterfaces, sizeof kInterfaces);
    putObject(p, 0x03, kObject03, sizeof kObject03);
    putObject(p, 0x0F, version, sizeof version);
    return static_cast<int>(p - out);
}

void LoadTerminalCapabilities(CTContext* entry) {
    if (!entry) return;
    TreeState* t = treeOf(entry);
    uint8_t id[kIdentityCapacity] = {};
    const int n = identityBytes(entry, id);
    // Without an identity the capabilities and the clock keep their earlier values; the tree is
    // reset all the same.
    if (n >= 0) {
        setCapabilities(entry, 0);
        entry->cardClockKHz = 4000;
        // Byte 0 is the high part and byte 5 the low part. 02 and 10 give 0x0210 and reach the
        // limit below; an identity of only four or five bytes starting with 02 counts as 0x0200
        // and does not.
        const unsigned identityVersion = id[0] * 256u + (n > 5 ? id[5] : 0);
        uint8_t ext[8] = {};
        int m = -1;
        if (identityVersion >= 0x0210 && !entry->pcscPort &&
            terminalLinkServices().readConfiguration) {
            m = terminalLinkServices().readConfiguration(entry, ext, sizeof ext);
        }
        if (m >= 1) {
            // The low three bits count in steps of 1000 kHz: 0x0C gives 4, hence 4000. When a
            // single byte arrives, the clock is set but the capabilities stay cleared.
            entry->cardClockKHz = (ext[0] & 7u) * 1000u;
            if (m >= 2) {
                const uint8_t b = ext[1];
                entry->flag1 = b & 0x04;
                if (b & 0x10) entry->keypad = 1;
                if (b & 0x20) entry->display = 1;
                if (b & 0x60) entry->display = entry->AlphaDisplay = 1;
                if (b & 0x08) entry->flag1 = 1;
            }
        } else {
            // Also reached when the configuration was read without success or came back empty; the
            // clock then stays at 4000. A type without a row, such as 0, keeps display and keypad.
            uint8_t caps = CAP_DISPLAY | CAP_KEYPAD;
            for (const TypeCapabilities& c : kTypeCapabilities) {
                if (id[3] >= c.first && id[3] <= c.last) {
                    caps = c.caps;
                    break;
                }
            }
            setCapabilities(entry, caps);
        }
    }
    if (t) resetTree(t);
}

void RefreshTerminalIdentity(CTContext* entry) {
    if (!entry) return;
    LoadTerminalCapabilities(entry);
    if (terminalLinkServices().resetCommandState) terminalLinkServices().resetCommandState(entry);
}

void FreeTreeState(CTContext* entry) {
    if (!entry) return;
    // Deleting needs the full TreeState definition, which is in this source. Clearing the pointer
    // makes a second call harmless and lets treeOf start again at the root.
    delete entry->treeState;
    entry->treeState = nullptr;
}

uint16_t TerminalFileSelectedId(const CTContext* entry) {
    // Looks without creating: before the first tree access the result is 0, not 3F00. A failed
    // SELECT also gives 0 until another one succeeds.
    const TreeState* t = entry ? entry->treeState : nullptr;
    return t && t->selected && t->fileEntry ? le16(t->fileEntry) : 0;
}

// ---- Our own CCID driver -----------------------------------------------------------------------

int CCIDQueryDriverInfo(PCSCCCIDInfo* ccid) {
    const auto control = g_PCSCEntryPoints.fn.SCardControl;
    if (!ccid || !control) return -2;
    // Cleared before the first request, so a failure does not leave PIN support from an earlier
    // query.
    ccid->identified = 0;
    ccid->pinVerifySupported = 0;
    ccid->pinModifySupported = 0;
    namespace pc = zv::platform::pcsc;

    uint32_t returned = 0;
    ScResult rc = control(ccid->card, pc::platformControlCode(IOCTL_CCID_DRIVER_INFO), nullptr, 0,
                          ccid->driverInfo, sizeof ccid->driverInfo, &returned);
    // The driver is recognised by a successful call that returns exactly the expected size;
    // another driver's success with a different size does not count.
    if (rc != pc::kScardSuccess || returned != kCcidDriverInfoSize) return -2;
    ccid->identified = 1;

    returned = 0;
    rc = control(ccid->card, pc::platformControlCode(IOCTL_CCID_GET_CLASS_DESCRIPTOR), nullptr, 0,
                 ccid->classDescriptor, sizeof ccid->classDescriptor, &returned);
    // identified is already 1 at this point, so -2 can mean a recognised driver whose descriptor
    // could not be read. Both PIN fields are then 0.
    if (rc != pc::kScardSuccess || returned != kCcidClassDescriptorSize) return -2;
    const uint8_t pinSupport = ccid->classDescriptor[kCcidDescriptorPinSupport];
    ccid->pinVerifySupported = (pinSupport & kCcidPinVerifySupported) ? 1 : 0;
    ccid->pinModifySupported = (pinSupport & kCcidPinModifySupported) ? 1 : 0;
    return 0;
}
