// Ready-made control-code answers for simulated readers: the part-10 feature list, the CCID
// driver's vendor codes, reader-direct CT-BCS from a table, and card power.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zv/sim/reader.h"

namespace zv::sim {

// Control codes in the Windows numbering (CTL_CODE) the drivers were built with.
inline constexpr uint32_t kIoctlGetFeatureRequest = 0x00313520;
inline constexpr uint32_t kIoctlSmartcardPower = 0x00310004;
inline constexpr uint32_t kIoctlZorvaSpecific = 0x003100DC;
inline constexpr uint32_t kIoctlCcidDriverInfo = 0x00222000;
inline constexpr uint32_t kIoctlCcidGetClassDescriptor = 0x00222004;
inline constexpr uint32_t kIoctlCcidVerifyPin = 0x00222010;
inline constexpr uint32_t kIoctlCcidModifyPin = 0x00222014;
inline constexpr uint32_t kIoctlCcidEscape = 0x00223000;

// The same function in pcsc-lite's numbering, SCARD_CTL_CODE(function), which Linux drivers
// (the free CCID driver among them) answer: the feature request becomes 0x42000D48.
constexpr uint32_t pcscLiteCode(uint32_t windowsCode) {
    return 0x42000000u + ((windowsCode >> 2) & 0xFFFu);
}

// Part-10 feature tags and the codes the set's CCID driver gives them.
enum FeatureTag : uint8_t {
    kFeatureVerifyPinStart = 1,
    kFeatureVerifyPinFinish = 2,
    kFeatureModifyPinStart = 3,
    kFeatureModifyPinFinish = 4,
    kFeatureGetKeyPressed = 5,
    kFeatureVerifyPinDirect = 6,
    kFeatureModifyPinDirect = 7,
    kFeatureMktReaderDirect = 8,
    kFeatureMktUniversal = 9,
    kFeatureIfdPinProperties = 10,
    kFeatureAbort = 11,
};
inline constexpr uint32_t kCodeVerifyPinStart = 0x00223008;
inline constexpr uint32_t kCodeVerifyPinFinish = 0x0022300C;
inline constexpr uint32_t kCodeModifyPinStart = 0x00223010;
inline constexpr uint32_t kCodeModifyPinFinish = 0x00223014;
inline constexpr uint32_t kCodeGetKeyPressed = 0x00223018;
inline constexpr uint32_t kCodeVerifyPinDirect = 0x0022301C;
inline constexpr uint32_t kCodeModifyPinDirect = 0x00223020;
inline constexpr uint32_t kCodeMktReaderDirect = 0x00223004;
inline constexpr uint32_t kCodeAbort = 0x00223024;
inline constexpr uint32_t kCodeIfdPinProperties = 0x00223028;

struct Feature {
    uint8_t tag;
    uint32_t code;
};

enum class ByteOrder { BigEndian, LittleEndian };

// {tag, 04, code} records, the code in the given byte order.
Bytes featureList(std::span<const Feature> features, ByteOrder order);

struct CcidFeatureOptions {
    bool pinVerify = false;
    bool pinModify = false;
    // The driver's device values of the same names.
    bool noKeypress = false;
    bool noAbortFeature = false;
};

// The list the set's CCID driver answers: the PIN features its options allow, then tag 8.
std::vector<Feature> ccidFeatures(const CcidFeatureOptions& options);
// The serial and converter drivers' one record: tag 8 with IOCTL_SMARTCARD_ZORVA_SPECIFIC.
std::vector<Feature> serialDriverFeatures();

// The feature request; an answer buffer shorter than the list fails with InsufficientBuffer.
ControlHandler featureListHandler(std::vector<Feature> features, ByteOrder order);
// IOCTL_CCID_DRIVER_INFO: 0C 00 DB 07 "CCID"; under 8 bytes of output InsufficientBuffer.
ControlHandler ccidDriverInfoHandler();
// The 54-byte USB CCID class descriptor of a one-slot T=0/T=1 reader; bPINSupport is byte 52
// (01 verification, 02 modification).
Bytes ccidClassDescriptor(uint8_t pinSupport);
// IOCTL_CCID_GET_CLASS_DESCRIPTOR; under 54 bytes of output InsufficientBuffer.
ControlHandler ccidClassDescriptorHandler(uint8_t pinSupport);

// One row of a reader-direct table: a command (or its first bytes) and the reader's answer with
// its status word.
struct DirectAnswer {
    Bytes command;
    Bytes answer;
};
// CT-BCS commands for the reader itself: the first row whose command starts the request
// answers; anything else gets 6D 00.
ControlHandler readerDirectHandler(std::vector<DirectAnswer> table);

// IOCTL_SMARTCARD_POWER: a 4-byte little-endian mode, 0 power down, 1 cold reset, 2 warm
// reset. The handler lives in the reader and acts on it.
ControlHandler smartcardPowerHandler(SimReader& reader);

// Installs a handler under both numberings of a fixed Windows code, since callers on Linux may
// use either.
void onControlBothNumberings(SimReader& reader, uint32_t windowsCode, ControlHandler handler);

// A reader on the set's CCID driver: feature list (both numberings of the request), driver
// info and class descriptor (bPINSupport from the options), card power, and the reader-direct
// table under FEATURE_MKT_READERDIRECT.
void installCcidDriver(SimReader& reader, const CcidFeatureOptions& options, ByteOrder order,
                       std::vector<DirectAnswer> readerDirect = {});
// A reader on a serial or converter driver: the one-record feature list (code bytes least
// significant first) and the reader-direct table under IOCTL_SMARTCARD_ZORVA_SPECIFIC.
void installSerialDriver(SimReader& reader, std::vector<DirectAnswer> readerDirect = {});

}  // namespace zv::sim
