// Control codes and records shared between the host libraries and the maker's reader drivers:
// what the CT-API core and the signature API send with SCardControl, and what they rely on in
// the answers. Codes are the Windows values; the PC/SC adapter turns the smart-card device codes
// (0x0031xxxx) into the platform's numbering where it sends them.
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

// The USB CCID class descriptor of IOCTL_CCID_GET_CLASS_DESCRIPTOR.
inline constexpr size_t kCcidClassDescriptorSize = 54;
inline constexpr size_t kCcidDescriptorPinSupport = 52;  // bPINSupport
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

// The 10-byte record of IOCTL_CONVERTER_CONTROL: u32 10, u8 request, u16 value, u16 second
// value (both little-endian), u8 0; answers carry two words in bytes 5-6 and 7-8.
inline constexpr size_t kConverterRecordSize = 10;
inline constexpr size_t kConverterRequest = 4;
inline constexpr size_t kConverterValue = 5;
inline constexpr size_t kConverterSecondValue = 7;
inline constexpr uint8_t kConverterReadInfo = 16;  // value 1 software, value 2 hardware
