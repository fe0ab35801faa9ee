/*
 * Turns a CT-BCS PIN verify or modify command into the structure a PIN pad reader takes, has the
 * reader run the entry and reports the outcome as a card-style status word. The command is first
 * parsed into a PinCommand, then its APDU gets an empty PIN block where the format needs one, and
 * finally one converter per operation writes either the Part 10 or the CCID layout. Part 10
 * structures travel as feature requests, either as one direct request or as start, key polling and
 * finish, with the prompt window kept in step. CCID structures go to the driver through
 * SCardControl. The two routes report differently: the feature flows return a byte count, the
 * driver calls return zero or a negative code.
 */
#include "ccidmisc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "CTBCSData.h"
#include "CTContext.h"
#include "CTVariant.h"
#include "PromptWindow.h"
#include "TraceLog.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"
#include "zv/platform/strings.h"

namespace pc = zv::platform::pcsc;

namespace {

constexpr const char* kSource = "ccidmisc";

constexpr uint8_t kTagDisplayText = 0x50;
constexpr uint8_t kTagCommand = 0x52;
constexpr uint8_t kTagTimeout = 0x80;
constexpr uint16_t kMaxDisplayText = 33;
constexpr uint8_t kDefaultTimeout = 15;
constexpr uint16_t kMinCommandLength = 8;
constexpr uint16_t kMinCommandObject = 5;
constexpr size_t kApduHeader = 4;  // CLA INS P1 P2: never touched by a completion
constexpr size_t kLcOffset = 4;
// The structures carry the APDU length in one byte.
constexpr size_t kMaxStructureApdu = 255;
constexpr uint8_t kMaxPinPosition = 15;  // four bits of bmFormatString

constexpr size_t kPart10VerifyHead = 16;
constexpr size_t kPart10ModifyHead = 21;

constexpr uint8_t kKeyNone = 0x00;
constexpr uint8_t kKeyDigit = 0x2B;
constexpr uint8_t kKeyBackspace = 0x08;
constexpr uint8_t kKeyEnter = 0x0D;
constexpr uint8_t kKeyCancel = 0x1B;
constexpr uint8_t kKeyTimeout = 0x40;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A reader that never ends an entry must not hold the terminal forever; its own time-out is far
// shorter than this.
constexpr auto kKeyLoopLimit = std::chrono::minutes(5);

const pc::EntryPoints& fn() { return g_PCSCEntryPoints.fn; }
// These two widen values to long for the trace calls: %lx and %ld in a variable argument list need
// an argument of exactly that width, which a 32-bit type need not have.
unsigned long ul(uint32_t v) { return v; }
long sl(ScResult v) { return v; }

// ---- Prompt window -------------------------------------------------------------------------

const CCIDPromptOps kWindowOps{
    [](PromptWindow* window, int property, long value, const char* text) {
        // A non-null text selects the text form, even when it is empty. That is how text(4, "")
        // clears a text, while control() passes null and so reaches the numeric form.
        if (text) {
            PromptDialogControl(window, property, text);
        } else {
            PromptDialogControl(window, property, static_cast<int>(value));
        }
    },
    [](PromptWindow* window, int code) { PromptDialogKey(window, static_cast<unsigned>(code)); },
    [](PromptWindow* window, int query) { return PromptDialogCancelled(window, query); },
    [](PromptWindow* window, const char* title, const char* text) {
        UpdatePromptDialog(window, title, text);
    },
    [](PromptWindow* window) { PumpDialogMessages(window); },
};

// Pairs the window with the operations that act on it. Each operation is checked before its call,
// so a missing table or entry makes the prompt silent and cancelled() false, and the PIN entry
// runs on without a window.
struct Prompt {
    PromptWindow* window;
    const CCIDPromptOps* ops;

