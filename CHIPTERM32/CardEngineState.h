// State of the host-side card engine for native-protocol readers, one per terminal (the
// CTContext's cardEngine), used under the terminal's mutex.
#pragma once

#include <cstdint>

// Transmission parameters of one card slot; several fields mean something else per protocol.
struct CardParameters {
    uint8_t Di = 1;
    uint8_t Fi = 1;
    uint8_t EtuUs = 0;
    uint8_t ExtraGuard = 0;  // 0xFF: the minimum guard time was asked for
    uint32_t BwtMs = 0;
    uint32_t WaitValue = 0;
    uint8_t Limit = 0;
    uint8_t Wi = 0;       // T=0: WI; T=1: CWI; T=14: link state
    uint8_t T0Ready = 0;  // T=0: usable; T=14: send sequence number
    uint8_t T14Aux = 0;
    uint32_t BwtBaseMs = 0;
    uint8_t T1State = 0;  // 0 not started, 1 ready, 2 resynchronisation needed, 3 failed
    uint8_t Ifsc = 32;
    uint16_t BwtPlusOne = 0;
    uint16_t WtxFactor = 1;
    uint32_t HostSeq = 0;
    uint32_t CardSeq = 0;
};

struct CardEngineState;
// Sets the indicator bits 0 and 4 from bits; the others stay.
void SetIndicatorBits(CardEngineState& engine, uint8_t bits);

struct CardEngineState {
    CardParameters Current;
    CardParameters SlotSaved[2];
    uint8_t PpsNeeded[2] = {};  // per slot: make a PPS before the next card command
    uint8_t AtrValid[2] = {};
    uint8_t CurrentSlot = 0;
    uint8_t Buffer[260] = {};
    uint16_t BufferLength = 0;  // bytes of the last answer in Buffer (an ATR, a block)
    uint8_t CardFresh = 0;      // a card was just activated and has carried no command yet
    uint8_t IndicatorBits = 0;  // bits 0 and 4
    uint8_t IndicatorAuto = 0;
    uint8_t T1Crc = 0;
    uint8_t T14Toggle = 0;
};

inline void SetIndicatorBits(CardEngineState& engine, uint8_t bits) {
    engine.IndicatorBits = static_cast<uint8_t>((engine.IndicatorBits & ~0x11) | (bits & 0x11));
}
