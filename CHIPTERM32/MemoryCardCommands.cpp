/*
 * Serves select, read, write, verify and erase commands for memory cards, with all session state
 * held in ctx->memoryCard. MemoryCardExecute finds the row for a command and calls its handler,
 * which sets the status words through answer and returns the number of response bytes or a
 * negative overflow code. MemoryInit or MemSelectFile must run first, because they choose the file
 * and fill the descriptor whose size and access byte the other handlers check. A card with the
 * recognised application layout is read-only, and its data template is checked again before each
 * read.
 */
#include "MemoryCardCommands.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "CardEngine.h"
#include "NativeLink.h"

namespace {

// The values 1 to 3 also index a size row as selectedFile - 1, so they must stay in step with
// TypeSizes. FILE_NONE has no column and makes read, write and erase refuse.
enum : uint8_t { FILE_NONE = 0, FILE_MEMORY = 1, FILE_2 = 2, FILE_3 = 3 };
// Differs from kReadOnly only in bit 0x02, the bit MemWriteBinary tests before it touches the
// card.
constexpr uint8_t kWritable = 0x0A;
constexpr uint8_t kReadOnly = 0x08;
// Largest count asked of one NativeReadMemory call, and exactly half of the 256-byte image.
constexpr std::size_t kPiece = 128;

// File sizes by memory type; 0 keeps the size set before.
struct TypeSizes {
    uint8_t type;
    uint16_t sizes[3];
};
constexpr TypeSizes kSizes[] = {
    {0x80, {2048, 4096, 0}},   {0x81, {1024, 2048, 0}}, {0x82, {256, 512, 3}},
    {0x83, {32767, 65534, 0}}, {0x90, {52, 0, 0}},      {0x91, {52, 0, 2}},
    {0x92, {13, 0, 0}},        {0x93, {256, 512, 0}},
};

constexpr uint8_t kAidMaker[6] = {0xD2, 0x80, 0x00, 0x00, 0x01, 0x01};
constexpr uint8_t kAidOther[6] = {0xD2, 0x76, 0x00, 0x00, 0x01, 0x01};
// Index 30 in the image. The length byte follows at 31, and the value starts at 32 or 33 depending
// on the length form.
constexpr std::size_t kTemplate = 0x1E;  // the data template's tag byte

// Returns the count of response bytes, so an error answer without data ends a handler in one
// statement with 0.
int answer(ParsedCommand* command, uint8_t sw1, uint8_t sw2, int data = 0) {
    command->status.sw1 = sw1;
    command->status.sw2 = sw2;
    return data;
}

MemoryCardState& stateOf(CTContext* ctx) { return ctx->memoryCard; }

// Descriptor bytes 0 and 1 hold the size, low byte first. Bytes 2 and 3 repeat it, and byte 4 is
// the access byte.
uint16_t fileSize(const MemoryCardState& m) { return getLe16(m.descriptor); }

// P1 is the high byte: P1 01 and P2 F4 give offset 500.
uint16_t offsetOf(const ParsedCommand* c) { return static_cast<uint16_t>(c->p1 << 8 | c->p2); }

// Among the printable characters this refuses ! " # $ % * , : ; < = > ? @ ^ and the back quote.
// Control bytes and everything from 0x7F up fail too.
bool isText(uint8_t c) {
    return c == ' ' || (c >= 0x26 && c <= 0x29) || c == 0x2B || (c >= 0x2D && c <= 0x39) ||
           (c >= 0x41 && c <= 0x5D) || c == 0x5F || (c >= 0x61 && c <= 0x7E);
}
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// True for n = 0, so a minimum length has to be checked separately.
bool allOf(const uint8_t* v, std::size_t n, bool (*test)(uint8_t)) {
    return std::all_of(v, v + n, test);
}

// Both bytes must already have passed isDigit; otherwise the unsigned result is meaningless.
unsigned twoDigits(const uint8_t* v) { return (v[0] - '0') * 10u + (v[1] - '0'); }

// DDMMYYYY with a real month and a day that month has (February 29 allowed).
bool isDate(const uint8_t* v) {
    if (!allOf(v, 8, isDigit)) return false;
    static constexpr unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned day = twoDigits(v);
    const unsigned month = twoDigits(v + 2);
    // The month range is tested before kDays is indexed, so month 00 or 13 never reaches the
    // table. The year is not looked at: 29021999 passes.
    return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1];
}

