// Byte strings of the signature-card code: APDUs, responses, card data and error codes all
// travel as C_Bytelist, with the few helpers every layer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zv::bnkseal {

using C_Bytelist = std::basic_string<std::uint8_t>;

// Builds a byte string from a brace list: bytes({0x90, 0x00}).
C_Bytelist bytes(std::initializer_list<std::uint8_t> list);

// "0"-"9", "a"-"f" for 0-15, "?" above.
char hexDigit(unsigned value);

// Trace form: 'xx xx ' in lower case between apostrophes; '' for an empty string.
std::string toHexTrace(const C_Bytelist& s);

// Appends the value's lowest n bytes, most significant first; bytes beyond the fourth are 0.
void appendBigEndian(C_Bytelist& s, std::uint32_t value, std::size_t n);

// Big-endian value of the bytes; of a longer string the last four count. 0 for none.
std::uint32_t bytesToUInt(const C_Bytelist& s);

// The last n bytes, or the whole string when it is shorter.
C_Bytelist rightBytes(const C_Bytelist& s, std::size_t n);

// Cuts the first n bytes (all when shorter) off s and returns them.
C_Bytelist splitHead(C_Bytelist& s, std::size_t n);

// Cuts the last n bytes off s and returns them; when n >= length, returns all of s.
C_Bytelist splitTail(C_Bytelist& s, std::size_t n);

// Unsigned comparison of s with text[0..n): -1, 0 or 1; a prefix is the smaller.
int compareBytes(const C_Bytelist& s, std::span<const std::uint8_t> text);
int compareBytes(const C_Bytelist& s, const char* text, std::size_t n);

// Overwrites the bytes (in a way the compiler keeps) and empties the string: for buffers that
// held a secret, such as a password typed on the PC.
void wipe(C_Bytelist& s);
void wipe(std::span<std::uint8_t> s);

// Value of an environment variable, empty when it is not set.
std::string getEnvString(const char* name);

}  // namespace zv::bnkseal
