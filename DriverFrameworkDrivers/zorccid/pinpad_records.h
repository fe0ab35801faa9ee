// What the PIN-pad handler reads and writes without a reader: its control codes and their
// byte-swapped forms, the feature list, the PC/SC PIN records turned into the CCID ones, the PIN
// answers made from a CCID reply, the CT-BCS verification commands turned into CCID secure PIN
// entry, and the PACE escape. Every length from a caller or a reader is checked here.
#pragma once

#include <vector>

#include "zv/kernel/wdm.h"

namespace zorccid {

// The PIN-pad handler's control codes (FILE_DEVICE_UNKNOWN, functions 0xC00 to 0xC15).
inline constexpr ULONG IOCTL_CCID_ESCAPE = 0x00223000;
inline constexpr ULONG IOCTL_CCID_MCT_READER_DIRECT = 0x00223004;
inline constexpr ULONG IOCTL_CCID_VERIFY_PIN_START = 0x00223008;
inline constexpr ULONG IOCTL_CCID_VERIFY_PIN_FINISH = 0x0022300C;
inline constexpr ULONG IOCTL_CCID_MODIFY_PIN_START = 0x00223010;
inline constexpr ULONG IOCTL_CCID_MODIFY_PIN_FINISH = 0x00223014;
inline constexpr ULONG IOCTL_CCID_GET_KEY_PRESSED = 0x00223018;
inline constexpr ULONG IOCTL_CCID_VERIFY_PIN_DIRECT = 0x0022301C;
inline constexpr ULONG IOCTL_CCID_MODIFY_PIN_DIRECT = 0x00223020;
inline constexpr ULONG IOCTL_CCID_ABORT = 0x00223024;
inline constexpr ULONG IOCTL_CCID_IFD_PIN_PROPERTIES = 0x00223028;
inline constexpr ULONG IOCTL_CCID_EXECUTE_PACE = 0x00223054;
inline constexpr ULONG IOCTL_SMARTCARD_ZORVA_SPECIFIC = 0x003100DC;
inline constexpr ULONG IOCTL_SMARTCARD_GET_FEATURE_REQUEST = 0x00313520;

// Feature tags.
inline constexpr UCHAR FEATURE_VERIFY_PIN_START = 0x01;
inline constexpr UCHAR FEATURE_VERIFY_PIN_FINISH = 0x02;
inline constexpr UCHAR FEATURE_MODIFY_PIN_START = 0x03;
inline constexpr UCHAR FEATURE_MODIFY_PIN_FINISH = 0x04;
inline constexpr UCHAR FEATURE_GET_KEY_PRESSED = 0x05;
inline constexpr UCHAR FEATURE_VERIFY_PIN_DIRECT = 0x06;
inline constexpr UCHAR FEATURE_MODIFY_PIN_DIRECT = 0x07;
inline constexpr UCHAR FEATURE_MKT_READERDIRECT = 0x08;
inline constexpr UCHAR FEATURE_IFD_PIN_PROP = 0x0A;
inline constexpr UCHAR FEATURE_ABORT = 0x0B;
inline constexpr UCHAR FEATURE_EXECUTE_PACE = 0x20;

// The code a caller meant: the vendor-specific code and the byte-reversed forms of the
// handler's codes become the handler's codes; any other code stays.
ULONG TranslatePinPadCode(ULONG code);

inline constexpr ULONG kFeatureEntryLength = 6;
inline constexpr ULONG kMaxFeatures = 13;

// The answer of the feature request: entries {tag, 4, control code}.
struct FeatureList {
    UCHAR bytes[kMaxFeatures * kFeatureEntryLength] = {};
    ULONG count = 0;
    bool littleEndian = false;  // codes least significant byte first
    // False when the list is full.
    bool Append(UCHAR tag, ULONG code);
    bool Has(UCHAR tag) const;
    ULONG Length() const { return count * kFeatureEntryLength; }
};

// What decides the list: the reader's bPINSupport and the reader's settings.
struct FeatureSettings {
    UCHAR pinSupport = 0;
    bool noKeypress = false;
    bool noAbortFeature = false;
    bool littleEndian = false;
    // The driver's Parameters key could be read, and NoMKTReaderDirectOnNoPINPad from it
    // (0xFFFFFFFF when absent).
    bool parametersRead = false;
    ULONG noReaderDirectOnNoPinPad = 0xFFFFFFFF;
};
FeatureList BuildFeatureList(const FeatureSettings& settings);

// The feature request's output: the list when it fits; else, with room for 4 bytes, the needed
// length (returned 0); else STATUS_BUFFER_TOO_SMALL.
NTSTATUS WriteFeatureList(const FeatureList& list, UCHAR* out, ULONG outLength, ULONG* returned);

// The reply data of the reader's GET STATUS escape names a PACE unit (a byte 0x10 between the
// first two and the last two bytes).
bool StatusNamesPace(const UCHAR* data, ULONG length);
inline constexpr UCHAR kGetStatusEscape[] = {0x20, 0x13, 0x00, 0x81, 0x00};

// The CCID PIN records (USB_CCID_PIN_VERIFY_STRUCTURE, USB_CCID_PIN_MODIFY_STRUCTURE).
inline constexpr ULONG kVerifyStructureLength = 14;
inline constexpr ULONG kModifyStructureLength = 19;

// A PC/SC PIN record taken apart: the CCID structure and where the APDU lies in the input.
struct PinRecord {
    UCHAR structure[kModifyStructureLength] = {};
    ULONG structureLength = 0;
    ULONG apduOffset = 0;
    ULONG apduLength = 0;
};
// PIN_VERIFY_STRUCTURE / PIN_MODIFY_STRUCTURE with a one-byte or a four-byte data length,
// whichever matches the input length exactly (the one-byte form first); false when neither does.
bool ParsePinVerifyRecord(const UCHAR* in, ULONG length, PinRecord* out);
bool ParsePinModifyRecord(const UCHAR* in, ULONG length, PinRecord* out);

// The structure checks of the PIN operations.
bool VerifyStructureAcceptable(const UCHAR* s);
bool ModifyStructureAcceptable(const UCHAR* s);
// Fewer than three messages become three, the indexes not covered 0xFF.
void NormaliseModifyStructure(UCHAR* s);

// The bytes of a PC_to_RDR_Secure for a PIN operation (0 verify, 1 modify).
std::vector<UCHAR> SecureData(UCHAR operation, const UCHAR* structure, ULONG structureLength,
                              const UCHAR* apdu, ULONG apduLength);
// The PIN answer from a CCID reply (header and data, replyLength bytes as stored): the data,
// 64 xx for the PIN errors, nothing for other failures. STATUS_INVALID_PARAMETER when the
// output has no room.
NTSTATUS PinAnswer(const UCHAR* reply, ULONG replyLength, bool minMaxSupported, UCHAR* out,
                   ULONG outLength, ULONG* returned);

// The 6B 80 answer (wrong parameters): success, 2 bytes when they fit, else none.
NTSTATUS WrongParametersAnswer(UCHAR* out, ULONG outLength, ULONG* returned);

// The PIN properties: wLcdLayout, bEntryValidationCondition, 0.
NTSTATUS WritePinProperties(USHORT lcdLayout, UCHAR entryValidation, UCHAR* out, ULONG outLength,
                            ULONG* returned);

// A CT-BCS PERFORM VERIFICATION (20 18) or MODIFY VERIFICATION DATA (20 19) as CCID secure PIN
// entry: the structure and the APDU. STATUS_INVALID_PARAMETER for a malformed command.
struct CtbcsPinCommand {
    bool modify = false;
    UCHAR structure[kModifyStructureLength] = {};
    ULONG structureLength = 0;
    std::vector<UCHAR> apdu;
};
NTSTATUS ConvertCtbcsPinCommand(const UCHAR* command, ULONG length, CtbcsPinCommand* out);
// The command is one of the two.
bool IsCtbcsPinCommand(const UCHAR* command, ULONG length);

// The escape of a PACE request {function, u16 length little-endian, data}; false when the input
// length does not match.
bool BuildPaceEscape(const UCHAR* in, ULONG length, std::vector<UCHAR>* escape);

}  // namespace zorccid