// Reads the card's first 256 bytes into the image, in two halves.
bool readImage(CTContext* ctx) {
    MemoryCardState& m = stateOf(ctx);
    for (std::size_t half = 0; half < 2; ++half) {
        const uint16_t at = static_cast<uint16_t>(half * kPiece);
        // A short read counts as a failure. If the second half fails, the first is already
        // replaced and the image mixes new and old bytes.
        if (NativeReadMemory(ctx, at, kPiece, m.image + at, kPiece) != static_cast<int>(kPiece)) {
            return false;
        }
    }
    return true;
}

// The offsets follow from the fixed lengths. Tag 0x46 at 4 with length 0x0B ends before 0x11,
// where 0x61 stands; 0x61 at 0x11 with length 0x0B ends before 0x1E, which is kTemplate. Inside it
// lie 0x4F with the six identifier bytes and 0x53 with one byte, whose value is not checked.
bool layoutHolds(const uint8_t* b) {
    const bool header = (b[0] == 0x82 || b[0] == 0x92 || b[0] == 0xA2) && b[1] == 0x13 &&
                        b[2] == 0x10 && b[3] == 0x91;
    return header && b[4] == 0x46 && b[5] == 0x0B && allOf(b + 8, 5, isText) && b[0x11] == 0x61 &&
           b[0x12] == 0x0B && b[0x13] == 0x4F && b[0x14] == 6 &&
           (std::equal(b + 0x15, b + 0x1B, kAidMaker) ||
            std::equal(b + 0x15, b + 0x1B, kAidOther)) &&
           b[0x1B] == 0x53 && b[0x1C] == 1;
}

// The data template's value: where it starts in the image, its length, and the length of the
// whole template with tag and length bytes. False for a template that does not fit the image.
struct Template {
    std::size_t value = 0;
    std::size_t length = 0;
    std::size_t whole = 0;
    // Tells a two-byte length form, for which the other fields stay 0, from a template that is
    // merely too long.
    bool lengthForm82 = false;
};

// With length byte 0x64 the value starts at 32 and whole is 102. With 0x81 0x96 the value starts
// at 33, length is 150 and whole is 153. The template's tag byte itself is not tested here.
bool templateOf(const uint8_t* b, Template* t) {
    std::size_t pos = kTemplate + 1;
    std::size_t length = b[pos];
    if (length == 0x82) {
        t->lengthForm82 = true;
        return false;
    }
    if (length == 0x81) length = b[++pos];
    t->value = pos + 1;
    t->length = length;
    t->whole = t->value - kTemplate + length;
    // The last value byte may be image byte 255, so at most 224 value bytes fit in the short form
    // and 223 after 0x81.
    return t->value + length <= 256;
}

// One object rule of the data template.
struct ObjectRule {
    uint8_t tag;
    uint8_t minLength;
    uint8_t maxLength;  // 0: any (the end object)
    enum Kind : uint8_t { Text, Digits, Date, MonthYear, Any, TextOrDigits, End } kind;
    bool required;
    // Objects of one group share a budget: their lengths plus one for each object may not exceed
    // 29.
    char group;  // 'A', 'B' or 0
};
// A row's position is its bit number in the required mask of templateValid, so the table must not
// outgrow an unsigned. Tags must be unique; the order of objects on the card is free except that
// 0x8A affects a later 0x8B.
constexpr ObjectRule kRules[] = {
    {0x80, 2, 28, ObjectRule::Text, true, 0},    {0x81, 7, 7, ObjectRule::Digits, true, 0},
    {0x82, 6, 12, ObjectRule::Digits, true, 0},  {0x83, 1, 4, ObjectRule::Digits, true, 0},
    {0x84, 2, 15, ObjectRule::Text, false, 'A'}, {0x85, 1, 28, ObjectRule::Text, false, 'A'},
    {0x86, 1, 15, ObjectRule::Text, false, 'A'}, {0x87, 2, 28, ObjectRule::Text, true, 0},
    {0x88, 8, 8, ObjectRule::Date, true, 0},     {0x89, 2, 28, ObjectRule::Text, false, 0},
    {0x8A, 1, 3, ObjectRule::Text, false, 'B'},  {0x8B, 4, 7, ObjectRule::TextOrDigits, true, 'B'},
    {0x8C, 2, 23, ObjectRule::Text, true, 'B'},  {0x8D, 4, 4, ObjectRule::MonthYear, false, 0},
    {0x8E, 1, 1, ObjectRule::Any, false, 0},     {0x8F, 5, 5, ObjectRule::Digits, false, 0},
    {0x90, 1, 3, ObjectRule::Text, false, 0},    {0xC0, 0, 0, ObjectRule::End, false, 0},
};