    void control(int property, long value) const {
        if (ops && ops->control) ops->control(window, property, value, nullptr);
    }
    void text(int property, const char* t) const {
        if (ops && ops->control) ops->control(window, property, 0, t);
    }
    void key(int code) const {
        if (ops && ops->key) ops->key(window, code);
    }
    bool cancelled() const { return ops && ops->cancelled && ops->cancelled(window, 10) != 0; }
    void update(const char* title, const char* t) const {
        if (ops && ops->update) ops->update(window, title, t);
    }
    void dispatch() const {
        if (ops && ops->dispatch) ops->dispatch(window);
    }
};

// The operations are fetched from the seam when a flow begins, so one run keeps the same table to
// its end. Without a port or an owner the window is null, and it is handed to the operations as it
// is.
Prompt promptOf(const PortData* pd) {
    return Prompt{pd && pd->owner ? pd->owner->promptWindow : nullptr, g_CCIDPromptOps.get()};
}

constexpr uint32_t kTextModifyTitle = 5251;
constexpr uint32_t kTextModifyStep1 = 5253;
constexpr uint32_t kTextModifyStep2 = 5254;
constexpr uint32_t kTextModifyStep3 = 5255;

// The English step texts are the library's own; the German ones are shared.
struct StepTexts {
    const char* step1;
    const char* step2;
    const char* step3;
};
constexpr StepTexts kTermKitSteps{
    "Step 1: Please enter CURRENT card PIN via your reader's keyboard and confirm input with "
    "your reader's confirmation button.",
    "Step 2: Please enter NEW card PIN via your reader's keyboard and confirm input with your "
    "reader's confirmation button.",
    "Step 3: Please repeat NEW card PIN via your reader's keyboard and confirm input with your "
    "reader's confirmation button."};
constexpr StepTexts kChipterm32Steps{
    "Step 1 of 3: Using the keypad of the attached card reader enter your current PIN and then "
    "press the confirmation button.",
    "Step 2 of 3: Using the keypad of the attached card reader enter the new PIN and then press "
    "the confirmation button.",
    "Step 3/3: Using the keypad of the attached card reader enter the new PIN again and then "
    "press the confirmation button."};
// Chosen at compile time, so a build carries one English wording. The window's title does not
// depend on this choice.
constexpr StepTexts kEnglishSteps =
    ctvariant::kTermKitPinChangeTexts ? kTermKitSteps : kChipterm32Steps;

// The umlauts are written as UTF-8 bytes in hex escapes. Such an escape takes in as many hex
// digits as follow it, so the next letter must not be one of a to f unless the literal is split
// there.
constexpr zv::platform::StringEntry kTexts[] = {
    {kTextModifyTitle, "CT-API: Sicheres \xC3\x84ndern der PIN", "CT-API: Secure PIN Modify"},
    {kTextModifyStep1,
     "Schritt 1/3:\r\n\r\nBitte geben Sie Ihre aktuelle PIN am Chipkartenterminal ein und "
     "best\xC3\xA4tigen Sie mit der Eingabetaste .",
     kEnglishSteps.step1},
    {kTextModifyStep2,
     "Schritt 2/3:\r\n\r\nBitte geben Sie Ihre neue PIN am Chipkartenterminal ein und "
     "best\xC3\xA4tigen Sie mit der Eingabetaste .",
     kEnglishSteps.step2},
    {kTextModifyStep3,
     "Schritt 3/3:\r\n\r\nBitte geben Sie nochmals Ihre neue PIN am Chipkartenterminal ein und "
     "best\xC3\xA4tigen Sie mit der Eingabetaste .",
     kEnglishSteps.step3},
};

// Registers the table before the lookup, so no separate set-up call is needed. An id without a
// text gives an empty string, and callers can use the result without a check.
std::string text(uint32_t id) {
    zv::platform::registerStringTable(kTexts);
    const auto t = zv::platform::loadString(id);
    return t ? std::string(*t) : std::string();
}

// ---- The CT-BCS command --------------------------------------------------------------------

struct PinCommand {
    // The low two bits choose the PIN format and the high four bits give a fixed PIN length, with
    // 0 for a variable one. For example, 0x42 means a format-2 PIN of exactly four digits.
    uint8_t control = 0;
    uint8_t index = 0;     // of the (old) PIN, counted from 1 at the APDU's CLA
    uint8_t newIndex = 0;  // modify only
    // Stays at the default when the command has no time-out object.
    uint8_t timeout = kDefaultTimeout;
    std::vector<uint8_t> apdu;
};

// Format 2 needs the low bits to be 10 and ASCII needs bit 0 set, so the two exclude each other.
// Low bits 00 mean plain BCD digits.
bool isFormat2(uint8_t control) { return (control & 3) == 2; }
bool isAscii(uint8_t control) { return (control & 1) != 0; }
uint8_t fixedLength(uint8_t control) { return control >> 4; }

// Fills out from the data objects in the command's data field and returns false on a malformed
// command. On failure out may be partly filled, since the time-out is stored before the command
// object is checked, so callers must drop it.
bool parseCommand(const uint8_t* command, uint16_t length, bool modify, PinCommand* out) {
    if (!command || length < kMinCommandLength) return false;
    const uint16_t lc = command[kLcOffset];
    // Case 3, or case 4 with a one-byte Le: the data field lies inside the command.
    if (5u + lc > length || length > 5u + lc + 1u) return false;
    const uint8_t* data = command + 5;
    const uint8_t tags[3] = {kTagDisplayText, kTagCommand, kTagTimeout};
    const uint8_t* slots[3] = {};
    // The list is checked as a whole before it is split. A slot left null means that the tag is
    // absent, which is allowed for the display text and the time-out but not for the command
    // object.
    if (!DataObjectListValid(data, lc) || !SplitDataObjects(data, lc, tags, 3, slots)) {
        return false;
    }
    if (slots[0] && DataObjectLength(slots[0]) > kMaxDisplayText) return false;
    if (slots[2]) {
        if (DataObjectLength(slots[2]) != 1) return false;
        out->timeout = DataObjectValue(slots[2])[0];
    }
    if (!slots[1]) return false;
    const uint16_t n = DataObjectLength(slots[1]);
    const uint8_t* v = DataObjectValue(slots[1]);
    const size_t apduAt = modify ? 3 : 2;
    // The value starts with the control byte and one index, or two for modify, and the APDU must
    // bring at least its four header bytes. That makes the shortest value 6 bytes for verify and 7
    // for modify.
    if (n < kMinCommandObject || n < apduAt + kApduHeader) return false;
    out->control = v[0];
    out->index = v[1];
    if (modify) out->newIndex = v[2];
    out->apdu.assign(v + apduAt, v + n);
    return true;
}

// The number of data bytes the APDU holds: those behind Lc, as far as Lc reaches.
size_t dataLength(const std::vector<uint8_t>& apdu) {
    // With no byte behind Lc there is no data, and returning here also keeps the subtraction below
    // from wrapping. A 14-byte APDU with Lc 8 has 9 bytes behind Lc, of which 8 count as data and
    // the last is Le.
    if (apdu.size() <= kLcOffset + 1) return 0;
    return std::min<size_t>(apdu[kLcOffset], apdu.size() - kLcOffset - 1);
}

// Where the reader puts a PIN: the first data byte (also of an APDU whose data the reader
// makes), or another byte inside the data. Anywhere else it would write beyond the APDU.
bool insideData(const std::vector<uint8_t>& apdu, unsigned offset) {
    return offset == 0 || offset < dataLength(apdu);
}

// Writes one 8-byte PIN block: the given first byte, then seven bytes of 0xFF. The caller must
// already have sized the APDU to at least at + 8 bytes, because nothing is checked here.
void putBlock(std::vector<uint8_t>& apdu, size_t at, uint8_t first) {
    apdu[at] = first;
    std::fill(apdu.begin() + static_cast<std::ptrdiff_t>(at + 1),
              apdu.begin() + static_cast<std::ptrdiff_t>(at + 8), 0xFF);
}

// Verify: the PIN position and, for a format-2 PIN, the APDU with Lc 8 and an empty block.
bool prepareVerify(PinCommand& c, uint8_t* position) {
    unsigned g = c.index;
    // An index below 6 cannot point into the data field when counted from CLA, whose first data
    // byte is number 6. It is taken as counted from the data field instead, so 1 becomes 7.
    if (g < 6) {
        LogPrint(6, kSource, "\nDoVaskCCIDPINVerify:  MKT_VerifyPIN_idx += 6\n");
        g += 6;
    }
    if (g - 6 > kMaxPinPosition) return false;
    // For format 2 the index names the byte after the block's first byte, so a block directly
    // behind Lc has index 7. A 4-byte header with g = 7 gets Lc at offset 4 and the block at 5 to
    // 12, 13 bytes in all. A 13-byte APDU is rebuilt too; one of 14 bytes or more is kept as it
    // came.
    if (isFormat2(c.control) && c.apdu.size() < g + 7) {
        // Lc and the block follow each other from g - 3 on: that must neither touch the header
        // nor leave a gap behind the APDU.
        const size_t lcAt = g - 3;
        if (lcAt < kApduHeader || lcAt > c.apdu.size()) return false;
        c.apdu.resize(g + 6);
        c.apdu[lcAt] = 0x08;
        putBlock(c.apdu, lcAt + 1, 0x2F);
    }
    if (c.apdu.size() > kMaxStructureApdu || !insideData(c.apdu, g - 6)) return false;
    *position = static_cast<uint8_t>(g - 6);
    return true;
}

// Modify: the two offsets and, for a format-2 PIN, the APDU with Lc 16 and two empty blocks.
bool prepareModify(PinCommand& c, uint8_t blockFirst, uint8_t* oldOffset, uint8_t* newOffset) {
    const unsigned g = c.index;
    unsigned h = c.newIndex;
    // The old PIN's offset counts from the data field; an index before it has none.
    if (g < 6) return false;
    // Unlike verify, a format-2 modify has its blocks rebuilt whatever the APDU's size. With g =
    // 7, Lc 16 lands at offset 4, the old block at 5 to 12 and the new block at 13 to 20, 21 bytes
    // in all.
    if (isFormat2(c.control)) {
        if (g - 6 > kMaxPinPosition) return false;
        const size_t lcAt = g - 3;
        if (lcAt < kApduHeader || lcAt > c.apdu.size()) return false;
        // Exactly Lc and the two blocks: bytes behind them would contradict Lc.
        c.apdu.resize(g + 14);
        c.apdu[lcAt] = 0x10;
        putBlock(c.apdu, lcAt + 1, blockFirst);
        putBlock(c.apdu, lcAt + 9, blockFirst);
        // The new PIN sits one block behind the old one, so the index from the command is
        // replaced. With g = 7 this gives 15, hence the offsets 1 and 9.
        h = g + 8;
    }
    // A new-PIN index before the data field becomes offset 0, whereas the same in the old PIN's
    // index is refused above.
    const unsigned newAt = h >= 6 ? h - 6 : 0;
    if (c.apdu.size() > kMaxStructureApdu || !insideData(c.apdu, g - 6) ||
        !insideData(c.apdu, newAt)) {
        return false;
    }
    *oldOffset = static_cast<uint8_t>(g - 6);
    *newOffset = static_cast<uint8_t>(newAt);
    return true;
}

// Builds bmFormatString: bit 7 makes the position count in bytes, bits 6 to 3 hold it, and the low
// bits are 1 for BCD or 2 for ASCII. Position 1 with BCD gives 0x89, position 0 with ASCII gives
// 0x82. The mask would cut a position above 15, which the prepare functions refuse where the
// position is used.
uint8_t formatString(uint8_t control, uint8_t position) {
    return static_cast<uint8_t>(0x80 | ((position << 3) & 0x78) | (isAscii(control) ? 2 : 1));
}

// Writes the two bytes of the PIN length limits, maximum first because the field is little-endian.
// Control 0x42 gives 04 04; a control with a zero high half gives 20 00.
void putDigits(uint8_t* at, uint8_t control) {
    const uint8_t n = fixedLength(control);
    at[0] = n ? n : 0x20;  // maximum
    at[1] = n ? n : 0x00;  // minimum
}

// Bit 0 ends the entry at the maximum length and bit 1 at the confirmation key. A fixed-length PIN
// therefore ends by itself with its last digit, and a variable one can also be confirmed earlier.
uint8_t validation(uint8_t control) { return fixedLength(control) ? 1 : 3; }

void appendApdu(std::vector<uint8_t>* s, const std::vector<uint8_t>& apdu) {
    s->insert(s->end(), apdu.begin(), apdu.end());
}

// The two layouts share their middle part. Part10 adds a leading time-out byte and, in front of
// the APDU, a byte with its length; Ccid has neither, so the APDU's length follows from the size
// of the whole structure.
enum class Form { Part10, Ccid };

// Writes the fields strictly in layout order, so a push_back moved or added shifts whatever
// follows it. The head is 14 bytes for Ccid and 16 for Part10; with a 13-byte APDU the results are
// 27 and 29 bytes. The structure is cleared only after the command has passed its checks, so a
// failure leaves the caller's vector untouched.
int convertVerify(const uint8_t* command, uint16_t length, Form form,
                  std::vector<uint8_t>* structure) {
    if (!structure) return -1;
    PinCommand c;
    uint8_t position = 0;
    if (!parseCommand(command, length, false, &c) || !prepareVerify(c, &position)) return -1;
    const bool f2 = isFormat2(c.control);
    structure->clear();
    if (form == Form::Part10) structure->push_back(0);  // bTimerOut
    structure->push_back(c.timeout);
    structure->push_back(formatString(c.control, position));
    // For format 2 these two fields describe the block: 0x47 is a 4-bit length field and a 7-byte
    // PIN area, and the 4 below puts the length four bits into the data, in the low half of the
    // block's first byte. Zeros mean that no length is inserted.
    structure->push_back(f2 ? 0x47 : 0);
    structure->push_back(f2 ? 4 : 0);
    uint8_t digits[2];
    putDigits(digits, c.control);
    structure->insert(structure->end(), digits, digits + 2);
    structure->push_back(validation(c.control));
    structure->push_back(0xFF);  // bNumberMessage
    structure->push_back(0x09);  // wLangId 0x0409
    structure->push_back(0x04);
    structure->push_back(0);  // bMsgIndex
    structure->insert(structure->end(), 3, 0);
    if (form == Form::Part10) structure->push_back(static_cast<uint8_t>(c.apdu.size()));
    appendApdu(structure, c.apdu);
    return 0;
}

// Works like convertVerify, with two insertion offsets and a confirmation field added. The head is
// 19 bytes for Ccid and 21 for Part10.
int convertModify(const uint8_t* command, uint16_t length, Form form,
                  std::vector<uint8_t>* structure) {
    if (!structure) return -1;
    PinCommand c;
    uint8_t oldOffset = 0;
    uint8_t newOffset = 0;
    // The empty blocks begin differently in the two layouts, so the APDU must be prepared for the
    // form it is sent in and cannot be reused for the other.
    const uint8_t blockFirst = form == Form::Part10 ? 0x2F : 0x20;
    if (!parseCommand(command, length, true, &c) ||
        !prepareModify(c, blockFirst, &oldOffset, &newOffset)) {
        return -1;
    }
    const bool f2 = isFormat2(c.control);
    structure->clear();
    if (form == Form::Part10) structure->push_back(0);
    structure->push_back(c.timeout);
    // The position is given here for format 2 alone. For the other formats it is 0, and the two
    // insertion offsets below carry the places of the PINs.
    structure->push_back(formatString(c.control, f2 ? oldOffset : 0));
    structure->push_back(f2 ? 0x47 : 0);
    structure->push_back(f2 ? 4 : 0);
    structure->push_back(oldOffset);
    structure->push_back(newOffset);
    uint8_t digits[2];
    putDigits(digits, c.control);
    structure->insert(structure->end(), digits, digits + 2);
    structure->push_back(3);  // bConfirmPIN: current PIN, new PIN confirmed
    structure->push_back(validation(c.control));
    structure->push_back(3);  // bNumberMessage
    structure->push_back(0x09);
    structure->push_back(0x04);
    if (form == Form::Part10) {
        structure->insert(structure->end(), {0, 1, 2});
    } else {
        structure->insert(structure->end(), {0, 0, 0});
    }
    structure->insert(structure->end(), 3, 0);
    if (form == Form::Part10) structure->push_back(static_cast<uint8_t>(c.apdu.size()));
    appendApdu(structure, c.apdu);
    return 0;
}

// ---- Errors --------------------------------------------------------------------------------

struct ErrorRow {
    ScResult code;
    const char* text;
    // True when the failure has a status word to give the caller. With false, sw1 and sw2 are just
    // fillers and must not be sent.
    bool answers;
    uint8_t sw1;
    uint8_t sw2;
};

// A keypad cancel answers 64 01, as the readers themselves answer it.
constexpr ErrorRow kErrors[] = {
    {pc::kErrorInvalidParameter, "ERROR_INVALID_PARAMETER!\n", true, 0x6A, 0x00},
    {pc::kErrorLogonFailure, "ERROR_LOGON_FAILURE!\n", true, 0x64, 0x00},
    {pc::kScardECancelled, "SCARD_E_CANCELLED!\n", true, 0x64, 0x01},
    {pc::kScardETimeout, "SCARD_E_TIMEOUT!\n", true, 0x64, 0x00},
    {pc::kScardENoSmartcard, "SCARD_E_NO_SMARTCARD!\n", true, 0x64, 0xA1},
    {pc::kScardWRemovedCard, "SCARD_W_REMOVED_CARD!\n", true, 0x64, 0xA1},
    {pc::kScardFInternalError, "SCARD_F_INTERNAL_ERROR!\n", false, 0, 0},
    {pc::kScardEInvalidTarget, "SCARD_E_INVALID_TARGET!\n", false, 0, 0},
    {pc::kScardENoMemory, "SCARD_E_NO_MEMORY!\n", false, 0, 0},
    {pc::kScardFWaitedTooLong, "SCARD_F_WAITED_TOO_LONG!\n", false, 0, 0},
    {pc::kScardEInsufficientBuffer, "Insufficient buffer!\n", false, 0, 0},
    {pc::kScardEUnknownReader, "SCARD_E_UNKNOWN_READER!\n", false, 0, 0},
    {pc::kScardESharingViolation, "SCARD_E_SHARING_VIOLATION!\n", false, 0, 0},
    {pc::kScardEUnknownCard, "SCARD_E_UNKNOWN_CARD!\n", false, 0, 0},
    {pc::kScardECantDispose, "SCARD_E_CANT_DISPOSE!\n", false, 0, 0},
    {pc::kScardENotReady, "SCARD_E_NOT_READY!\n", false, 0, 0},
    {pc::kScardEInvalidValue, "SCARD_E_INVALID_VALUE!\n", false, 0, 0},
    {pc::kScardESystemCancelled, "SCARD_E_SYSTEM_CANCELLED!\n", false, 0, 0},
    {pc::kScardFCommError, "SCARD_F_COMM_ERROR!\n", false, 0, 0},
    {pc::kScardFUnknownError, "SCARD_F_UNKNOWN_ERROR!\n", false, 0, 0},
    {pc::kScardEInvalidAtr, "SCARD_E_INVALID_ATR!\n", false, 0, 0},
    {pc::kScardENotTransacted, "SCARD_E_NOT_TRANSACTED!\n", false, 0, 0},
    {pc::kScardEReaderUnavailable, "SCARD_E_READER_UNAVAILABLE!\n", false, 0, 0},
    {pc::kScardPShutdown, "SCARD_P_SHUTDOWN!\n", false, 0, 0},
};

const ErrorRow* errorRow(ScResult rc) {
    for (const ErrorRow& row : kErrors) {
        if (row.code == rc) return &row;
    }
    return nullptr;
}

// Traces the failure; the row, or null for a value the table does not know.
const ErrorRow* traceError(ScResult rc) {
    const ErrorRow* row = errorRow(rc);
    if (row) {
        LogPrint(6, kSource, "%s", row->text);
    } else {
        LogPrint(6, kSource, "error value 0x%08lx!\n", static_cast<unsigned long>(rc));
    }
    return row;
}

// Writes a status word and returns its length, 2. Without room it returns 0 and leaves both
// response and length alone, so a caller can tell that nothing was reported.
int answer(uint8_t sw1, uint8_t sw2, uint8_t* response, uint16_t size, uint16_t* length) {
    if (!response || size < 2) return 0;
    response[0] = sw1;
    response[1] = sw2;
    if (length) *length = 2;
    return 2;
}

// A structure with its APDU behind a head of the given size: the head and the APDU's header
// stay readable, the APDU's data (where a PIN block sits) does not.
void traceStructure(const std::vector<uint8_t>& s, size_t head) {
    LogDump(6, kSource, "", s.data(), s.size(), TraceBytes::PinStructure(head),
            TraceHexStyle::SpaceAfter, "\n");
}

// ---- The part-10 flows ---------------------------------------------------------------------

struct Flow {
    // What differs between verify and modify, so that runDirect and runStart can serve both.
    bool modify;
    uint8_t startTag;
    uint8_t finishTag;
    uint8_t directTag;
    // These texts are format strings, and their arguments are fixed at the calls: code, result and
    // byte count for directText, code and result for keyFailText, one character for keyText, one
    // count for finishText. A changed text must keep the number, order and width of its
    // conversions.
    const char* directText;
    const char* keyFailText;
    const char* keyText;
    const char* finishText;
};

constexpr Flow kVerifyFlow{
    false,
    FEATURE_VERIFY_PIN_START,
    FEATURE_VERIFY_PIN_FINISH,
    FEATURE_VERIFY_PIN_DIRECT,
    "\t/*DoCCIDPINVerify SCardControl for PCSCFEATIDX_VERIFYPINDIRECT(%lx) returned %lx with %ld "
    "bytes */\n",
    "\t/*DoCCIDPINVerify SCardControl for PCSCFEATIDX_GETKEYPRESSED(%lx) returned %lx -> break "
    "*/\n",
    "\t/*DoCCIDPINVerify key pressed %c */\n",
    "\t/*DoCCIDPINVerify finish %ld */\n",
};

constexpr Flow kModifyFlow{
    true,
    FEATURE_MODIFY_PIN_START,
    FEATURE_MODIFY_PIN_FINISH,
    FEATURE_MODIFY_PIN_DIRECT,
    "\t/* DoCCIDPINModify SCardControl for PCSCFEATIDX_MODIFYPINDIRECT(%lx) returned %lx with %ld "
    "bytes */\n",
    "\t/* DoCCIDPINModify SCardControl for PCSCFEATIDX_GETKEYPRESSED(%lx) returned %lx -> break "
    "*/\n",
    "\t/* DoCCIDPINModify key pressed %c */\n",
    "\t/* DoCCIDPINModify finish %ld */\n",
};

// A feature that is listed with control code 0 counts as not offered, so callers need just a null
// check before they send.
const PCSCFeature* offered(PortData* pd, uint8_t tag) {
    const PCSCFeature* f = PCSCFeatureByTag(pd, tag);
    return f && f->code != 0 ? f : nullptr;
}

int convert(const Flow& flow, const uint8_t* command, uint16_t length, std::vector<uint8_t>* s) {
    return flow.modify ? CCIDMiscPINModifyConvertMKTToPCSC2(command, length, s)
                       : CCIDMiscPINVerifyConvertMKTToPCSC(command, length, s);
}

// What one run of a flow has answered so far.
struct Outcome {
    uint8_t* response;
    uint16_t size;
    uint16_t* length;
    int result = 0;
    // A request went to the reader: from then on the command must not reach the reader a second
    // time, so the run always ends with an answer.
    bool sent = false;
    bool userCancel = false;

