// What the reader layers' fixtures share: a serial line under the library's serial callback that
// keeps what the reader model sent until a read takes it, records the serial requests, and reads
// the time off the virtual clock.
#pragma once

#include <chrono>
#include <deque>
#include <span>
#include <vector>

#include "zv/platform/clock.h"
#include "zv/sim/serial_reader.h"
#include "zv/smclib/smclib.h"

namespace zvdrvtest {

struct SerialCall {
    ULONG code;
    std::vector<UCHAR> data;
};

class ScriptedLine : public zv::sim::ReaderOutput {
  public:
    std::deque<UCHAR> stream;  // what the reader sent, not read yet
    std::vector<SerialCall> serial;
    zv::platform::VirtualClock* clock = nullptr;

    void send(std::span<const uint8_t> bytes, zv::sim::microseconds) override {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    void setDsr(bool, zv::sim::microseconds) override {}
    zv::sim::microseconds now() const override {
        return clock ? std::chrono::duration_cast<zv::sim::microseconds>(clock->elapsed())
                     : zv::sim::microseconds(0);
    }
    // SMARTCARD_READ: as much as the reply buffer takes. Each read takes some line time, so that
    // waits move the clock on.
    NTSTATUS read(PSMARTCARD_EXTENSION e) {
        if (clock) clock->advance(std::chrono::milliseconds(10));
        ULONG n = 0;
        while (n < e->SmartcardReply.BufferLength && !stream.empty()) {
            e->SmartcardReply.Buffer[n++] = stream.front();
            stream.pop_front();
        }
        e->SmartcardReply.BufferLength = n;
        return n ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
};

}  // namespace zvdrvtest