// Walks the tag-length-value objects once, checking each against its rule and collecting the
// required bits and group sums, which are judged only after the walk.
bool templateValid(const uint8_t* b) {
    if (b[4] != 0x46 || b[0x11] != 0x61 || b[0x13] != 0x4F || b[0x1B] != 0x53) return false;
    Template t;
    if (!templateOf(b, &t) || t.length < 51 || t.length > 214) return false;
    // The checksum covers tag, length bytes and value, the same span as t.whole, and must come out
    // as zero.
    if (FrameLrc(b + kTemplate, t.value - kTemplate + t.length) != 0) return false;
    unsigned required = 0;
    unsigned groupSum[2] = {};
    unsigned groupCount[2] = {};
    bool seen8A = false;
    const std::size_t end = t.value + t.length;
    for (std::size_t pos = t.value; pos < end;) {
        // A single remaining byte cannot hold tag and length. This also keeps end - pos - 2 below
        // from wrapping.
        if (end - pos < 2) return false;
        const uint8_t tag = b[pos];
        const std::size_t n = b[pos + 1];
        const uint8_t* v = b + pos + 2;
        const ObjectRule* rule = nullptr;
        for (const ObjectRule& r : kRules) {
            if (r.tag == tag) rule = &r;
        }
        // One unknown tag rejects the whole template.
        if (!rule) return false;
        // Must come before the length check, since the end object has a maximum of 0. Bytes behind
        // it are not parsed, though the checksum has covered them.
        if (rule->kind == ObjectRule::End) break;
        // isDate reads eight bytes and the MonthYear case four whatever n is, so the minimum
        // lengths in their rows are what keeps them inside the object.
        if (n > end - pos - 2 || n < rule->minLength || n > rule->maxLength) return false;
        bool ok = true;
        switch (rule->kind) {
            case ObjectRule::Text:
                ok = allOf(v, n, isText);
                break;
            case ObjectRule::Digits:
                ok = allOf(v, n, isDigit);
                break;
            case ObjectRule::Date:
                ok = isDate(v);
                break;
            case ObjectRule::MonthYear:
                // Only the first two digits are limited: 0399 passes, 1399 does not.
                ok = allOf(v, 4, isDigit) && twoDigits(v) >= 1 && twoDigits(v) <= 12;
                break;
            case ObjectRule::TextOrDigits:
                // Depends on order: text is accepted only when 0x8A came earlier in the template,
                // otherwise digits alone.
                ok = seen8A ? allOf(v, n, isText) : allOf(v, n, isDigit);
                break;
            default:
                break;
        }
        if (!ok) return false;
        if (tag == 0x8A) seen8A = true;
        // Tag 0x83 is row 3 and sets bit 3. A repeated object sets the same bit again, but counts
        // again in its group.
        if (rule->required) required |= 1u << (rule - kRules);
        if (rule->group) {
            const int g = rule->group == 'A' ? 0 : 1;
            groupSum[g] += static_cast<unsigned>(n);
            ++groupCount[g];
        }
        pos += 2 + n;
    }
    // Built from the table, so a row newly marked required is enforced without a change here.
    unsigned all = 0;
    for (const ObjectRule& r : kRules) {
        if (r.required) all |= 1u << (&r - kRules);
    }
    if (required != all) return false;
    for (int g = 0; g < 2; ++g) {
        // An 0x8B of 5 bytes with an 0x8C of 22 gives 27 + 2 = 29 and passes; one byte more fails.
        if (groupSum[g] + groupCount[g] > 29) return false;
    }
    return true;
}