    // Sets a result only for errors that have a status word. For others an earlier answer stays in
    // place, or finish() supplies one.
    void failed(ScResult rc) {
        const ErrorRow* row = traceError(rc);
        if (row && row->answers) result = answer(row->sw1, row->sw2, response, size, length);
    }
    // Records data the reader has put in response. It replaces the result of an earlier failed
    // step, so a finish request that brings data overrides the status word of a failed start.
    void answered(uint32_t n) {
        result = static_cast<int>(n);
        if (length) *length = static_cast<uint16_t>(n);
    }
    int finish() {
        // A request that succeeded without data, or failed without a status word, still has result
        // 0 here. As runFlow guarantees room for two bytes, a run that has sent something does not
        // return 0, and 0 means that the reader was not asked.
        if (result == 0 && sent) {
            // 64 01 for the user's cancel, else: communication with the card not possible.
            result = userCancel ? answer(0x64, 0x01, response, size, length)
                                : answer(0x6F, 0x00, response, size, length);
        }
        return result;
    }
};

// Gives the whole entry to the reader in one request and waits for its answer. It returns 0 before
// sending when the feature is missing or the command does not convert.
int runDirect(const Flow& flow, PortData* pd, const uint8_t* command, uint16_t length,
              Outcome& out) {
    const PCSCFeature* direct = offered(pd, flow.directTag);
    if (!direct) return 0;
    std::vector<uint8_t> structure;
    if (convert(flow, command, length, &structure) != 0) return 0;
    uint32_t got = 0;
    out.sent = true;
    const ScResult rc =
        PCSCSendFeatureRequest(pd, structure.data(), static_cast<uint32_t>(structure.size()),
                               out.response, out.size, &got, direct, 1);
    if (rc == pc::kScardSuccess) {
        LogPrint(6, kSource, flow.directText, ul(direct->code), sl(rc), static_cast<long>(got));
        if (got > 0) out.answered(got);
    } else {
        out.failed(rc);
    }
    return out.finish();
}

// Shows the title and the first step before the start request goes out, so the user sees what to
// type when the reader begins to accept keys. Property 8 is set only if the reader offers an abort
// request.
void prepareModifyPrompt(const Prompt& prompt, bool abortOffered) {
    const std::string title = text(kTextModifyTitle);
    const std::string step1 = text(kTextModifyStep1);
    prompt.update(title.c_str(), step1.c_str());
    prompt.control(2, 1);
    prompt.text(4, "");
    prompt.key(PROMPT_KEY_CLEAR);
    prompt.control(15, 0);
    if (abortOffered) prompt.control(8, 1);
    prompt.control(11, 0);
}

// Runs the entry in separate requests: start arms the reader, the loop polls its keys to update
// the prompt, and finish fetches the result. Feature records are looked up once at the top and
// used throughout.
int runStart(const Flow& flow, PortData* pd, const uint8_t* command, uint16_t length,
             Outcome& out) {
    const Prompt prompt = promptOf(pd);
    const PCSCFeature* start = offered(pd, flow.startTag);
    const PCSCFeature* finish = offered(pd, flow.finishTag);
    const PCSCFeature* keys = offered(pd, FEATURE_GET_KEY_PRESSED);
    const PCSCFeature* abort = offered(pd, FEATURE_ABORT);

    if (flow.modify) prepareModifyPrompt(prompt, abort != nullptr);

    bool armed = false;
    if (start) {
        std::vector<uint8_t> structure;
        if (convert(flow, command, length, &structure) == 0) {
            uint32_t got = 0;
            out.sent = true;
            // The start request has no response buffer, because the card's answer is collected
            // later by finish or abort.
            const ScResult rc = PCSCSendFeatureRequest(pd, structure.data(),
                                                       static_cast<uint32_t>(structure.size()),
                                                       nullptr, 0, &got, start, 1);
            if (rc == pc::kScardSuccess) {
                armed = true;
            } else {
                out.failed(rc);
            }
        }
    }
    if (flow.modify) {
        prompt.control(2, 1);
    } else {
        prompt.control(2, 1);
        prompt.text(4, "");
        if (abort) prompt.control(8, 1);
        prompt.control(11, 0);
    }

    auto& clock = zv::platform::currentClock();
    // Taken once and not renewed by a key, so the limit covers the entire entry, including the
    // three steps of a modify.
    const auto begun = clock.now();
    int enters = 0;
    // Without an accepted start there is no entry to follow. Without key polling the loop is
    // skipped as well, and the finish request follows the start directly.
    while (armed && keys) {
        // A cancel in the window is looked for before each wait. The flag makes finish() answer 64
        // 01 unless the abort request brings data or fails with a status word of its own. This
        // path returns at once, without the finish request.
        if (prompt.cancelled()) {
            prompt.key(kKeyTimeout);
            LogPrint(6, kSource, "\t/*DoCCIDPINVerify user cancel occured from pin dlg */\n");
            out.userCancel = true;
            if (abort) {
                uint32_t got = 0;
                const ScResult rc =
                    PCSCSendFeatureRequest(pd, nullptr, 0, out.response, out.size, &got, abort, 1);
                if (rc == pc::kScardSuccess) {
                    if (got > 0) {
                        LogPrint(6, kSource, "\t/*DoCCIDPINVerify abort %ld */\n",
                                 static_cast<long>(got));
                        out.answered(got);
                    }
                } else {
                    out.failed(rc);
                }
            }
            return out.finish();
        }
        // Sleeps between polls so the reader is not flooded, then lets the window handle its
        // messages. Without the dispatch the cancel tested at the top of the loop could go
        // unnoticed.
        clock.sleepFor(kPollInterval);
        prompt.dispatch();
        if (clock.now() - begun > kKeyLoopLimit) {
            prompt.key(kKeyTimeout);
            break;
        }
        uint8_t key[32] = {};
        uint32_t got = 0;
        const ScResult rc = PCSCSendFeatureRequest(pd, nullptr, 0, key, sizeof key, &got, keys, 1);
        // An empty success is treated as a failure. Otherwise the zeroed buffer would read as "no
        // key", and the loop would go on polling until the time limit.
        if (rc != pc::kScardSuccess || got == 0) {
            LogPrint(6, kSource, flow.keyFailText, ul(keys->code), sl(rc));
            prompt.key(kKeyTimeout);
            break;
        }
        const uint8_t k = key[0];
        // A digit key arrives as the one code 0x2B, so the prompt can count keystrokes and the
        // trace shows a plus sign instead of the digit.
        if (k == kKeyDigit || k == kKeyBackspace) {
            prompt.key(k);
            LogPrint(6, kSource, flow.keyText, k);
            continue;
        }
        if (k != kKeyEnter && k != kKeyCancel && k != kKeyTimeout) continue;  // 0x00 and others
        // A modify takes three confirmations: old PIN, new PIN, new PIN again. The first Enter
        // shows step 2, the second shows step 3, and the third falls through and ends the loop. In
        // a verify the first Enter already ends it.
        if (flow.modify && k == kKeyEnter && enters < 2) {
            // The first two confirmations move the user on to the next step.
            ++enters;
            prompt.key(PROMPT_KEY_CLEAR);
            const std::string next = text(enters == 1 ? kTextModifyStep2 : kTextModifyStep3);
            prompt.update(nullptr, next.c_str());
            prompt.control(enters == 1 ? 16 : 17, 0);
            prompt.key(kKeyNone);
            LogPrint(6, kSource, flow.keyText, k);
            continue;
        }
        // Enter, cancel and time-out from the keypad all end the loop the same way. Which of them
        // it was does not set the answer here; that comes from the finish request.
        prompt.key(k);
        LogPrint(6, kSource, flow.keyText, k);
        break;
    }

    // Each break out of the loop leads here, including a failed poll and the time limit, so the
    // reader is asked to close the entry it has begun.
    if (finish) {
        uint32_t got = 0;
        out.sent = true;
        const ScResult rc =
            PCSCSendFeatureRequest(pd, nullptr, 0, out.response, out.size, &got, finish, 1);
        if (rc == pc::kScardSuccess) {
            if (got > 0) {
                LogPrint(6, kSource, flow.finishText, static_cast<long>(got));
                out.answered(got);
            }
        } else {
            out.failed(rc);
        }
    }
    return out.finish();
}

// Common entry of both feature flows. The length is set to 0 first, so it is also defined when
// nothing is sent. Any mode other than kPinModeDirect takes the start and finish route.
int runFlow(const Flow& flow, PortData* pd, const uint8_t* command, uint16_t length,
            uint8_t* response, uint16_t size, uint16_t* responseLength, int mode) {
    if (responseLength) *responseLength = 0;
    // Without room for a status word nothing is started: no answer could report it.
    if (!pd || !response || size < 2) return 0;
    Outcome out{response, size, responseLength};
    return mode == kPinModeDirect ? runDirect(flow, pd, command, length, out)
                                  : runStart(flow, pd, command, length, out);
}

}  // namespace

