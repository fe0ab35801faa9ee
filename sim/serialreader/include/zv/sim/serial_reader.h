// What the simulated serial readers share: the way they reach a line (an in-memory serial line
// with modem lines, or the master side of a pty), a keypad that types scripted keys, and a
// card slot.
//
//   auto reader = std::make_shared<zv::sim::NativeReader>(zv::sim::NativeReaderOptions{});
//   auto line = std::make_shared<zv::platform::MemorySerialLine>();
//   zv::sim::connect(line, reader);            // or: zv::sim::PtyReaderRunner runner(pty, reader)
//   zv::platform::plugMemorySerialLine(3, line);   // the library opens "COM3"
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zv/platform/memory_serial.h"
#include "zv/sim/card.h"

namespace zv::sim {

using std::chrono::microseconds;

// Where a reader's answers go.
class ReaderOutput {
  public:
    virtual ~ReaderOutput() = default;
    // Bytes that reach the host `after` from now.
    virtual void send(std::span<const uint8_t> bytes, microseconds after) = 0;
    virtual void setDsr(bool on, microseconds after) = 0;
    virtual microseconds now() const = 0;  // the line's time
};

// A frame that stops for longer than this between two bytes is dropped: the next byte begins
// a new frame, as a reader's character time-out does.
inline constexpr microseconds kFrameGap{150000};

// A reader at byte level: it hears the host's bytes (in any pieces) and its modem lines.
class SerialReaderModel {
  public:
    virtual ~SerialReaderModel() = default;
    virtual void hostBytes(std::span<const uint8_t> bytes, ReaderOutput& out) = 0;
    virtual void modemLines(bool /*dtr*/, bool /*rts*/, ReaderOutput& /*out*/) {}
    virtual void lineSettings(const platform::SerialSettings& /*s*/, ReaderOutput& /*out*/) {}
};

// A device that answers each write of the host with the next scripted bytes (after a delay),
// and a DTR pulse (DTR coming on after it was off) with DSR and a plug-and-play string, as the
// test says: for the port driver's tests and the fuzz targets of what the host reads.
struct ScriptedDevice : SerialReaderModel {
    struct Answer {
        Bytes bytes;
        microseconds after{0};
    };
    std::deque<Answer> answers;
    std::optional<microseconds> dsrAfterDtr;
    Bytes pnp;
    microseconds pnpAfter{100000};
    bool dtr = false;
    bool fell = false;

    void hostBytes(std::span<const uint8_t> bytes, ReaderOutput& out) override;
    void modemLines(bool dtr, bool rts, ReaderOutput& out) override;
};

// The reader as the peer of an in-memory line.
void connect(const std::shared_ptr<platform::MemorySerialLine>& line,
             std::shared_ptr<SerialReaderModel> reader);

// The reader on the master side of a pty, served by a thread of its own until destroyed.
class PtyReaderRunner {
  public:
    PtyReaderRunner(int masterFd, std::shared_ptr<SerialReaderModel> reader);
    ~PtyReaderRunner();
    PtyReaderRunner(const PtyReaderRunner&) = delete;
    PtyReaderRunner& operator=(const PtyReaderRunner&) = delete;

  private:
    class Output;
    void run();

    int m_fd;
    std::shared_ptr<SerialReaderModel> m_reader;
    std::unique_ptr<Output> m_output;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// Keys of a reader's keypad, by their codes: 0-9 digits, 10 correction, 11 enter, 12 and 13
// the function keys, 14 cancel.
enum : uint8_t { kKeyCorrection = 10, kKeyEnter = 11, kKeyCancel = 14, kNoKey = 15 };

// Scripted key presses. Typed keys wait until the reader first looks for a key, then come one
// every `gap`. Characters: '0'-'9', '<' correction, 'E' enter, 'C' cancel, 'F' and 'G' the
// function keys.
class Keypad {
  public:
    void type(std::string_view keys, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    // The next key pressed by `now`, or kNoKey.
    uint8_t take(microseconds now);
    // When the next key will be pressed (after `now`), or nothing while none is typed.
    std::optional<microseconds> nextAt(microseconds now);
    std::size_t left() const;

  private:
    struct Press {
        uint8_t key;
        std::chrono::milliseconds gap;
    };
    mutable std::mutex m_mutex;
    std::deque<Press> m_keys;
    std::optional<microseconds> m_due;  // when the front key is pressed, once looked at
};

uint8_t keyCode(char c);

// A PIN entry on a reader's keypad, as both reader families run it: `count` PINs (1 for a
// verification, 3 for a change: old, new, new again), each ended by enter, with a limit on the
// time between two keys. `onKey` hears every key at its time.
struct PinEntryResult {
    enum class End { Done, Cancelled, TimedOut, Mismatch } end;
    std::vector<std::string> pins;
    microseconds at;  // line time when the entry ended
};
PinEntryResult collectPins(Keypad& keypad, std::size_t count, microseconds start,
                           microseconds keyLimit,
                           const std::function<void(uint8_t key, microseconds at)>& onKey);

// The PIN as a format byte codes it (low two bits): 2 a format-2 block (2L, BCD digits, F fill,
// 8 bytes), 1 ASCII digits, 0 packed BCD with F fill.
Bytes encodePin(uint8_t format, const std::string& pin);
// Writes the PIN of `format` into command at the insertion position (the PIN's place plus 2);
// false when it does not fit.
bool insertPin(Bytes& command, std::size_t position, uint8_t format, const std::string& pin);

}  // namespace zv::sim
