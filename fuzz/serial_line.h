// A terminal on a serial line for the fuzz targets of the serial road: its port is open on an
// in-memory line (virtual time, so every time-out passes at once) whose other end answers each
// frame the host writes with the next piece of the input, and nothing once they are spent.
#pragma once

#include <memory>

#include "CTContext.h"
#include "Port.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "serial32.h"
#include "zv/platform/memory_serial.h"
#include "zv/sim/serial_reader.h"

namespace zvfuzz {

struct SerialTerminal {
    std::shared_ptr<zv::sim::ScriptedDevice> device = std::make_shared<zv::sim::ScriptedDevice>();
    std::shared_ptr<zv::platform::MemorySerialLine> line =
        std::make_shared<zv::platform::MemorySerialLine>();
    CTContext ctx;

    // Once per process, from LLVMFuzzerInitialize.
    SerialTerminal() {
        PrivateFolder();
        UseVirtualClock();
        zv::sim::connect(line, device);
        zv::platform::plugMemorySerialLine(9, line);
        ctx.portClass = PORT_COM;
        SerialOpen(&ctx.portRecord, "COM9");
    }

    // A fresh start for one input: the reader's answers, and the link as after its reset.
    void script(Input& in, std::size_t pieces) {
        device->answers.clear();
        for (std::size_t i = 0; i < pieces && !in.empty(); ++i)
            device->answers.push_back({in.piece()});
        ctx.ResponseTimeout = 1000;
    }
};

}  // namespace zvfuzz
