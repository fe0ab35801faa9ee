// Card commands that several session operations send as they stand.
#pragma once

#include "reader/Results.h"

namespace zv::bnkseal {

inline const C_Bytelist kSelectMf = {0x00, 0xA4, 0x00, 0x0C};
inline const C_Bytelist kSelectDfSig = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2,
                                        0x76, 0x00, 0x00, 0x66, 0x01};

}  // namespace zv::bnkseal
