// Card commands that several session operations send as they stand.
#pragma once

#include "reader/Results.h"

namespace zv::bnkseal {

inline const C_Bytelist kSelectMf = {0x00, 0xA4, 0x00, 0x0C};

}  // namespace zv::bnkseal