unsigned bitsSet(uint8_t v) {
    unsigned n = 0;
    // Each round clears the lowest set bit: 0x06 becomes 0x04, then 0, giving 2.
    for (; v; v &= static_cast<uint8_t>(v - 1)) ++n;
    return n;
}

// The verification of the protected types: one counter bit is spent, the card compares the
// code, and only a card that found it right takes the counter back. Nothing of this touches
// the card's memory.
int verify82(CTContext* ctx, ParsedCommand* command) {
    uint8_t security[4];
    // The first byte returned is the counter, so at least one byte must arrive. It runs before the
    // attempt and again after it.
    auto readCounter = [&](uint8_t* counter) {
        if (MemoryCardOwnCommand(ctx, 0x31, 0, 0, security, sizeof security) < 1) return false;
        *counter = security[0];
        return true;
    };
    uint8_t counter = 0;
    if (!readCounter(&counter)) return answer(command, 0x64, 0x00);
    // Both refusals come before any write, so neither costs an attempt. A counter without set bits
    // means no attempts are left.
    if (counter & 0xF8) return answer(command, 0x69, 0x85);
    if ((counter & 0x07) == 0) return answer(command, 0x69, 0x83);
    // Clears the lowest set bit: 0x07 to 0x06, 0x06 to 0x04, 0x04 to 0. It is written before the
    // compare, so an attempt broken off halfway still counts.
    const uint8_t spent = static_cast<uint8_t>(counter & (counter - 1));
    uint8_t none[4];
    if (MemoryCardOwnCommand(ctx, 0x39, 0, spent, none, sizeof none) < 0) {
        return answer(command, 0x65, 0x00);
    }
    // Sends code bytes 0 to 2 to addresses 1 to 3. MemVerify has made sure that exactly three are
    // present.
    for (uint16_t i = 0; i < 3; ++i) {
        if (MemoryCardOwnCommand(ctx, 0x33, static_cast<uint16_t>(i + 1), command->data[i], none,
                                 sizeof none) < 0) {
            return answer(command, 0x64, 0x00);
        }
    }
    // Sent whether the code was right or wrong. Success of the exchange proves nothing; the
    // counter read back afterwards decides.
    if (MemoryCardOwnCommand(ctx, 0x39, 0, 0x07, none, sizeof none) < 0) {
        return answer(command, 0x65, 0x00);
    }
    if (!readCounter(&counter)) return answer(command, 0x64, 0x00);
    counter &= 0x07;
    if (counter == 0x07) return answer(command, 0x90, 0x00);
    // A first wrong code leaves 0x06, two bits, and answers 63 C2.
    return answer(command, 0x63, static_cast<uint8_t>(0xC0 | bitsSet(counter)));
}

