// An in-memory serial line for tests and the simulator: the host side is a SerialPort (opened
// through openSerialPort once the line is plugged in under a COM number), the other side is a
// peer (a simulated reader) that hears what the host writes and how it drives DTR and RTS, and
// answers with bytes and with DSR and CTS, each at a time of its choosing. A pty has no modem
// lines; this line has them, keeps a log of everything on it, and runs on the process clock, so
// line-level timing (a DTR pulse, a DSR poll, a per-character time-out) is tested on virtual
// time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zv/platform/clock.h"
#include "zv/platform/serial.h"

namespace zv::platform {

class MemorySerialLine;

// The device at the other end. Called on the host's thread, outside the line's lock, so it may
// call back into the line (send, setDsr, ...).
class SerialPeer {
  public:
    virtual ~SerialPeer() = default;
    virtual void onHostBytes(MemorySerialLine& line, std::span<const std::uint8_t> bytes) = 0;
    virtual void onModemLines(MemorySerialLine&, bool /*dtr*/, bool /*rts*/) {}
    virtual void onSettings(MemorySerialLine&, const SerialSettings&) {}
};

struct LineEvent {
    enum class Kind {
        Open,
        Close,
        Settings,
        Timeouts,
        Dtr,
        Rts,
        Dsr,
        Cts,
        Purge,
        HostWrite,  // bytes the host wrote
        HostRead,   // bytes a host read took
        PeerSend,   // bytes the peer put on the line (they arrive at the host at `at`)
    };
    std::chrono::microseconds at;  // line time: since the line was made
    Kind kind;
    std::vector<std::uint8_t> bytes{};
    bool on = false;            // Dtr, Rts, Dsr, Cts
    std::uint32_t flags = 0;    // Purge
    SerialSettings settings{};  // Settings
    SerialTimeouts timeouts{};  // Timeouts
};

// The calls of the host side that a test can make fail once or more, as a broken driver would.
enum class LineOp {
    Open,
    GetSettings,
    SetSettings,
    SetTimeouts,
    SetDtr,
    SetRts,
    ModemStatus,
    Purge,
    Read,
    Write
};

class MemorySerialLine : public std::enable_shared_from_this<MemorySerialLine> {
  public:
    // clock: the line's time; null takes the process clock at each use.
    explicit MemorySerialLine(Clock* clock = nullptr);
    ~MemorySerialLine();
    MemorySerialLine(const MemorySerialLine&) = delete;
    MemorySerialLine& operator=(const MemorySerialLine&) = delete;

    void attach(std::shared_ptr<SerialPeer> peer);

    // ---- The peer's side
    // Bytes that reach the host `after` from now, all at once.
    void send(std::span<const std::uint8_t> bytes,
              std::chrono::microseconds after = std::chrono::microseconds(0));
    // Bytes that reach the host one by one, the first `after` from now, then one every
    // `perByte`.
    void sendPaced(std::span<const std::uint8_t> bytes, std::chrono::microseconds after,
                   std::chrono::microseconds perByte);
    void setDsr(bool on, std::chrono::microseconds after = std::chrono::microseconds(0));
    void setCts(bool on, std::chrono::microseconds after = std::chrono::microseconds(0));
    bool dtr() const;
    bool rts() const;
    bool isOpen() const;
    SerialSettings settings() const;
    std::chrono::microseconds now() const;  // line time

    // ---- For tests
    void failNext(LineOp op, std::uint32_t error, int times = 1);
    std::vector<LineEvent> log() const;
    void clearLog();
    // One line per event: "<ms>.<us> <kind> <detail>".
    std::string logText() const;
    int openCount() const;
    std::size_t pendingBytes() const;  // sent by the peer, not yet read by the host

    // ---- The host's side (what openSerialPort uses)
    std::uint32_t open(std::unique_ptr<SerialPort>& out);

  private:
    friend class MemorySerialPortHandle;
    using Time = Clock::Monotonic;
    struct Arrival {
        Time at;
        std::uint8_t byte;
    };
    struct ModemChange {
        Time at;
        std::uint32_t bit;
        bool on;
    };

    Clock& clock() const;
    Time timeNow() const;
    std::chrono::microseconds lineTime(Time t) const;
    void logLocked(LineEvent e);
    std::uint32_t takeFault(LineOp op);
    void applyModemChangesLocked(Time now);
    // Waits until `deadline` or until a byte has arrived that the read may take.
    void waitLocked(std::unique_lock<std::mutex>& lock, Time deadline, bool forever);

    // Host calls, on the open handle.
    std::uint32_t hostGetSettings(SerialSettings& out);
    std::uint32_t hostSetSettings(const SerialSettings& s);
    std::uint32_t hostSetTimeouts(const SerialTimeouts& t);
    std::uint32_t hostSetLine(LineEvent::Kind kind, bool on);
    std::uint32_t hostModemStatus(std::uint32_t& bits);
    std::uint32_t hostPurge(std::uint32_t flags);
    std::uint32_t hostRead(std::span<std::uint8_t> buffer, std::size_t& got);
    std::uint32_t hostWrite(std::span<const std::uint8_t> data, std::size_t& written);
    void hostClose();
    void notifyModem();

    Clock* m_clock;
    Time m_start;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::shared_ptr<SerialPeer> m_peer;
    bool m_open = false;
    int m_openCount = 0;
    SerialSettings m_settings{};
    SerialTimeouts m_timeouts{};
    bool m_dtr = false;
    bool m_rts = false;
    std::uint32_t m_modem = 0;  // kModemCts, kModemDsr
    std::deque<Arrival> m_toHost;
    std::vector<ModemChange> m_modemChanges;
    std::map<LineOp, std::pair<std::uint32_t, int>> m_faults;
    std::vector<LineEvent> m_log;
};

// Plugs a line in under "COM<n>" for openSerialPort and probeSerialPort; null unplugs it. False
// for a number out of range.
bool plugMemorySerialLine(int comNumber, std::shared_ptr<MemorySerialLine> line);
void unplugAllMemorySerialLines();

}  // namespace zv::platform