// Points to the real window by default. The flows reach the prompt only through this table, so
// another table can stand in for the window.
Seam<const CCIDPromptOps*> g_CCIDPromptOps{&kWindowOps};

int CCIDMiscPINVerifyConvertMKTToPCSC(const uint8_t* command, uint16_t length,
                                      std::vector<uint8_t>* structure) {
    return convertVerify(command, length, Form::Part10, structure);
}

int CCIDMiscPINModifyConvertMKTToPCSC2(const uint8_t* command, uint16_t length,
                                       std::vector<uint8_t>* structure) {
    return convertModify(command, length, Form::Part10, structure);
}

// Gives the driver's layout: no leading zero byte and no APDU length byte, otherwise the same
// fields as the Part 10 verify structure.
int CCIDMiscPINVerifyConvertMKTToCCID(const uint8_t* command, uint16_t length,
                                      std::vector<uint8_t>* structure) {
    return convertVerify(command, length, Form::Ccid, structure);
}

int CCIDMiscPINModifyConvertMKTToCCID(const uint8_t* command, uint16_t length,
                                      std::vector<uint8_t>* structure) {
    return convertModify(command, length, Form::Ccid, structure);
}

// Maps an error to its status word for callers that send their own requests. The error is traced
// in either case; the return is 2 when an answer was written, and 0 when the error has none or
// there is no room.
int CCIDMiscPINErrorAnswer(ScResult result, uint8_t* response, uint16_t size,
                           uint16_t* responseLength) {
    const ErrorRow* row = traceError(result);
    if (!row || !row->answers) return 0;
    return answer(row->sw1, row->sw2, response, size, responseLength);
}