// Same sequence as verify82, but the counter is a memory byte with eight usable bits, read with an
// ordinary memory read, and the two code bytes go to the addresses right behind it, 0x3FE and
// 0x3FF.
int verify81(CTContext* ctx, ParsedCommand* command) {
    constexpr uint16_t kCounter = 0x3FD;
    uint8_t counter = 0;
    if (NativeReadMemory(ctx, kCounter, 1, &counter, 1) != 1) return answer(command, 0x64, 0x00);
    if (counter == 0) return answer(command, 0x69, 0x83);
    const uint8_t spent = static_cast<uint8_t>(counter & (counter - 1));
    uint8_t none[4];
    if (MemoryCardOwnCommand(ctx, 0xF2, kCounter, spent, none, sizeof none) < 0) {
        return answer(command, 0x65, 0x00);
    }
    for (uint16_t i = 0; i < 2; ++i) {
        if (MemoryCardOwnCommand(ctx, 0xCD, static_cast<uint16_t>(kCounter + 1 + i),
                                 command->data[i], none, sizeof none) < 0) {
            return answer(command, 0x64, 0x00);
        }
    }
    // As in verify82, the reread below and not this result tells whether the code was right.
    if (MemoryCardOwnCommand(ctx, 0xF3, kCounter, 0xFF, none, sizeof none) < 0) {
        return answer(command, 0x65, 0x00);
    }
    if (NativeReadMemory(ctx, kCounter, 1, &counter, 1) != 1) return answer(command, 0x64, 0x00);
    if (counter == 0xFF) return answer(command, 0x90, 0x00);
    // A first wrong code turns 0xFF into 0xFE, seven bits, and answers 63 C7. The mask keeps the
    // count within the low nibble.
    return answer(command, 0x63, static_cast<uint8_t>(0xC0 | (bitsSet(counter) & 0x0F)));
}

}  // namespace

// The third column is the instruction byte. The lookup returns a row index that MemoryCardExecute
// uses on this same array to find the handler.
const CommandRow MemoryCardCommandTable[] = {
    {0x0B, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, MemEraseBinary},
    {0x4B, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, MemVerify},
    {0x83, 0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, MemSelectFile},
    {0x19, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, MemReadBinary},
    {0x0B, 0x00, 0xD0, 0x00, 0x00, 0x00, 0x00, MemWriteBinary},
};

int MemoryCardCommandCount() {
    return static_cast<int>(sizeof MemoryCardCommandTable / sizeof MemoryCardCommandTable[0]);
}

// Works on the current selectedFile, so set that first. Type 0x82 with FILE_2 writes 512 twice, as
// 00 02 00 02. Without a selected file, or for an unlisted type, the descriptor stays as it was.
void MemSetFileSize(CTContext* ctx) {
    MemoryCardState& m = stateOf(ctx);
    if (m.selectedFile < FILE_MEMORY || m.selectedFile > FILE_3) return;
    for (const TypeSizes& t : kSizes) {
        if (t.type != ctx->CardProtocol) continue;
        const uint16_t size = t.sizes[m.selectedFile - 1];
        if (size == 0) return;
        putLe16(m.descriptor, size);
        putLe16(m.descriptor + 2, size);
        return;
    }
}

bool AppLayoutDetect(CTContext* ctx) {
    MemoryCardState& m = stateOf(ctx);
    // Cleared before the read, so a card that fails to answer does not keep the mark of an earlier
    // detection. MemReadBinary consults appSelected only while this flag is set.
    m.appCardPresent = 0;
    if (!readImage(ctx)) return false;
    if (!layoutHolds(m.image)) return false;
    m.appCardPresent = 1;
    m.appSelected = 0;
    return true;
}

// Reads the card again, replacing the image, so the check and the data served after it rest on the
// same fresh bytes.
bool AppDataValidate(CTContext* ctx) { return readImage(ctx) && templateValid(stateOf(ctx).image); }

void MemoryInit(CTContext* ctx) {
    MemoryCardState& m = stateOf(ctx);
    m.selectedFile = FILE_MEMORY;
    // Clearing the sizes matters for types missing from kSizes: their size stays 0 and every
    // offset is then out of range.
    std::memset(m.descriptor, 0, sizeof m.descriptor);
    m.descriptor[4] = kWritable;
    if (ctx->CardProtocol == 0x81 || ctx->CardProtocol == 0x82) {
        m.descriptor[4] = AppLayoutDetect(ctx) ? kReadOnly : kWritable;
    }
    MemSetFileSize(ctx);
}

// Sends four bytes: opcode, address high byte first, data. Spending the first attempt in verify81
// gives F2 03 FD FE. Returns the number of bytes received, possibly 0, or -1; callers that need
// data must test for at least 1.
int MemoryCardOwnCommand(CTContext* ctx, uint8_t op, uint16_t address, uint8_t data, uint8_t* out,
                         uint16_t capacity) {
    uint8_t bytes[4] = {op, 0, 0, data};
    putBe16(bytes + 1, address);
    // A compare carries a byte of the code.
    const bool secret = op == 0x33 || op == 0xCD;
    uint16_t n = capacity;
    const int r =
        NativeCardExchange(ctx, bytes, 4, out, &n, secret ? FrameSecret{3, 1} : FrameSecret{});
    return r > 0 ? n : -1;
}

