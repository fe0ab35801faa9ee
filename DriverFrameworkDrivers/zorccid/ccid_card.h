// What the protocol handlers decide from a card's bytes and the reader's class descriptor, as
// plain functions: the ATR's interface bytes with the rates the reader can run, the voltages of
// a power-up, the PPS request and the check of its answer, the SetParameters protocol data,
// and the CCID errors as NTSTATUS. The handler classes send the messages around them.
#pragma once

#include <vector>

#include "zv/kernel/wdm.h"

namespace zorccid {

// The ATR as the handler keeps it; entry i of TA..TD is the byte of group i (0 unused).
struct AtrInterface {
    UCHAR ts = 0, t0 = 0;
    UCHAR historical[15] = {};
    UCHAR historicalLength = 0;
    UCHAR ta[16] = {}, tb[16] = {}, tc[16] = {}, td[16] = {};
    ULONG f = 372, d = 1;
    UCHAR clockStop = 0;
    UCHAR classIndicator = 1;  // class A
    UCHAR firstProtocol = 0;   // T of TD1
};

// The values before a parse: TA1 0x11, TA3 0x01, TB1 0x45, everything else 0.
void ResetAtrInterface(AtrInterface* a);

// Reads the ATR (an inverse-convention ATR beginning 03 is converted first) into a, lowering
// TA1's Di until the card's fastest rate fits maxDataRate (bit/s). false: TS is neither 3B nor
// 3F, an announced interface or historical byte lies past the end, 15 groups, TD1 names T=15,
// or a class indicator outside 1..7. Nothing past length is read.
bool ParseAtr(const UCHAR* atr, ULONG length, ULONG maxDataRate, AtrInterface* a);

// Fi, Di and fmax (kHz) by TA1's nibbles; RFU entries are 0.
ULONG FiOf(UCHAR index);
ULONG DiOf(UCHAR index);
ULONG FmaxOf(UCHAR index);

// ---- voltages (bPowerSelect: 0 automatic, 1 5.0 V, 2 3.0 V, 3 1.8 V) ----------------------------

inline constexpr ULONG kFeatureAutoActivation = 0x4;
inline constexpr ULONG kFeatureAutoVoltage = 0x8;

struct VoltagePlan {
    UCHAR powerSelect = 0;  // the first power-on's
    UCHAR nextStart = 1;    // where the step down starts after an automatic power-on
    UCHAR allowed = 0;      // bit c - 1 for voltage code c
};
VoltagePlan FirstVoltage(ULONG features, UCHAR voltageSupport);
// The voltages of a class indicator (1 A, 2 B, 4 C and their sums), as the allowed-mask bits.
inline UCHAR ClassVoltages(UCHAR classIndicator) { return classIndicator & 0x07; }
inline bool ClassAllows(UCHAR classIndicator, UCHAR powerSelect) {
    return powerSelect >= 1 && powerSelect <= 3 &&
           (ClassVoltages(classIndicator) & (1u << (powerSelect - 1))) != 0;
}
// The next voltage after `used` (0: automatic, then the plan's start): the first lower code
// towards 5.0 V that the mask allows; 0 when 5.0 V was tried or none is left.
UCHAR NextVoltage(UCHAR used, UCHAR nextStart, UCHAR allowed);

// ---- protocol and parameter selection -------------------------------------------------------

// PPSS FF, PPS0 0x10 | T, PPS1, PCK.
void BuildPps(UCHAR t, UCHAR fidi, UCHAR out[4]);
// The card's answer to that request: the Fi/Di byte in force afterwards (0x11 when the card
// left PPS1 out), or false for an answer the handler refuses.
bool CheckPpsAnswer(const UCHAR* answer, ULONG length, UCHAR t, UCHAR sentFidi,
                    UCHAR* negotiatedFidi);

struct ParameterInputs {
    ULONG protocol = 1;  // SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1
    UCHAR fidi = 0x11;   // bmFindexDindex
    UCHAR n = 0;         // extra guard time
    UCHAR wi = 10;       // T=0 WI
    UCHAR bwi = 4, cwi = 13;
    bool crc = false;
    UCHAR ifsc = 32;
    UCHAR clockStop = 0;  // already 0 unless the reader stops the clock (dwFeatures 0x100)
    bool tpdu = false;    // the reader exchanges TPDUs
    UCHAR ta1 = 0x11;     // the ATR's TA1
};
// bProtocolNum and abProtocolData (5 bytes for T=0, 7 for T=1) of PC_to_RDR_SetParameters.
UCHAR SetParametersData(const ParameterInputs& in, std::vector<UCHAR>* data);

// The reply's failure as NTSTATUS (USB_CCID_REPLY_HEADER of at least 10 bytes).
NTSTATUS MapCcidErrorToNtStatus(const UCHAR* reply);

}  // namespace zorccid
