// Control codes and records shared between the host libraries and the maker's reader drivers:
// what the CT-API core and the signature API send with SCardControl, and what they rely on in
// the answers. Codes are the Windows values; platformControlCode (pcsc.h) gives the smart-card
// device codes (0x0031xxxx) the library's numbering.
#pragma once

#include <cstddef>
#include <cstdint>

// Smart-card device codes (SCARD_CTL_CODE on Windows).
inline constexpr uint32_t IOCTL_SMARTCARD_POWER = 0x00310004;  // input: 4-byte mode
inline constexpr uint32_t IOCTL_SMARTCARD_ZORVA_SPECIFIC = 0x003100DC;
inline constexpr uint32_t IOCTL_SMARTCARD_GET_FEATURE_REQUEST = 0x00313520;

// Modes of IOCTL_SMARTCARD_POWER.
inline constexpr uint32_t SCARD_POWER_DOWN = 0;
inline constexpr uint32_t SCARD_COLD_RESET = 1;
inline constexpr uint32_t SCARD_WARM_RESET = 2;

// The maker's CCID driver.
inline constexpr uint32_t IOCTL_CCID_DRIVER_INFO = 0x00222000;
inline constexpr uint32_t IOCTL_CCID_GET_CLASS_DESCRIPTOR = 0x00222004;
inline constexpr uint32_t IOCTL_CCID_VERIFY_PIN = 0x00222010;
inline constexpr uint32_t IOCTL_CCID_MODIFY_PIN = 0x00222014;
inline constexpr uint32_t IOCTL_CCID_ESCAPE = 0x00223000;

// Feature codes the CCID driver lists, by feature tag.
inline constexpr uint32_t IOCTL_CCID_FEATURE_MKT_READERDIRECT = 0x00223004;   // tag 8
inline constexpr uint32_t IOCTL_CCID_FEATURE_VERIFY_PIN_START = 0x00223008;   // tag 1
inline constexpr uint32_t IOCTL_CCID_FEATURE_VERIFY_PIN_FINISH = 0x0022300C;  // tag 2
inline constexpr uint32_t IOCTL_CCID_FEATURE_MODIFY_PIN_START = 0x00223010;   // tag 3
inline constexpr uint32_t IOCTL_CCID_FEATURE_MODIFY_PIN_FINISH = 0x00223014;  // tag 4
inline constexpr uint32_t IOCTL_CCID_FEATURE_GET_KEY_PRESSED = 0x00223018;    // tag 5
inline constexpr uint32_t IOCTL_CCID_FEATURE_VERIFY_PIN_DIRECT = 0x0022301C;  // tag 6
inline constexpr uint32_t IOCTL_CCID_FEATURE_MODIFY_PIN_DIRECT = 0x00223020;  // tag 7
inline constexpr uint32_t IOCTL_CCID_FEATURE_ABORT = 0x00223024;              // tag 11
inline constexpr uint32_t IOCTL_CCID_FEATURE_IFD_PIN_PROP = 0x00223028;       // tag 10
inline constexpr uint32_t IOCTL_CCID_FEATURE_EXTRA_CAPABILITY = 0x00223054;   // tag 0x20

// The converter drivers.
inline constexpr uint32_t IOCTL_CONVERTER_CONTROL = 0x0022214C;
inline constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x001B001C;
inline constexpr uint32_t IOCTL_SERIAL_PURGE = 0x001B004C;

// Feature tags of the feature list. pcsc-lite's reader.h defines some of the same names as
// macros with the same values.
#ifndef FEATURE_VERIFY_PIN_START
inline constexpr uint8_t FEATURE_VERIFY_PIN_START = 1;
inline constexpr uint8_t FEATURE_VERIFY_PIN_FINISH = 2;
inline constexpr uint8_t FEATURE_MODIFY_PIN_START = 3;
inline constexpr uint8_t FEATURE_MODIFY_PIN_FINISH = 4;
inline constexpr uint8_t FEATURE_GET_KEY_PRESSED = 5;
inline constexpr uint8_t FEATURE_VERIFY_PIN_DIRECT = 6;
inline constexpr uint8_t FEATURE_MODIFY_PIN_DIRECT = 7;
inline constexpr uint8_t FEATURE_ABORT = 11;
#endif
inline constexpr uint8_t FEATURE_MKT_READERDIRECT = 8;
inline constexpr uint8_t FEATURE_MKT_UNIVERSAL = 9;
inline constexpr uint8_t FEATURE_IFD_PIN_PROP = 10;
inline constexpr uint8_t FEATURE_MKT_EXTRA_CAPABILITY = 0x20;

// One feature-list record: tag, length 4, control code (byte order as the driver writes it).
inline constexpr size_t kFeatureRecordSize = 6;

// IOCTL_CCID_DRIVER_INFO answers exactly these 8 bytes.
inline constexpr size_t kCcidDriverInfoSize = 8;
inline constexpr uint8_t kCcidDriverInfo[kCcidDriverInfoSize] = {0x0C, 0x00, 0xDB, 0x07,
                                                                 'C',  'C',  'I',  'D'};