int MemoryCardExecute(CTContext* ctx, const uint8_t* command, uint16_t length, uint8_t* response,
                      uint16_t capacity, CommandStatus* status) {
    ParsedCommand record;
    const int row = CommandTableLookup(&record, command, length, MemoryCardCommandTable,
                                       MemoryCardCommandCount());
    if (row < 0) {
        *status = record.status;
        return 0;
    }
    // Stands for a handler that returns without setting a status, as the IS_OVERFLOW exits do.
    record.status.sw1 = 0x6F;
    record.status.sw2 = 0x00;
    int n = MemoryCardCommandTable[row].handler(ctx, &record, response, capacity);
    *status = record.status;
    if (n < 0) return n;  // the data do not fit the caller's buffer
    if (record.status.lePresent) {
        // An Le of zero means the maximum of its form, 256 or 65536. The answer is only cut, never
        // padded: a select with Le 2 returns the first two descriptor bytes.
        const int le = record.status.le != 0     ? record.status.le
                       : record.status.shortForm ? 256
                                                 : 65536;
        n = std::min(n, le);
    }
    return n;
}

int MemSelectFile(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size) {
    MemoryCardState& m = stateOf(ctx);
    if (command->p1 == 0x00) {
        if (command->lc != 2) return answer(command, 0x67, 0x00);
        const uint16_t fid = be16(command->data);
        // An unknown identifier also drops the file selected before, so later reads answer 69 85
        // until a select succeeds.
        m.selectedFile = fid == 0x3F01   ? FILE_MEMORY
                         : fid == 0x3F81 ? FILE_2
                         : fid == 0x3F82 ? FILE_3
                                         : FILE_NONE;
        const uint8_t type = ctx->CardProtocol;
        if (type == 0x90 || type == 0x92 || type == 0x93) {
            m.descriptor[4] = kReadOnly;
        } else {
            // Detection reads the card again and, when the layout is found, cancels an earlier
            // application selection.
            m.descriptor[4] = AppLayoutDetect(ctx) ? kReadOnly : kWritable;
        }
        // Needs the new selectedFile. Where the table has a size, it also replaces the template
        // length that an application selection left in the descriptor.
        MemSetFileSize(ctx);
        if (m.selectedFile == FILE_NONE) return answer(command, 0x6A, 0x82);
        if (size < sizeof m.descriptor) return IS_OVERFLOW;
        std::memcpy(response, m.descriptor, sizeof m.descriptor);
        return answer(command, 0x90, 0x00, sizeof m.descriptor);
    }
    if (command->p1 == 0x04) {
        if (command->lc != 6) return answer(command, 0x67, 0x00);
        uint8_t aid[6];
        std::memcpy(aid, command->data, sizeof aid);
        // D2 76 00 00 01 01 becomes D2 80 00 00 01 01, so one comparison covers both.
        if (aid[1] == 0x76) aid[1] = 0x80;  // both identifiers name the one application
        Template t;
        if (m.appCardPresent && std::equal(aid, aid + 6, kAidMaker)) {
            const bool fits = templateOf(m.image, &t);
            // A template that cannot be measured gives size 0, and reads then answer 6B 00.
            // Otherwise the size is the whole template, 102 for a value of 100 bytes in the short
            // form.
            const std::size_t whole = t.lengthForm82 || !fits ? 0 : t.whole;
            putLe16(m.descriptor, static_cast<uint16_t>(whole));
            putLe16(m.descriptor + 2, static_cast<uint16_t>(whole));
            // From here on, read offsets count from the template's tag byte. selectedFile is not
            // changed, so a file must still be selected for a read.
            m.appSelected = 1;
            return answer(command, 0x90, 0x00);
        }
        m.appSelected = 0;
        return answer(command, 0x6A, 0x82);
    }
    return answer(command, 0x6A, 0x86);
}

