/*
 * Converts PIN-entry requests and answers between the layouts smart-card callers use and those of
 * CCID, working on plain buffers and keeping no state between calls. The Parse functions split a
 * caller's PIN record into a CCID structure and the place of its APDU, and ConvertCtbcsPinCommand
 * makes the same two parts from a CT-BCS command. SecureData joins such parts behind an operation
 * byte; PinAnswer turns a reader's reply into data or status bytes. The functions that fill a
 * caller's buffer set returned on every path, and 0 beside STATUS_SUCCESS is a regular outcome.
 */
#include "pinpad_records.h"

#include <algorithm>
#include <cstring>

#include "ccid_messages.h"

namespace zorccid {

namespace {

struct CodeAlias {
    // A code listed most significant byte first, such as 0x00223008 as 00 22 30 08, becomes
    // 0x08302200 when those bytes are loaded least significant first.
    ULONG from, to;
};
// Callers that read the feature list in the other byte order send the codes reversed.
constexpr CodeAlias kAliases[] = {
    {IOCTL_SMARTCARD_ZORVA_SPECIFIC, IOCTL_CCID_ESCAPE},
    {0x00302200, IOCTL_CCID_ESCAPE},
    {0x04302200, IOCTL_CCID_MCT_READER_DIRECT},
    {0x08302200, IOCTL_CCID_VERIFY_PIN_START},
    {0x0C302200, IOCTL_CCID_VERIFY_PIN_FINISH},
    {0x10302200, IOCTL_CCID_MODIFY_PIN_START},
    {0x14302200, IOCTL_CCID_MODIFY_PIN_FINISH},
    {0x18302200, IOCTL_CCID_GET_KEY_PRESSED},
    {0x1C302200, IOCTL_CCID_VERIFY_PIN_DIRECT},
    {0x20302200, IOCTL_CCID_MODIFY_PIN_DIRECT},
    {0x24302200, IOCTL_CCID_ABORT},
    {0x28302200, IOCTL_CCID_IFD_PIN_PROPERTIES},
    {0x54302200, IOCTL_CCID_EXECUTE_PACE},
};

constexpr UCHAR kTagDisplayText = 0x50;
constexpr UCHAR kTagCommand = 0x52;
constexpr UCHAR kTagTimeout = 0x80;
constexpr ULONG kMaxDisplayText = 33;
// A control byte, one position and three APDU bytes, or for a modify two positions and two APDU
// bytes; this minimum is what lets the conversion read v[0] to v[2].
constexpr ULONG kMinCommandToPerform = 5;
constexpr UCHAR kDefaultTimeout = 15;
constexpr USHORT kLangEnglishUs = 0x0409;

// One object found in a command. The value points into the caller's buffer, so it is usable only
// as long as that buffer is.
struct Tlv {
    const UCHAR* value = nullptr;
    ULONG length = 0;
    bool present = false;
};

// The data of a CT-BCS command as a complete chain of the three objects, each at most once.
bool ParsePinObjects(const UCHAR* data, ULONG n, Tlv* text, Tlv* command, Tlv* timeout) {
    ULONG i = 0;
    while (i < n) {
        const UCHAR tag = data[i++];
        if (i >= n) return false;
        ULONG len = data[i++];
        // A length byte of 0xFF means that the real length follows in two bytes, high byte first:
        // FF 01 02 is 258.
        if (len == 0xFF) {
            if (n - i < 2) return false;
            len = static_cast<ULONG>(data[i] << 8 | data[i + 1]);
            i += 2;
        }
        // i never passes n, so n - i cannot wrap, and comparing against it avoids the overflow
        // that i + len could have.
        if (len > n - i) return false;
        Tlv* t = tag == kTagDisplayText ? text
                 : tag == kTagCommand   ? command
                 : tag == kTagTimeout   ? timeout
                                        : nullptr;
        // The present flags catch duplicates, so the three objects must be fresh when the walk
        // starts.
        if (!t || t->present) return false;
        *t = {data + i, len, true};
        i += len;
    }
    if (!command->present || command->length < kMinCommandToPerform) return false;
    if (text->present && text->length > kMaxDisplayText) return false;
    if (timeout->present && timeout->length != 1) return false;
    return true;
}

}  // namespace

ULONG TranslatePinPadCode(ULONG code) {
    for (const CodeAlias& a : kAliases) {
        if (a.from == code) return a.to;
    }
    return code;
}

bool FeatureList::Append(UCHAR tag, ULONG code) {
    if (count >= kMaxFeatures) return false;
    UCHAR* e = bytes + count * kFeatureEntryLength;
    e[0] = tag;
    e[1] = 4;
    for (int i = 0; i < 4; ++i) {
        // For 0x00223008 the shifts 0, 8, 16, 24 give 08 30 22 00, and 24, 16, 8, 0 give 00 22 30
        // 08.
        const int shift = littleEndian ? 8 * i : 8 * (3 - i);
        e[2 + i] = static_cast<UCHAR>(code >> shift);
    }
    ++count;
    return true;
}

bool FeatureList::Has(UCHAR tag) const {
    for (ULONG i = 0; i < count; ++i) {
        if (bytes[i * kFeatureEntryLength] == tag) return true;
    }
    return false;
}

// At most ten entries are appended: three for verify, three for modify, three that both share and
// the direct-reader one. That is below kMaxFeatures, so the results of Append can go unread; a
// longer list must respect that limit.
FeatureList BuildFeatureList(const FeatureSettings& s) {
    FeatureList list;
    list.littleEndian = s.littleEndian;
    const bool verify = s.pinSupport & 1, modify = s.pinSupport & 2;
    if (verify) {
        list.Append(FEATURE_VERIFY_PIN_DIRECT, IOCTL_CCID_VERIFY_PIN_DIRECT);
        if (!s.noKeypress) {
            list.Append(FEATURE_VERIFY_PIN_START, IOCTL_CCID_VERIFY_PIN_START);
            list.Append(FEATURE_VERIFY_PIN_FINISH, IOCTL_CCID_VERIFY_PIN_FINISH);
        }
    }
    if (modify) {
        list.Append(FEATURE_MODIFY_PIN_DIRECT, IOCTL_CCID_MODIFY_PIN_DIRECT);
        if (!s.noKeypress) {
            list.Append(FEATURE_MODIFY_PIN_START, IOCTL_CCID_MODIFY_PIN_START);
            list.Append(FEATURE_MODIFY_PIN_FINISH, IOCTL_CCID_MODIFY_PIN_FINISH);
        }
    }
    if (!s.noKeypress && (verify || modify)) {
        list.Append(FEATURE_GET_KEY_PRESSED, IOCTL_CCID_GET_KEY_PRESSED);
        if (!s.noAbortFeature) list.Append(FEATURE_ABORT, IOCTL_CCID_ABORT);
        list.Append(FEATURE_IFD_PIN_PROP, IOCTL_CCID_IFD_PIN_PROPERTIES);
    }
    // Left out only when nothing else was listed, the Parameters key was read and the setting is
    // not 0. An absent setting is 0xFFFFFFFF and so counts as not 0.
    if (!(list.count == 0 && s.parametersRead && s.noReaderDirectOnNoPinPad != 0))
        list.Append(FEATURE_MKT_READERDIRECT, IOCTL_CCID_MCT_READER_DIRECT);
    return list;
}

NTSTATUS WriteFeatureList(const FeatureList& list, UCHAR* out, ULONG outLength, ULONG* returned) {
    *returned = 0;
    const ULONG need = list.Length();
    if (outLength < need) {
        if (outLength < 4 || !out) return STATUS_BUFFER_TOO_SMALL;
        // The needed length is written least significant byte first whatever byte order the list
        // uses for its codes. Ten entries need 60 bytes, so a 59-byte buffer gets the number 60
        // and no entry.
        putLe32(out, need);
        return STATUS_SUCCESS;
    }
    if (need) std::memcpy(out, list.bytes, need);
    *returned = need;
    return STATUS_SUCCESS;
}

bool StatusNamesPace(const UCHAR* data, ULONG length) {
    if (!data || length < 5) return false;
    // With exactly 5 bytes only data[2] is searched; below that the two ends would overlap.
    return std::find(data + 2, data + length - 2, UCHAR{0x10}) != data + length - 2;
}

bool ParsePinVerifyRecord(const UCHAR* in, ULONG length, PinRecord* out) {
    if (!in || length <= 16) return false;
    ULONG apdu = 0;
    // Both forms cannot match at once: the four-byte one would need in[15] to be the data length
    // plus 3, yet in[15] is that length's lowest byte. A 13-byte APDU gives 29 bytes with offset
    // 16, or 32 bytes with offset 19.
    if (length == in[15] + 16u) {
        apdu = 16;
    } else if (length >= 19 && static_cast<ULONGLONG>(le32(in + 15)) + 19 == length) {
        apdu = 19;
    } else {
        return false;
    }
    // bTimerOut2 has no place in the CCID record.
    static constexpr UCHAR kFrom[kVerifyStructureLength] = {0, 2, 3,  4,  5,  6,  7,
                                                            8, 9, 10, 11, 12, 13, 14};
    // Nothing is stored in out before this point, so a rejected record leaves it as it was.
    for (ULONG i = 0; i < kVerifyStructureLength; ++i) out->structure[i] = in[kFrom[i]];
    out->structureLength = kVerifyStructureLength;
    out->apduOffset = apdu;
    out->apduLength = length - apdu;
    return true;
}

bool ParsePinModifyRecord(const UCHAR* in, ULONG length, PinRecord* out) {
    if (!in || length < 22) return false;
    ULONG apdu = 0;
    if (length == in[20] + 21u) {
        apdu = 21;
    } else if (length >= 24 && static_cast<ULONGLONG>(le32(in + 20)) + 24 == length) {
        apdu = 24;
    } else {
        return false;
    }
    out->structure[0] = in[0];
    // Starting at in + 2 skips bTimerOut2; the 18 bytes copied end just before the length field at
    // in[20].
    std::memcpy(out->structure + 1, in + 2, kModifyStructureLength - 1);
    out->structureLength = kModifyStructureLength;
    out->apduOffset = apdu;
    out->apduLength = length - apdu;
    return true;
}

bool VerifyStructureAcceptable(const UCHAR* s) {
    const UCHAR messages = s[7];
    // These indexes count in the CCID structure, one lower than in the caller's record because
    // bTimerOut2 is gone: s[6] is the entry validation condition, a mask of three bits.
    return s[6] <= 7 && (messages == 0 || messages == 1 || messages == 0xFF);
}

bool ModifyStructureAcceptable(const UCHAR* s) {
    const UCHAR messages = s[10];
    return (messages <= 3 || messages == 0xFF) && s[9] <= 7 && s[8] <= 3;
}

void NormaliseModifyStructure(UCHAR* s) {
    const UCHAR messages = s[10];
    if (messages > 2) return;
    // The message indexes lie at s[13] to s[15]. With one message s[13] stays and the other two
    // become 0xFF; counts of 3 and 0xFF have already returned.
    for (UCHAR i = messages; i < 3; ++i) s[13 + i] = 0xFF;
    s[10] = 3;
}

std::vector<UCHAR> SecureData(UCHAR operation, const UCHAR* structure, ULONG structureLength,
                              const UCHAR* apdu, ULONG apduLength) {
    std::vector<UCHAR> d;
    d.reserve(1 + structureLength + apduLength);
    d.push_back(operation);
    d.insert(d.end(), structure, structure + structureLength);
    if (apduLength) d.insert(d.end(), apdu, apdu + apduLength);
    return d;
}

NTSTATUS PinAnswer(const UCHAR* reply, ULONG replyLength, bool minMaxSupported, UCHAR* out,
                   ULONG outLength, ULONG* returned) {
    *returned = 0;
    if (!reply || replyLength < kHeaderLength) return STATUS_SUCCESS;
    const UCHAR status = ReplyHeader::CommandStatus(reply);
    if (status == 0) {
        const ULONG n = ReplyHeader::Length(reply);
        // The reply's own length field is checked against the stored bytes before the copy;
        // replyLength is at least 10 here, so the subtraction cannot wrap.
        if (n > replyLength - kHeaderLength) return STATUS_INVALID_PARAMETER;  // not all stored
        if (n > outLength || (n && !out)) return STATUS_INVALID_PARAMETER;
        if (n) std::memcpy(out, reply + kHeaderLength, n);
        *returned = n;
        return STATUS_SUCCESS;
    }
    // Command status 1 is a failure; the remaining values, such as 2 for a time extension, give no
    // answer bytes.
    if (status != 1) return STATUS_SUCCESS;
    UCHAR sw2;
    switch (ReplyHeader::Error(reply)) {
        case 0xF0:  // PIN time-out
        case kErrorMute:
            sw2 = 0x00;
            break;
        case 0xEF:  // cancelled on the keypad
            sw2 = 0x01;
            break;
        case 0xC0:
            sw2 = 0x02;
            break;
        case 0xBE:
            sw2 = 0x03;
            break;
        case 0xBF:
            // Callers without support for the minimum and maximum length answer get 64 03, the
            // same as for 0xBE.
            sw2 = minMaxSupported ? 0x04 : 0x03;
            break;
        case kErrorAborted:
            sw2 = 0x80;
            break;
        default:
            return STATUS_SUCCESS;
    }
    if (outLength < 2 || !out) return STATUS_INVALID_PARAMETER;
    out[0] = 0x64;
    out[1] = sw2;
    *returned = 2;
    return STATUS_SUCCESS;
}

NTSTATUS WrongParametersAnswer(UCHAR* out, ULONG outLength, ULONG* returned) {
    *returned = 0;
    if (out && outLength >= 2) {
        out[0] = 0x6B;
        out[1] = 0x80;
        *returned = 2;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WritePinProperties(USHORT lcdLayout, UCHAR entryValidation, UCHAR* out, ULONG outLength,
                            ULONG* returned) {
    // A buffer of 2 or 3 bytes therefore receives 6B 80 and returned is 2, while a shorter one
    // gets nothing; both are successes.
    if (!out || outLength < 4) return WrongParametersAnswer(out, outLength, returned);
    putLe16(out, lcdLayout);
    out[2] = entryValidation;
    out[3] = 0;
    *returned = 4;
    return STATUS_SUCCESS;
}

bool IsCtbcsPinCommand(const UCHAR* command, ULONG length) {
    return command && length >= 2 && command[0] == 0x20 &&
           (command[1] == 0x18 || command[1] == 0x19);
}

// Use out only after STATUS_SUCCESS: the structure is already overwritten when the format-2 check
// refuses a command.
NTSTATUS ConvertCtbcsPinCommand(const UCHAR* cmd, ULONG n, CtbcsPinCommand* out) {
    if (!IsCtbcsPinCommand(cmd, n) || n < 8) return STATUS_INVALID_PARAMETER;
    const ULONG lc = cmd[4];
    // Bytes after the announced data, such as a trailing Le, are accepted and ignored.
    if (lc > n - 5) return STATUS_INVALID_PARAMETER;
    Tlv text, perform, timeout;
    if (!ParsePinObjects(cmd + 5, lc, &text, &perform, &timeout)) return STATUS_INVALID_PARAMETER;

    const bool modify = cmd[1] == 0x19;
    const UCHAR* v = perform.value;
    const UCHAR control = v[0];
    const ULONG p = v[1];
    const ULONG p2 = modify ? v[2] : 0;
    const ULONG apduAt = modify ? 3 : 2;
    std::vector<UCHAR> apdu(v + apduAt, v + perform.length);
    const bool format2 = (control & 3) == 2;
    const ULONG digits = control >> 4;

    UCHAR* s = out->structure;
    std::memset(s, 0, sizeof out->structure);
    s[0] = timeout.present ? timeout.value[0] : kDefaultTimeout;
    // Positions count from 1 at the class byte, so 6 is the first byte after Lc and becomes offset
    // 0. Position 6 with control bit 0 clear gives 0x81, with it set 0x82.
    s[1] = static_cast<UCHAR>(0x80 | ((p - 6) & 0x0F) << 3 | ((control & 1) ? 2 : 1));
    if (format2) {
        s[2] = 0x47;
        s[3] = 0x04;
    }
    // A fixed digit count becomes both minimum and maximum: 4 gives 0x0404, and validation 1 ends
    // the entry at that size. Validation 3 also accepts the confirmation key.
    const USHORT extra = digits ? static_cast<USHORT>(digits * 0x0101) : 0x2000;
    const UCHAR validation = digits ? 1 : 3;

    if (format2) {
        // An empty format-2 block (or two) at the PIN's place; the bytes before it must exist.
        if (p < 3 || apdu.size() < p - 3) return STATUS_INVALID_PARAMETER;
        // The first byte of each template is the Lc of what follows: 8 for one block, 0x10 for
        // two.
        static constexpr UCHAR kVerifyBlock[] = {0x08, 0x2F, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF};
        static constexpr UCHAR kModifyBlocks[] = {0x10, 0x20, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0x20, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (modify) {
            apdu.resize(p - 3);
            apdu.insert(apdu.end(), std::begin(kModifyBlocks), std::end(kModifyBlocks));
        } else if (apdu.size() < p + 7) {
            apdu.resize(p - 3);
            apdu.insert(apdu.end(), std::begin(kVerifyBlock), std::end(kVerifyBlock));
        }
    }

    if (modify) {
        s[4] = static_cast<UCHAR>(p - 6);
        // A second position below 6 would wrap in the subtraction, so it becomes offset 0.
        s[5] = static_cast<UCHAR>(p2 >= 6 ? p2 - 6 : 0);
        putLe16(s + 6, extra);
        s[8] = 3;  // bConfirmPIN
        s[9] = validation;
        s[10] = 3;  // bNumberMessage
        putLe16(s + 11, kLangEnglishUs);
        out->structureLength = kModifyStructureLength;
    } else {
        // The verify structure has no insertion offsets, so its digit limits start two bytes
        // earlier than in the modify one.
        putLe16(s + 4, extra);
        s[6] = validation;
        s[7] = 0xFF;  // bNumberMessage
        putLe16(s + 8, kLangEnglishUs);
        out->structureLength = kVerifyStructureLength;
    }
    out->modify = modify;
    out->apdu = std::move(apdu);
    return STATUS_SUCCESS;
}

bool BuildPaceEscape(const UCHAR* in, ULONG length, std::vector<UCHAR>* escape) {
    if (!in || length < 3) return false;
    const ULONG n = le16(in + 1);
    if (length != n + 3) return false;
    // With no data the last 0x00 ends the escape; with data it is followed by the two length
    // bytes.
    escape->assign({0xD0, 0x20, 0x00, in[0], 0x00});
    if (n == 0) return true;
    // The length changes byte order: 258 arrives as 02 01 and leaves as 01 02.
    escape->push_back(static_cast<UCHAR>(n >> 8));
    escape->push_back(static_cast<UCHAR>(n));
    escape->insert(escape->end(), in + 3, in + length);
    escape->push_back(0x00);
    escape->push_back(0x00);
    return true;
}

}  // namespace zorccid