// Returns the number of answer bytes in response, or 0 when no request went to the reader, in
// which case the caller may still try another way.
int DoCCIDPINVerify(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
                    uint16_t size, uint16_t* responseLength, int mode) {
    return runFlow(kVerifyFlow, pd, command, length, response, size, responseLength, mode);
}

int DoCCIDPINModify(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
                    uint16_t size, uint16_t* responseLength, int mode) {
    return runFlow(kModifyFlow, pd, command, length, response, size, responseLength, mode);
}

namespace {

// The driver's answer bytes after a failure: card answers, never a PIN.
void traceFailure(ScResult rc, const uint8_t* response, uint32_t got) {
    LogPrint(6, kSource, "SCardControl Failed (%ld; 0x%lx)\n", sl(rc),
             static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    LogDump(6, kSource, "", response, got, TraceBytes::Plain(), TraceHexStyle::SpaceAfter, "\n");
}

// Hands a PIN structure to the reader. answered: it replied with data, now in response; else
// the failure is traced and the caller maps rc.
ScResult controlPin(PCSCCCIDInfo* ccid, uint32_t ioctl, const std::vector<uint8_t>& structure,
                    uint8_t* response, uint16_t size, uint16_t* responseLength, bool* answered) {
    uint32_t got = 0;
    const ScResult rc = fn().SCardControl(ccid->card, ioctl, structure.data(),
                                          static_cast<uint32_t>(structure.size()), response,
                                          response ? size : 0, &got);
    // The reported count is cut to the caller's buffer size, which also keeps the conversion to 16
    // bits below from losing anything.
    if (got > size) got = size;
    *answered = rc == pc::kScardSuccess && got > 0;
    if (*answered) {
        if (responseLength) *responseLength = static_cast<uint16_t>(got);
    } else {
        traceFailure(rc, response, rc == pc::kScardSuccess ? got : 0);
    }
    return rc;
}

}  // namespace

// Returns 0 when response holds an answer, from the reader or made here. Otherwise it gives -2
// without SCardControl or an identified reader, -4 when the reader has no PIN verify, and -1 when
// the command does not convert or the failure has no answer.
int DoVaskCCIDPINVerify(PCSCCCIDInfo* ccid, const uint8_t* command, uint16_t length,
                        uint8_t* response, uint16_t size, uint16_t* responseLength) {
    if (responseLength) *responseLength = 0;
    if (!fn().SCardControl || !ccid || !ccid->identified) return -2;
    if (!ccid->pinVerifySupported) return -4;
    std::vector<uint8_t> structure;
    if (CCIDMiscPINVerifyConvertMKTToCCID(command, length, &structure) != 0) return -1;
    // The trace gets the fixed head size, so that it can tell where the APDU starts and leave the
    // bytes of its data field out.
    LogPrint(6, kSource, "\n// DoVaskCCIDPINVerify: ");
    traceStructure(structure, kCcidPinVerifySize);

    bool answered = false;
    const ScResult rc = controlPin(ccid, IOCTL_CCID_VERIFY_PIN, structure, response, size,
                                   responseLength, &answered);
    if (answered) return 0;
    // A failed logon and a time-out both become 64 00, and a cancel becomes 64 01. If the buffer
    // has no room for the two bytes, the result is -1 instead of a success without an answer.
    if (rc == pc::kErrorLogonFailure || rc == pc::kScardETimeout) {
        return answer(0x64, 0x00, response, size, responseLength) ? 0 : -1;
    }
    if (rc == pc::kScardECancelled) {
        return answer(0x64, 0x01, response, size, responseLength) ? 0 : -1;
    }
    // The numeric value has already been traced by controlPin, so this adds the name, and only for
    // values the table knows.
    if (errorRow(rc)) traceError(rc);
    return -1;
}

// Differs from the verify call in two ways: a reader without PIN modify gives -2 like an
// unidentified one, and a failure is not turned into a status word, so 0 means that the reader
// itself has answered.
int DoVaskCCIDPINModify(PCSCCCIDInfo* ccid, const uint8_t* command, uint16_t length,
                        uint8_t* response, uint16_t size, uint16_t* responseLength) {
    if (responseLength) *responseLength = 0;
    if (!fn().SCardControl || !ccid || !ccid->identified || !ccid->pinModifySupported) return -2;
    std::vector<uint8_t> structure;
    if (CCIDMiscPINModifyConvertMKTToCCID(command, length, &structure) != 0) return -1;
    LogPrint(6, kSource, "\nDoVaskCCIDPINModify: (%ld; 0x%lx)\n",
             static_cast<long>(structure.size()), static_cast<unsigned long>(structure.size()));
    traceStructure(structure, kCcidPinModifySize);

    bool answered = false;
    controlPin(ccid, IOCTL_CCID_MODIFY_PIN, structure, response, size, responseLength, &answered);
    return answered ? 0 : -1;
}