int MemReadBinary(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size) {
    MemoryCardState& m = stateOf(ctx);
    const uint16_t offset = offsetOf(command);
    const uint16_t fsize = fileSize(m);
    const uint8_t type = ctx->CardProtocol;
    if (m.selectedFile == FILE_NONE) return answer(command, 0x69, 0x85);
    // Guarantees at least one readable byte, so the fsize - offset subtractions below cannot wrap.
    if (offset >= fsize) return answer(command, 0x6B, 0x00);
    const bool le = command->status.lePresent;
    const unsigned leValue =
        le ? (command->status.le == 0 && command->status.shortForm ? 256u : command->status.le)
           : 0u;
    if (m.selectedFile == FILE_2) {
        if (offset & 1) return answer(command, 0x6B, 0x86);
        if (le && (leValue & 1)) {
            // Names the next even length: Le 5 answers 6C 06. From 255 up the byte is 00, which
            // stands for 256.
            return answer(command, 0x6C, leValue >= 256 ? 0x00 : static_cast<uint8_t>(leValue + 1));
        }
    }
    if (m.selectedFile == FILE_3 && type != 0x82) return answer(command, 0x69, 0x85);
    // A missing or zero Le takes everything to the end of the file, 1024 bytes for type 0x81 from
    // offset 0. The buffer must hold all of it, since MemoryCardExecute cuts to Le only
    // afterwards.
    std::size_t n = (le && command->status.le != 0) ? std::min(leValue, 256u) : fsize - offset;
    uint8_t sw2 = 0x00;
    uint8_t sw1 = 0x90;
    // With size 256, offset 250 and Le 10, six bytes are returned with 62 82.
    if (offset + n > fsize) {
        n = fsize - offset;
        sw1 = 0x62;
        sw2 = 0x82;
    }
    if (m.appCardPresent) {
        // Applies to plain file reads too: once the layout is detected, invalid application data
        // block every read that gets this far.
        if (!AppDataValidate(ctx)) return answer(command, 0x65, 0x00);
        if (m.appSelected) {
            if (kTemplate + offset + n > sizeof m.image) n = sizeof m.image - kTemplate - offset;
            if (n > size) return IS_OVERFLOW;
            // Served from the image just refreshed, so offset 0 returns image byte 30 and the card
            // is not read again.
            std::memcpy(response, m.image + kTemplate + offset, n);
            return answer(command, sw1, sw2, static_cast<int>(n));
        }
    }
    // These areas are not served: nothing is read, and no answer says otherwise.
    if (m.selectedFile != FILE_MEMORY) return answer(command, 0x6A, 0x81);
    if (n > size) return IS_OVERFLOW;
    // These types are read in one call through the other read function; the rest go in pieces of
    // up to kPiece.
    if (type >= 0x90 && type <= 0x93) {
        if (NativeReadMemoryEx(ctx, offset, static_cast<uint16_t>(n), response, size) !=
            static_cast<int>(n)) {
            return answer(command, 0x64, 0x00);
        }
        return answer(command, sw1, sw2, static_cast<int>(n));
    }
    for (std::size_t done = 0; done < n;) {
        // 300 bytes are read as 128, 128 and 44. A failed piece discards the whole answer, because
        // the returned count is 0.
        const uint16_t piece = static_cast<uint16_t>(std::min(kPiece, n - done));
        if (NativeReadMemory(ctx, static_cast<uint16_t>(offset + done), piece, response + done,
                             piece) != piece) {
            return answer(command, 0x64, 0x00);
        }
        done += piece;
    }
    return answer(command, sw1, sw2, static_cast<int>(n));
}

