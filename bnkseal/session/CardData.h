// The card data that the reader layer's initialisation returns, taken apart and checked as a
// whole before a session takes any of it: activation ID 4, EF_ID 24, EF_GDO 12, the modulus
// lengths of SK.CH.DS, SK.CH.AUT and SK.CH.KE (2 each, big-endian), the minimum CSA password
// length 1, the length n of EF_SSD 2, EF_SSD n. From EF_SSD come the supported paddings (the A1
// records naming an MSE SET of a padding) and the key flag (the key-encipherment file 1C 50: no
// key of its own, 1C 20: one of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/Bytelist.h"
#include "reader/Results.h"

namespace zv::bnkseal {

struct CardData {
    C_Bytelist activationID, efId, efGdo, efSsd;
    std::uint16_t modDS = 0, modAUT = 0, modKE = 0;
    std::uint8_t minCSAPwdLength = 0;
    std::uint8_t keyFlag = 0;
    std::vector<int> paddings;
};

struct CardDataCheck {
    bool ok = false;
    C_BnkSealResult result;  // when not ok: 1 / 03 or 3 / 01 01
    std::string reason;      // when not ok: the reason of the exit line
};

// previousSsd stands in for an empty EF_SSD in data (an earlier initialisation's). The supported
// paddings are traced as they are found.
CardDataCheck readCardData(const C_Bytelist& data, const C_Bytelist& previousSsd, CardData& out);

// The paddings the A1 records at the top level of EF_SSD name, in their order.
std::vector<int> supportedPaddings(const C_Bytelist& efSsd);

}  // namespace zv::bnkseal
