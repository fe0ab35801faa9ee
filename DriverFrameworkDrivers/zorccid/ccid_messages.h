// CCID messages and descriptors as the driver builds and reads them: command and reply codes,
// the reply header's fields, the 54-byte class descriptor and the walk of a configuration
// descriptor to the reader's interface. Every byte from the reader is read through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zv/kernel/wdm.h"

namespace zorccid {

// PC_to_RDR commands.
inline constexpr UCHAR PC_to_RDR_SetParameters = 0x61;
inline constexpr UCHAR PC_to_RDR_IccPowerOn = 0x62;
inline constexpr UCHAR PC_to_RDR_IccPowerOff = 0x63;
inline constexpr UCHAR PC_to_RDR_GetSlotStatus = 0x65;
inline constexpr UCHAR PC_to_RDR_Secure = 0x69;
inline constexpr UCHAR PC_to_RDR_Escape = 0x6B;
inline constexpr UCHAR PC_to_RDR_GetParameters = 0x6C;
inline constexpr UCHAR PC_to_RDR_XfrBlock = 0x6F;
inline constexpr UCHAR PC_to_RDR_Mechanical = 0x71;
inline constexpr UCHAR PC_to_RDR_Abort = 0x72;
inline constexpr UCHAR PC_to_RDR_SetDataRateAndClockFrequency = 0x73;
// RDR_to_PC replies and interrupt messages.
inline constexpr UCHAR RDR_to_PC_DataBlock = 0x80;
inline constexpr UCHAR RDR_to_PC_SlotStatus = 0x81;
inline constexpr UCHAR RDR_to_PC_Parameters = 0x82;
inline constexpr UCHAR RDR_to_PC_Escape = 0x83;
inline constexpr UCHAR RDR_to_PC_DataRateAndClockFrequency = 0x84;
inline constexpr UCHAR RDR_to_PC_NotifySlotChange = 0x50;
inline constexpr UCHAR RDR_to_PC_HardwareError = 0x51;

inline constexpr ULONG kHeaderLength = 10;
inline constexpr UCHAR kErrorAborted = 0xFF;
inline constexpr UCHAR kErrorMute = 0xFE;
inline constexpr UCHAR kErrorHardware = 0xFB;
inline constexpr UCHAR kStatusFailed = 0x40;

// Class requests of the reader's interface.
inline constexpr UCHAR kRequestAbort = 1;
inline constexpr UCHAR kRequestGetClockFrequencies = 2;
inline constexpr UCHAR kRequestGetDataRates = 3;

inline constexpr std::uint16_t le16(const UCHAR* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline constexpr std::uint32_t le32(const UCHAR* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void putLe16(UCHAR* p, std::uint16_t v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
inline void putLe32(UCHAR* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// The reply header (USB_CCID_REPLY_HEADER) of a reply of at least kHeaderLength bytes.
struct ReplyHeader {
    static UCHAR Type(const UCHAR* r) { return r[0]; }
    static std::uint32_t Length(const UCHAR* r) { return le32(r + 1); }
    static UCHAR Slot(const UCHAR* r) { return r[5]; }
    static UCHAR Seq(const UCHAR* r) { return r[6]; }
    static UCHAR Status(const UCHAR* r) { return r[7]; }
    static UCHAR IccStatus(const UCHAR* r) { return r[7] & 0x03; }
    static UCHAR CommandStatus(const UCHAR* r) { return (r[7] >> 6) & 0x03; }
    static UCHAR Error(const UCHAR* r) { return r[8]; }
    static UCHAR ChainParameter(const UCHAR* r) { return r[9]; }
};

// Checks the first bytes of a bulk-IN reply (have bytes read into a buffer of bufferSize, a
// reader of slots slots): STATUS_DATA_ERROR for fewer than 10 bytes or a slot that does not
// exist, STATUS_BUFFER_OVERFLOW for a dwLength that does not fit the buffer; else total is the
// reply's whole length (header and data), compared without overflow.
NTSTATUS CheckReply(const UCHAR* reply, ULONG have, ULONG bufferSize, ULONG slots, ULONG* total);

// The card-state code of a reply: 6 present and active, 2 present and inactive, 0 no card,
// 1 the command failed.
UCHAR CardStateCode(const UCHAR* reply);

inline constexpr ULONG kClassDescriptorLength = 54;
inline constexpr ULONG kMinMessageLength = 11;     // a header and one data byte
inline constexpr ULONG kMaxMessageLength = 65554;  // a header and an extended APDU's 65544

// The CCID class descriptor as kept by the device.
class CcidClassDescriptor {
  public:
    const UCHAR* Bytes() const { return m_raw; }
    UCHAR* Bytes() { return m_raw; }
    UCHAR MaxSlotIndex() const { return m_raw[4]; }
    ULONG SlotCount() const { return m_raw[4] + 1u; }
    UCHAR VoltageSupport() const { return m_raw[5]; }
    ULONG Protocols() const { return le32(m_raw + 6); }
    ULONG DefaultClock() const { return le32(m_raw + 10); }
    ULONG MaximumClock() const { return le32(m_raw + 14); }
    UCHAR NumClockSupported() const { return m_raw[18]; }
    ULONG DataRate() const { return le32(m_raw + 19); }
    ULONG MaxDataRate() const { return le32(m_raw + 23); }
    UCHAR NumDataRatesSupported() const { return m_raw[27]; }
    ULONG MaxIFSD() const { return le32(m_raw + 28); }
    ULONG Mechanical() const { return le32(m_raw + 36); }
    ULONG Features() const { return le32(m_raw + 40); }
    ULONG ExchangeLevel() const { return Features() & 0x70000; }
    ULONG MaxMessageLength() const { return le32(m_raw + 44); }
    USHORT LcdLayout() const { return le16(m_raw + 50); }
    void ClearLcdLayout() { putLe16(m_raw + 50, 0); }
    UCHAR PinSupport() const { return m_raw[52]; }
    UCHAR MaxBusySlots() const { return m_raw[53]; }

  private:
    friend NTSTATUS ParseCcidConfiguration(const UCHAR*, ULONG, struct CcidInterface*);
    UCHAR m_raw[kClassDescriptorLength] = {};
};

struct CcidEndpoint {
    bool present = false;
    UCHAR address = 0;
    USHORT maxPacket = 0;
};

// What the driver takes from the configuration descriptor.
struct CcidInterface {
    UCHAR interfaceNumber = 0;
    CcidClassDescriptor classDescriptor;
    CcidEndpoint bulkIn, bulkOut, interruptIn;
};

// Walks the configuration (length bytes as read): the first interface of class 0x0B (else the
// first interface), its class descriptor and endpoints. STATUS_DEVICE_CONFIGURATION_ERROR when
// there is no interface, no class descriptor, one shorter than 54 bytes, a message length
// outside 11 to 65554, an endpoint beyond the first interrupt-IN, bulk-IN and bulk-OUT one, or
// a missing bulk endpoint.
NTSTATUS ParseCcidConfiguration(const UCHAR* config, ULONG length, CcidInterface* out);

// The language rule: the LANGID for x given the device's language list (the system's default
// locale second).
USHORT ChooseLanguage(USHORT x, const std::vector<USHORT>& languages, USHORT systemLocale);
// The language list from string descriptor 0 (bounded by the bytes read).
std::vector<USHORT> ParseLanguageList(const UCHAR* descriptor, ULONG length);

}  // namespace zorccid