// The USB CCID class descriptor of IOCTL_CCID_GET_CLASS_DESCRIPTOR, field offsets; multi-byte
// fields little-endian. The host reads only bPINSupport.
inline constexpr size_t kCcidClassDescriptorSize = 54;
inline constexpr size_t kCcidDescriptorLength = 0;             // bLength, 0x36
inline constexpr size_t kCcidDescriptorType = 1;               // bDescriptorType, 0x21
inline constexpr size_t kCcidDescriptorRelease = 2;            // bcdCCID, 2 bytes
inline constexpr size_t kCcidDescriptorMaxSlotIndex = 4;       // bMaxSlotIndex
inline constexpr size_t kCcidDescriptorVoltageSupport = 5;     // bVoltageSupport
inline constexpr size_t kCcidDescriptorProtocols = 6;          // dwProtocols
inline constexpr size_t kCcidDescriptorDefaultClock = 10;      // dwDefaultClock, kHz
inline constexpr size_t kCcidDescriptorMaximumClock = 14;      // dwMaximumClock, kHz
inline constexpr size_t kCcidDescriptorNumClocks = 18;         // bNumClockSupported
inline constexpr size_t kCcidDescriptorDataRate = 19;          // dwDataRate, bps
inline constexpr size_t kCcidDescriptorMaxDataRate = 23;       // dwMaxDataRate
inline constexpr size_t kCcidDescriptorNumDataRates = 27;      // bNumDataRatesSupported
inline constexpr size_t kCcidDescriptorMaxIfsd = 28;           // dwMaxIFSD
inline constexpr size_t kCcidDescriptorSynchProtocols = 32;    // dwSynchProtocols
inline constexpr size_t kCcidDescriptorMechanical = 36;        // dwMechanical
inline constexpr size_t kCcidDescriptorFeatures = 40;          // dwFeatures
inline constexpr size_t kCcidDescriptorMaxMessageLength = 44;  // dwMaxCCIDMessageLength
inline constexpr size_t kCcidDescriptorClassGetResponse = 48;  // bClassGetResponse
inline constexpr size_t kCcidDescriptorClassEnvelope = 49;     // bClassEnvelope
inline constexpr size_t kCcidDescriptorLcdLayout = 50;         // wLcdLayout, 2 bytes
inline constexpr size_t kCcidDescriptorPinSupport = 52;        // bPINSupport
inline constexpr size_t kCcidDescriptorMaxBusySlots = 53;      // bMaxCCIDBusySlots
inline constexpr uint8_t kCcidPinVerifySupported = 0x01;
inline constexpr uint8_t kCcidPinModifySupported = 0x02;

// USB_CCID_PIN_VERIFY_STRUCTURE (the APDU follows), field offsets; 16-bit fields little-endian.
inline constexpr size_t kCcidPinVerifySize = 14;
inline constexpr size_t kCcidPinVerifyTimeOut = 0;
inline constexpr size_t kCcidPinVerifyFormatString = 1;
inline constexpr size_t kCcidPinVerifyPinBlockString = 2;
inline constexpr size_t kCcidPinVerifyPinLengthFormat = 3;
inline constexpr size_t kCcidPinVerifyPinMaxExtraDigit = 4;  // 2 bytes
inline constexpr size_t kCcidPinVerifyEntryValidationCondition = 6;
inline constexpr size_t kCcidPinVerifyNumberMessage = 7;
inline constexpr size_t kCcidPinVerifyLangId = 8;  // 2 bytes
inline constexpr size_t kCcidPinVerifyMsgIndex = 10;
inline constexpr size_t kCcidPinVerifyTeoPrologue = 11;  // 3 bytes

// USB_CCID_PIN_MODIFY_STRUCTURE (the APDU follows), field offsets; 16-bit fields little-endian.
inline constexpr size_t kCcidPinModifySize = 19;
inline constexpr size_t kCcidPinModifyTimeOut = 0;
inline constexpr size_t kCcidPinModifyFormatString = 1;
inline constexpr size_t kCcidPinModifyPinBlockString = 2;
inline constexpr size_t kCcidPinModifyPinLengthFormat = 3;
inline constexpr size_t kCcidPinModifyInsertionOffsetOld = 4;
inline constexpr size_t kCcidPinModifyInsertionOffsetNew = 5;
inline constexpr size_t kCcidPinModifyPinMaxExtraDigit = 6;  // 2 bytes
inline constexpr size_t kCcidPinModifyConfirmPin = 8;
inline constexpr size_t kCcidPinModifyEntryValidationCondition = 9;
inline constexpr size_t kCcidPinModifyNumberMessage = 10;
inline constexpr size_t kCcidPinModifyLangId = 11;  // 2 bytes
inline constexpr size_t kCcidPinModifyMsgIndex1 = 13;
inline constexpr size_t kCcidPinModifyMsgIndex2 = 14;
inline constexpr size_t kCcidPinModifyMsgIndex3 = 15;
inline constexpr size_t kCcidPinModifyTeoPrologue = 16;  // 3 bytes

