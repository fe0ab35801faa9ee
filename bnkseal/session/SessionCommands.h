// Card commands that the password, notepad and certificate operations of a session send
// themselves, through C_BnkSeal::TransparentCmd (with those of CardCommands.h).
#pragma once

#include <cstdint>

#include "reader/Bytelist.h"
#include "session/CardCommands.h"

namespace zv::bnkseal::sessioncmd {

inline const C_Bytelist kRestoreSE1 = {0x00, 0x22, 0xF3, 0x01};
inline const C_Bytelist kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x00};
// The CSA password's record in EF 0015 (its retry counter is the same record of EF 0016).
inline const C_Bytelist kSeekCsaRecord = {0x00, 0xA2, 0x01, 0x07, 0x04,
                                          0x04, 0x02, 0x0E, 0x03, 0x00};
inline const C_Bytelist kSelectNotepad = {0x00, 0xA4, 0x04, 0x0C, 0x09, 0xD2, 0x76,
                                          0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00};

// SELECT EF by its 2-byte identifier.
inline C_Bytelist selectEf(const C_Bytelist& fileId) {
    C_Bytelist c = {0x00, 0xA4, 0x02, 0x0C, static_cast<std::uint8_t>(fileId.size())};
    c += fileId;
    return c;
}

inline C_Bytelist selectEf(std::uint8_t high, std::uint8_t low) {
    return selectEf(C_Bytelist{high, low});
}

// READ RECORD n of the selected EF.
inline C_Bytelist readRecord(std::uint8_t n) { return {0x00, 0xB2, n, 0x04, 0x00}; }

}  // namespace zv::bnkseal::sessioncmd