int MemWriteBinary(CTContext* ctx, ParsedCommand* command, uint8_t*, uint16_t) {
    MemoryCardState& m = stateOf(ctx);
    const uint16_t offset = offsetOf(command);
    const uint16_t fsize = fileSize(m);
    const uint8_t type = ctx->CardProtocol;
    if (m.selectedFile == FILE_NONE) return answer(command, 0x69, 0x85);
    if (offset >= fsize) return answer(command, 0x6B, 0x00);
    // Stops writes to a card with the application layout and to types 0x90, 0x92 and 0x93 after a
    // file select.
    if (!(m.descriptor[4] & 0x02)) return answer(command, 0x69, 0x85);
    if (m.selectedFile == FILE_2) {
        if (type == 0x91) return answer(command, 0x69, 0x85);
        if ((offset & 1) || (command->lc & 1)) return answer(command, 0x6B, 0x86);
    }
    if (m.selectedFile == FILE_3 && type != 0x82 && type != 0x91)
        return answer(command, 0x69, 0x85);
    std::size_t n = command->lc;
    uint8_t sw1 = 0x90;
    uint8_t sw2 = 0x00;
    // Surplus data are dropped, not refused: four bytes at offset 254 of a 256-byte file write two
    // and answer 63 01.
    if (offset + n > fsize) {
        n = fsize - offset;
        sw1 = 0x63;
        sw2 = 0x01;
    }
    if (m.selectedFile != FILE_MEMORY) return answer(command, 0x6A, 0x81);
    for (std::size_t i = 0; i < n; ++i) {
        // Nothing is rolled back: a failure at byte i leaves the bytes before it written.
        if (NativeWriteMemoryByte(ctx, static_cast<uint16_t>(offset + i), command->data[i]) < 0) {
            return answer(command, 0x65, 0x00);
        }
    }
    // A write the card silently ignored shows only here, as a byte that reads back differently.
    // The pass starts after all bytes are written.
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t back = 0;
        if (NativeReadMemory(ctx, static_cast<uint16_t>(offset + i), 1, &back, 1) != 1) {
            return answer(command, 0x64, 0x00);
        }
        if (back != command->data[i]) return answer(command, 0x65, 0x00);
    }
    return answer(command, sw1, sw2);
}

// The length checks are preconditions of verify82 and verify81, which index command->data without
// looking at lc.
int MemVerify(CTContext* ctx, ParsedCommand* command, uint8_t*, uint16_t) {
    switch (ctx->CardProtocol) {
        case 0x91:
            if (command->p2 != 0x80 && command->p2 != 0x81) return answer(command, 0x6B, 0x00);
            if (command->lc != (command->p2 == 0x80 ? 2 : 4)) return answer(command, 0x6A, 0x87);
            // The reader offers no compare for this type: no verification can be made.
            return answer(command, 0x6A, 0x81);
        case 0x82:
            if (command->p2 != 0x00) return answer(command, 0x6B, 0x00);
            if (command->lc != 3) return answer(command, 0x6A, 0x00);
            return verify82(ctx, command);
        case 0x81:
            if (command->p2 != 0x00) return answer(command, 0x6B, 0x00);
            if (command->lc != 2) return answer(command, 0x6A, 0x87);
            return verify81(ctx, command);
        default:
            return answer(command, 0x69, 0x85);
    }
}

int MemEraseBinary(CTContext* ctx, ParsedCommand* command, uint8_t*, uint16_t) {
    MemoryCardState& m = stateOf(ctx);
    const uint16_t offset = offsetOf(command);
    if (m.selectedFile == FILE_NONE) return answer(command, 0x69, 0x85);
    if (offset >= fileSize(m)) return answer(command, 0x6B, 0x00);
    if (m.selectedFile != FILE_MEMORY && ctx->CardProtocol != 0x91) {
        return answer(command, 0x69, 0x85);
    }
    if ((command->lc != 2 && command->lc != 0) || (offset != 10 && offset != 12)) {
        return answer(command, 0x6A, 0x86);
    }
    // Without data the end defaults to 14. The check above has limited lc to 0 or 2, so both bytes
    // are present when they are read.
    const unsigned end = command->lc == 2 ? be16(command->data) : 14u;
    if (end != 12 && end != 14) return answer(command, 0x6A, 0x80);
    // The reader's memory modes have no erase: nothing is done, and the answer says so.
    return answer(command, 0x6A, 0x81);
}
