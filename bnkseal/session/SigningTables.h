// The algorithms of the signature road, as data: the signature OIDs with the card's algorithm
// and hash references, the hash OIDs with the hash reference and the data bytes of one PSO HASH.
// OIDs are compared as whole texts, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader/Bytelist.h"

namespace zv::bnkseal {

struct SignatureOid {
    const char* text;
    std::uint8_t dst;  // MSE SET DST
    std::uint8_t ht;   // MSE SET HT
};
inline constexpr SignatureOid kSignatureOids[] = {
    {"1.2.840.113549.1.1.5", 0x12, 0x10},          {"1.2.840.113549.1.1.11", 0x42, 0x40},
    {"1.2.840.113549.1.1.12", 0x52, 0x50},         {"1.2.840.113549.1.1.13", 0x62, 0x60},
    {"1.2.840.113549.1.1.10-SHA-256", 0x45, 0x40}, {"1.2.840.113549.1.1.10-SHA-384", 0x55, 0x50},
    {"1.2.840.113549.1.1.10-SHA-512", 0x65, 0x60}, {"1.3.36.3.4.3.2.2", 0x21, 0x20},
};

struct HashOid {
    const char* text;
    std::uint8_t ht;
    // Data bytes per PSO HASH: three 64-byte blocks, or one 128-byte block of SHA-384/512.
    std::size_t blockSize;
};
inline constexpr HashOid kHashOids[] = {
    {"1.3.14.3.2.26", 0x10, 192},          {"2.16.840.1.101.3.4.2.1", 0x40, 192},
    {"2.16.840.1.101.3.4.2.2", 0x50, 128}, {"2.16.840.1.101.3.4.2.3", 0x60, 128},
    {"1.3.36.3.2.1", 0x20, 192},
};

const SignatureOid* findSignatureOid(const C_Bytelist& oid);
const HashOid* findHashOid(const C_Bytelist& oid);
// 00 22 41 B6 03 80 01 <reference> and 00 22 41 AA 03 80 01 <reference>.
C_Bytelist mseSetDst(std::uint8_t reference);
C_Bytelist mseSetHt(std::uint8_t reference);

}  // namespace zv::bnkseal
