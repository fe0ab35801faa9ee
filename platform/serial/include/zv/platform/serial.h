// Serial ports as the Windows communications functions give them: line settings, the modem lines
// DTR/RTS (set) and CTS/DSR (read), purging, and reads that end on the interval, multiplier and
// constant time-outs. A "COM<n>" name reaches either a tty (termios, non-standard rates through
// termios2) from the COM port map of platform/device, or an in-memory line that a test or the
// simulator plugged in under that number (memory_serial.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zv/platform/winerror.h"

namespace zv::platform {

enum class Parity : std::uint8_t { None, Odd, Even };

// What the port's settings record holds that our callers use.
struct SerialSettings {
    std::uint32_t baud = 9600;
    std::uint8_t dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    std::uint8_t stopBits = 1;  // 1 or 2
    bool parityCheck = false;   // received characters with a parity error count as errors
    // The lines the port drives while the settings are in force ("enable" control); the
    // escape functions below change them in between.
    bool dtr = true;
    bool rts = true;
    bool operator==(const SerialSettings&) const = default;
};

// "9600,E,8,1"-style text, for traces and line logs.
std::string describeSettings(const SerialSettings& s);

// Time-outs in milliseconds. A read ends when the count asked for has arrived, when
// readMultiplier x count + readConstant has passed since the read began (no total limit when
// both are 0), or when readInterval passes between two bytes after the first (0: no interval
// limit). readInterval = kReadIntervalNone with both totals 0 returns at once with what is there.
struct SerialTimeouts {
    std::uint32_t readInterval = 0;
    std::uint32_t readMultiplier = 0;
    std::uint32_t readConstant = 0;
    std::uint32_t writeMultiplier = 0;
    std::uint32_t writeConstant = 0;
    bool operator==(const SerialTimeouts&) const = default;
};
inline constexpr std::uint32_t kReadIntervalNone = 0xFFFFFFFF;

// Modem status bits as the Windows modem status reports them.
inline constexpr std::uint32_t kModemCts = 0x10;
inline constexpr std::uint32_t kModemDsr = 0x20;
inline constexpr std::uint32_t kModemRing = 0x40;
inline constexpr std::uint32_t kModemRlsd = 0x80;

// Purge flags.
inline constexpr std::uint32_t kPurgeTxAbort = 0x1;
inline constexpr std::uint32_t kPurgeRxAbort = 0x2;
inline constexpr std::uint32_t kPurgeTxClear = 0x4;
inline constexpr std::uint32_t kPurgeRxClear = 0x8;

// One open port. Results are Windows error codes. Calls for one port come from one thread at a
// time; close() (or the destructor) may come from another while nothing else runs on it.
class SerialPort {
  public:
    virtual ~SerialPort() = default;

    virtual std::uint32_t getSettings(SerialSettings& out) = 0;
    // ERROR_INVALID_PARAMETER for a rate or a format the port cannot run.
    virtual std::uint32_t setSettings(const SerialSettings& s) = 0;
    virtual std::uint32_t setTimeouts(const SerialTimeouts& t) = 0;
    virtual std::uint32_t setQueues(std::size_t input, std::size_t output) = 0;

    virtual std::uint32_t setDtr(bool on) = 0;
    virtual std::uint32_t setRts(bool on) = 0;
    virtual std::uint32_t modemStatus(std::uint32_t& bits) = 0;

    virtual std::uint32_t purge(std::uint32_t flags) = 0;
    // Clears a line error (a parity error or an overrun) so that reading goes on.
    virtual std::uint32_t clearError() = 0;

    // got < buffer.size() after a time-out is no error.
    virtual std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) = 0;
    virtual std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) = 0;
};

// Opens "COM<n>" for reading and writing, exclusively: a second open, in this process or
// another, also by root, gets ERROR_ACCESS_DENIED while the port is open. An in-memory line
// plugged in under n comes before the tty of the COM port map. ERROR_FILE_NOT_FOUND for any
// other name and for ports that are not there. The settings stay as the port had them (a tty's
// kernel raises DTR and RTS on open, as a Windows port does not; the in-memory line changes no
// line until the first setSettings).
std::uint32_t openSerialPort(std::string_view name, std::unique_ptr<SerialPort>& out);

// Whether "COM<n>" is there, for listing ports: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or
// ERROR_ACCESS_DENIED for an in-memory line that is open. The port is never opened, so a reader
// on it sees no pulse of DTR or RTS (opening a tty raises both, closing it drops them).
std::uint32_t probeSerialPort(std::string_view name);

// The tty behind an open file descriptor, for the pty tests: the same port as openSerialPort
// gives for a tty, taking over fd.
std::unique_ptr<SerialPort> ttySerialPort(int fd);

}  // namespace zv::platform
