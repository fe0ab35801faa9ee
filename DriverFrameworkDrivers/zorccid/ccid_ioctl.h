// The CCID driver's own control codes and records (what the CT-API library and the signature
// API send with SCardControl), the PIN records of PC_to_RDR_Secure, and the plain rules of the
// vendor requests: the display language and the checks of a PIN command.
#pragma once

#include <vector>

#include "ccid_messages.h"

namespace zorccid {

inline constexpr ULONG IOCTL_CCID_DRIVER_INFO = 0x00222000;
inline constexpr ULONG IOCTL_CCID_GET_CLASS_DESCRIPTOR = 0x00222004;
inline constexpr ULONG IOCTL_CCID_VERIFY_PIN = 0x00222010;
inline constexpr ULONG IOCTL_CCID_MODIFY_PIN = 0x00222014;
inline constexpr ULONG IOCTL_CCID_GET_READER_INDEX = 0x0022201C;
inline constexpr ULONG IOCTL_CCID_GET_IDENTITY_WORD = 0x0022207C;
inline constexpr ULONG IOCTL_CCID_LOCK_CARD = 0x0022A00B;
inline constexpr ULONG IOCTL_CCID_UNLOCK_CARD = 0x0022A00F;
inline constexpr ULONG IOCTL_CCID_SET_OPERATING_MODE = 0x0022A018;
// The PIN-pad handler's codes lie in 0x00223000..0x00223054.
inline constexpr ULONG IOCTL_CCID_PINPAD_FIRST = 0x00223000;
inline constexpr ULONG IOCTL_CCID_PINPAD_LAST = 0x00223054;

// The answer of IOCTL_CCID_DRIVER_INFO: u16 12, u16 2011, "CCID".
inline constexpr UCHAR kDriverInfo[8] = {0x0C, 0x00, 0xDB, 0x07, 'C', 'C', 'I', 'D'};

// The driver's identity value of IOCTL_CCID_GET_IDENTITY_WORD, a build setting; its request
// needs exactly this much room.
#ifndef ZORCCID_IDENTITY_WORD
#define ZORCCID_IDENTITY_WORD 0x5A4F5256
#endif
inline constexpr ULONG kIdentityWord = ZORCCID_IDENTITY_WORD;
inline constexpr ULONG kIdentityWordRoom = 7;

// "Wrong parameters P1-P2": what a vendor request of the wrong size answers.
inline constexpr UCHAR kWrongParameters[2] = {0x6B, 0x80};

// The CCID abPINDataStructure records, as the bytes that go to the reader; multi-byte fields
// little-endian, read through le16.
struct USB_CCID_PIN_VERIFY_STRUCTURE {
    static constexpr ULONG kSize = 14;
    static constexpr ULONG kTimeOut = 0;
    static constexpr ULONG kLangId = 8;
    UCHAR bytes[kSize];
};
struct USB_CCID_PIN_MODIFY_STRUCTURE {
    static constexpr ULONG kSize = 19;
    static constexpr ULONG kTimeOut = 0;
    static constexpr ULONG kLangId = 11;
    UCHAR bytes[kSize];
};

// bPINOperation of PC_to_RDR_Secure.
inline constexpr UCHAR kPinOperationVerify = 0;
inline constexpr UCHAR kPinOperationModify = 1;
// bPINSupport bits.
inline constexpr UCHAR kPinSupportVerify = 0x01;
inline constexpr UCHAR kPinSupportModify = 0x02;

// The language a display reader gets for the caller's LANGID x, from the reader's language
// list and the system's default locale.
USHORT ReaderLanguage(USHORT x, const std::vector<USHORT>& list, USHORT systemLocale);

// A PIN command's APDU under T=0: at least the four header bytes, and a fifth byte that names
// the data behind it (Lc + 5, or + 6 with Le).
bool PinApduFitsT0(const UCHAR* apdu, ULONG length);

// The PIN entry's wait: bTimeOut seconds (at least minimumMs), 60 s for bTimeOut 0; 0 (no
// limit) when the reader cannot abort a command.
ULONG PinTimeoutMs(UCHAR bTimeOut, ULONG minimumMs, bool abortSupported);

}  // namespace zorccid