// The PC/SC PIN structures with the PIN feature codes, as the CCID driver takes them: a verify
// structure (codes of tags 1 and 6) longer than 16 bytes whose length is byte 15 + 16 (one-byte
// data length) or the 32-bit little-endian value at offset 15 + 19 (the standard form); a
// modify structure (tags 3 and 7) of at least 22 bytes whose length is byte 20 + 21 or the
// 32-bit value at offset 20 + 24. Any other length is not started; with an answer buffer the
// answer is kPinStructureRefused.
inline constexpr size_t kPinVerifyDataLengthOffset = 15;
inline constexpr size_t kPinVerifyShortHead = 16;
inline constexpr size_t kPinVerifyStandardHead = 19;
inline constexpr size_t kPinVerifyMinimumInput = 17;
inline constexpr size_t kPinModifyDataLengthOffset = 20;
inline constexpr size_t kPinModifyShortHead = 21;
inline constexpr size_t kPinModifyStandardHead = 24;
inline constexpr size_t kPinModifyMinimumInput = 22;
inline constexpr uint8_t kPinStructureRefused[2] = {0x6B, 0x80};

// The one key byte of FEATURE_GET_KEY_PRESSED while an entry started with a START code runs.
inline constexpr uint8_t kKeyNone = 0x00;
inline constexpr uint8_t kKeyDigit = 0x2B;
inline constexpr uint8_t kKeyBackspace = 0x08;
inline constexpr uint8_t kKeyEnter = 0x0D;
inline constexpr uint8_t kKeyCancel = 0x1B;
inline constexpr uint8_t kKeyTimeOut = 0x40;

// The status a reader answers when it ended a PIN entry without sending the command; other
// 64 xx are the reader's remaining errors.
inline constexpr uint8_t kReaderPinSw1 = 0x64;
inline constexpr uint8_t kReaderPinTimeOut = 0x00;
inline constexpr uint8_t kReaderPinCancelled = 0x01;

// Device values of the CCID driver that shape its feature list and reader-direct handling.
inline constexpr char kCcidValueNoKeypress[] = "noKeypress";
inline constexpr char kCcidValueNoAbortFeature[] = "noAbortFeature";
inline constexpr char kCcidValueLittleEndian[] = "littleEndian";
inline constexpr char kCcidValueDoMktHandling[] = "doMktHandling";

// Reader-direct commands of the maker's keypad readers and the exact answer lengths the host
// relies on (data and status word).
inline constexpr uint8_t kMktGetActivationId[] = {0x20, 0x30, 0x00, 0x00, 0x00};
inline constexpr size_t kMktActivationIdSize = 4;
inline constexpr size_t kMktActivationIdAnswerSize = 6;  // ID, 90 00
inline constexpr uint8_t kMktGetSignatureCounterHead[] = {0x20, 0x31, 0x00, 0x00, 0x04};
inline constexpr size_t kMktSignatureCounterAnswerSize = 3;            // counter, 90 00
inline constexpr uint8_t kMktFini[] = {0x20, 0x33, 0x00, 0x00, 0x00};  // 90 00 or 69 85
inline constexpr uint8_t kMktConfirmationKey[] = {0x20, 0x16, 0x50, 0x00, 0x00};
inline constexpr uint8_t kMktSelectFirmwareFile[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x20};
inline constexpr uint8_t kMktReadFirmwareText[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
inline constexpr size_t kMktFirmwareVersionChars = 6;  // the last characters before 90 00

// GET STATUS of the functional units, answered by the converter and serial drivers' emulation:
// 81, length, unit bytes.
inline constexpr uint8_t kGetStatusFunctionalUnits[] = {0x20, 0x13, 0x00, 0x81, 0x00};
inline constexpr uint8_t kFunctionalUnitsTag = 0x81;
inline constexpr uint8_t kFunctionalUnitDisplay = 0x40;
inline constexpr uint8_t kFunctionalUnitKeypad = 0x50;

// The converter and serial drivers list one feature: tag 8 with IOCTL_SMARTCARD_ZORVA_SPECIFIC,
// least significant byte first.
inline constexpr uint8_t kConverterFeatureList[kFeatureRecordSize] = {
    FEATURE_MKT_READERDIRECT, 0x04, 0xDC, 0x00, 0x31, 0x00};

// The 10-byte record of IOCTL_CONVERTER_CONTROL: u32 10, u8 request, u16 value, u16 second
// value (both little-endian), u8 0; answers carry two words in bytes 5-6 and 7-8.
inline constexpr size_t kConverterRecordSize = 10;
inline constexpr size_t kConverterRequest = 4;
inline constexpr size_t kConverterValue = 5;
inline constexpr size_t kConverterSecondValue = 7;
inline constexpr uint8_t kConverterReadInfo = 16;  // value 1 software, value 2 hardware
