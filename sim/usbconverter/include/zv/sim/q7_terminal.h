// The second reader family as its converter driver meets it: a CT-BCS terminal on the T=1 block
// link (the block reader with the terminal's own commands and its product name in the
// information file) behind the second converter (product 0x0200).
//
//   auto terminal = std::make_shared<zv::sim::BlockReader>(zv::sim::q7TerminalOptions());
//   auto converter = std::make_shared<zv::sim::UsbConverterModel>(terminal,
//       zv::sim::q7ConverterOptions(), schedule, now);
#pragma once

#include "zv/sim/block_reader.h"
#include "zv/sim/usb_converter.h"

namespace zv::sim {

inline BlockReaderOptions q7TerminalOptions() {
    BlockReaderOptions o;
    o.manufacturer = "ZORVA Chipkartenterminal Q7 Pro";
    o.q7Commands = true;
    o.pnpString.clear();  // behind the converter the terminal announces nothing on the line
    return o;
}

inline UsbConverterOptions q7ConverterOptions() {
    UsbConverterOptions o;
    o.productId = 0x0200;
    return o;
}

}  // namespace zv::sim
