/*
 * Carries bytes and modem levels between a host handle and a peer through queues stamped with due
 * times on the line's clock. The handle forwards its calls to the line, which keeps its state and
 * its log under one mutex. Peer sends and modem changes are only queued; a host read, purge or
 * modem poll later compares their times with the current time. Host writes and DTR/RTS changes
 * reach the peer on the calling thread, after the mutex is released, because the peer may call
 * back into the line and the mutex is not recursive.
 */
#include "zv/platform/memory_serial.h"

#include <algorithm>
#include <cstdio>

namespace zv::platform {

using std::chrono::microseconds;

// The host side of an open line.
class MemorySerialPortHandle final : public SerialPort {
  public:
    explicit MemorySerialPortHandle(std::shared_ptr<MemorySerialLine> line)
        : m_line(std::move(line)) {}
    // Destroying the handle is what closes the line. The shared pointer keeps the line alive until
    // hostClose has returned, even if the handle held the last reference.
    ~MemorySerialPortHandle() override { m_line->hostClose(); }

    std::uint32_t getSettings(SerialSettings& out) override { return m_line->hostGetSettings(out); }
    std::uint32_t setSettings(const SerialSettings& s) override {
        return m_line->hostSetSettings(s);
    }
    std::uint32_t setTimeouts(const SerialTimeouts& t) override {
        return m_line->hostSetTimeouts(t);
    }
    // The arrival queue is an unbounded deque, so the sizes asked for have no effect.
    std::uint32_t setQueues(std::size_t, std::size_t) override { return ERROR_SUCCESS; }
    std::uint32_t setDtr(bool on) override { return m_line->hostSetLine(LineEvent::Kind::Dtr, on); }
    std::uint32_t setRts(bool on) override { return m_line->hostSetLine(LineEvent::Kind::Rts, on); }
    std::uint32_t modemStatus(std::uint32_t& bits) override {
        return m_line->hostModemStatus(bits);
    }
    std::uint32_t purge(std::uint32_t flags) override { return m_line->hostPurge(flags); }
    // Bytes here carry no parity or overrun state, so there is never an error to clear.
    std::uint32_t clearError() override { return ERROR_SUCCESS; }
    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) override {
        return m_line->hostRead(buffer, got);
    }
    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) override {
        return m_line->hostWrite(data, written);
    }

  private:
    std::shared_ptr<MemorySerialLine> m_line;
};

// m_clock has to be declared before m_start in the class, since clock() reads it while m_start is
// being initialised. The "this->" is needed because the parameter hides the member function.
MemorySerialLine::MemorySerialLine(Clock* clock) : m_clock(clock), m_start(this->clock().now()) {}

MemorySerialLine::~MemorySerialLine() = default;

Clock& MemorySerialLine::clock() const { return m_clock ? *m_clock : currentClock(); }

MemorySerialLine::Time MemorySerialLine::timeNow() const { return clock().now(); }

microseconds MemorySerialLine::lineTime(Time t) const {
    return std::chrono::duration_cast<microseconds>(t - m_start);
}

microseconds MemorySerialLine::now() const { return lineTime(timeNow()); }

void MemorySerialLine::attach(std::shared_ptr<SerialPeer> peer) {
    std::lock_guard guard(m_mutex);
    m_peer = std::move(peer);
}

// The caller holds m_mutex. Entries stand in the order they were recorded, not in time order: a
// delayed send is logged at once with its future arrival time, and a modem change is logged only
// when a poll applies it.
void MemorySerialLine::logLocked(LineEvent e) { m_log.push_back(std::move(e)); }

void MemorySerialLine::send(std::span<const std::uint8_t> bytes, microseconds after) {
    sendPaced(bytes, after, microseconds(0));
}

void MemorySerialLine::sendPaced(std::span<const std::uint8_t> bytes, microseconds after,
                                 microseconds perByte) {
    {
        std::lock_guard guard(m_mutex);
        // A negative delay counts as none, so nothing can arrive before the moment it was sent.
        Time at = timeNow() + std::max(after, microseconds(0));
        // A line delivers in order: nothing overtakes what is already on its way.
        if (!m_toHost.empty()) at = std::max(at, m_toHost.back().at);
        // The event carries the arrival time of the first byte only, after the ordering
        // adjustment. An empty send queues nothing but is still logged.
        LineEvent e{lineTime(at), LineEvent::Kind::PeerSend, {bytes.begin(), bytes.end()}};
        logLocked(std::move(e));
        // With after = 5 ms and perByte = 1 ms, three bytes arrive at 5, 6 and 7 ms. A further
        // send made right away with no delay starts at 7 ms, together with the last of them.
        for (std::uint8_t b : bytes) {
            m_toHost.push_back({at, b});
            at += std::max(perByte, microseconds(0));
        }
    }
    m_arrived.notify_all();
}

void MemorySerialLine::setDsr(bool on, microseconds after) {
    std::lock_guard guard(m_mutex);
    // The change is only queued; the level moves, and the log shows it, when the host next asks
    // for the modem status.
    m_modemChanges.push_back({timeNow() + std::max(after, microseconds(0)), kModemDsr, on});
}

void MemorySerialLine::setCts(bool on, microseconds after) {
    std::lock_guard guard(m_mutex);
    m_modemChanges.push_back({timeNow() + std::max(after, microseconds(0)), kModemCts, on});
}

// Brings m_modem up to the given time and drops the changes used; the caller holds m_mutex. If DSR
// is set to go on at 5 ms and off at 8 ms, a poll at 10 ms logs both edges at their own times, yet
// the host sees only the final off level.
void MemorySerialLine::applyModemChangesLocked(Time now) {
    // Changes may be queued with any delays, so they need sorting by time. The sort must be
    // stable: of two changes due at the same moment, the one queued later has to win.
    std::stable_sort(m_modemChanges.begin(), m_modemChanges.end(),
                     [](const ModemChange& a, const ModemChange& b) { return a.at < b.at; });
    auto due = m_modemChanges.begin();
    for (; due != m_modemChanges.end() && due->at <= now; ++due) {
        const bool was = (m_modem & due->bit) != 0;
        if (due->on) {
            m_modem |= due->bit;
        } else {
            m_modem &= ~due->bit;
        }
        // Setting a line to the level it already has leaves no event, so the log holds real edges
        // only.
        if (was != due->on) {
            LineEvent e{lineTime(due->at),
                        due->bit == kModemDsr ? LineEvent::Kind::Dsr : LineEvent::Kind::Cts};
            e.on = due->on;
            logLocked(std::move(e));
        }
    }
    m_modemChanges.erase(m_modemChanges.begin(), due);
}

bool MemorySerialLine::dtr() const {
    std::lock_guard guard(m_mutex);
    return m_dtr;
}

bool MemorySerialLine::rts() const {
    std::lock_guard guard(m_mutex);
    return m_rts;
}

bool MemorySerialLine::isOpen() const {
    std::lock_guard guard(m_mutex);
    return m_open;
}

SerialSettings MemorySerialLine::settings() const {
    std::lock_guard guard(m_mutex);
    return m_settings;
}

void MemorySerialLine::failNext(LineOp op, std::uint32_t error, int times) {
    std::lock_guard guard(m_mutex);
    // Replaces a fault still waiting for the same operation; the counts do not add up.
    m_faults[op] = {error, times};
}

// Uses up one planned failure for the operation and returns its error, or ERROR_SUCCESS if none is
// left. The caller holds m_mutex. Host calls ask this before they change the line, so a failed
// call leaves no event and no new state.
std::uint32_t MemorySerialLine::takeFault(LineOp op) {
    auto it = m_faults.find(op);
    if (it == m_faults.end() || it->second.second <= 0) return ERROR_SUCCESS;
    const std::uint32_t error = it->second.first;
    if (--it->second.second == 0) m_faults.erase(it);
    return error;
}

std::vector<LineEvent> MemorySerialLine::log() const {
    std::lock_guard guard(m_mutex);
    return m_log;
}

void MemorySerialLine::clearLog() {
    std::lock_guard guard(m_mutex);
    m_log.clear();
}

int MemorySerialLine::openCount() const {
    std::lock_guard guard(m_mutex);
    return m_openCount;
}

std::size_t MemorySerialLine::pendingBytes() const {
    std::lock_guard guard(m_mutex);
    // Counts bytes still on their way as well as those that have arrived.
    return m_toHost.size();
}

std::string MemorySerialLine::logText() const {
    // Indexed by the value of LineEvent::Kind, so the names must follow the order of the
    // enumerators; a new kind needs its name at the same position.
    static constexpr const char* kNames[] = {"open",  "close", "settings", "timeouts",
                                             "dtr",   "rts",   "dsr",      "cts",
                                             "purge", "write", "read",     "send"};
    std::string text;
    // log() returns a copy, so the mutex is not held while the text is built.
    for (const LineEvent& e : log()) {
        char head[48];
        // Times are in microseconds: 12345 prints as 12.345, padded on the left so that the
        // columns line up.
        std::snprintf(
            head, sizeof head, "%6lld.%03lld %s", static_cast<long long>(e.at.count() / 1000),
            static_cast<long long>(e.at.count() % 1000), kNames[static_cast<int>(e.kind)]);
        text += head;
        switch (e.kind) {
            case LineEvent::Kind::Settings:
                text += " " + describeSettings(e.settings);
                break;
            case LineEvent::Kind::Dtr:
            case LineEvent::Kind::Rts:
            case LineEvent::Kind::Dsr:
            case LineEvent::Kind::Cts:
                text += e.on ? " on" : " off";
                break;
            case LineEvent::Kind::Purge: {
                char f[16];
                std::snprintf(f, sizeof f, " %x", e.flags);
                text += f;
                break;
            }
            case LineEvent::Kind::Timeouts: {
                char t[80];
                // Only the three read values are printed; the write time-outs are left out.
                std::snprintf(t, sizeof t, " %u %u %u", e.timeouts.readInterval,
                              e.timeouts.readMultiplier, e.timeouts.readConstant);
                text += t;
                break;
            }
            // Write, read and send events list their bytes in hex. Open and close fall in here
            // too, with no bytes to print.
            default:
                for (std::uint8_t b : e.bytes) {
                    char h[4];
                    std::snprintf(h, sizeof h, " %02X", b);
                    text += h;
                }
        }
        text += '\n';
    }
    return text;
}

std::uint32_t MemorySerialLine::open(std::unique_ptr<SerialPort>& out) {
    {
        std::lock_guard guard(m_mutex);
        // A planned fault comes before the check for an open line, so it is used up even when the
        // open would have been denied anyway.
        if (const std::uint32_t fault = takeFault(LineOp::Open)) return fault;
        if (m_open) return ERROR_ACCESS_DENIED;
        m_open = true;
        ++m_openCount;
        logLocked({now(), LineEvent::Kind::Open});
    }
    // shared_from_this needs the line to be owned by a shared_ptr already; a line on the stack
    // cannot be opened.
    out = std::make_unique<MemorySerialPortHandle>(shared_from_this());
    return ERROR_SUCCESS;
}

void MemorySerialLine::hostClose() {
    bool changed;
    {
        std::lock_guard guard(m_mutex);
        // Settings, time-outs and unread bytes are kept, so the next open finds them as they were.
        m_open = false;
        logLocked({now(), LineEvent::Kind::Close});
        // The port's driver lets both lines fall when the handle goes.
        changed = m_dtr || m_rts;
        // The event's "on" defaults to false, which records the fall.
        if (m_dtr) logLocked({now(), LineEvent::Kind::Dtr});
        if (m_rts) logLocked({now(), LineEvent::Kind::Rts});
        m_dtr = m_rts = false;
    }
    if (changed) notifyModem();
}

// Tells the peer the current DTR and RTS levels. Must be called without m_mutex, which it takes
// itself. The local shared_ptr keeps the peer alive through the call even if attach replaces it
// meanwhile.
void MemorySerialLine::notifyModem() {
    std::shared_ptr<SerialPeer> peer;
    bool dtr, rts;
    {
        std::lock_guard guard(m_mutex);
        peer = m_peer;
        dtr = m_dtr;
        rts = m_rts;
    }
    if (peer) peer->onModemLines(*this, dtr, rts);
}

std::uint32_t MemorySerialLine::hostGetSettings(SerialSettings& out) {
    std::lock_guard guard(m_mutex);
    if (const std::uint32_t fault = takeFault(LineOp::GetSettings)) return fault;
    out = m_settings;
    return ERROR_SUCCESS;
}

std::uint32_t MemorySerialLine::hostSetSettings(const SerialSettings& s) {
    // Checked before the fault is taken, so a rejected format does not use up a planned failure.
    if (s.dataBits < 5 || s.dataBits > 8 || (s.stopBits != 1 && s.stopBits != 2) || s.baud == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<SerialPeer> peer;
    bool linesChanged;
    {
        std::lock_guard guard(m_mutex);
        if (const std::uint32_t fault = takeFault(LineOp::SetSettings)) return fault;
        m_settings = s;
        LineEvent e{now(), LineEvent::Kind::Settings};
        e.settings = s;
        logLocked(std::move(e));
        // Settings also drive DTR and RTS, so the old levels are compared and logged before they
        // are overwritten below.
        linesChanged = m_dtr != s.dtr || m_rts != s.rts;
        if (m_dtr != s.dtr) {
            LineEvent d{now(), LineEvent::Kind::Dtr};
            d.on = s.dtr;
            logLocked(std::move(d));
        }
        if (m_rts != s.rts) {
            LineEvent r{now(), LineEvent::Kind::Rts};
            r.on = s.rts;
            logLocked(std::move(r));
        }
        m_dtr = s.dtr;
        m_rts = s.rts;
        peer = m_peer;
    }
    // The peer hears of the new settings first, then of the line levels. Both calls come after the
    // state is stored, so a peer that queries the line sees the new values.
    if (peer) peer->onSettings(*this, s);
    if (linesChanged) notifyModem();
    return ERROR_SUCCESS;
}

std::uint32_t MemorySerialLine::hostSetTimeouts(const SerialTimeouts& t) {
    std::lock_guard guard(m_mutex);
    if (const std::uint32_t fault = takeFault(LineOp::SetTimeouts)) return fault;
    // Setting the same values again is not logged, which keeps repeated calls out of the log.
    if (!(t == m_timeouts)) {
        LineEvent e{now(), LineEvent::Kind::Timeouts};
        e.timeouts = t;
        logLocked(std::move(e));
    }
    m_timeouts = t;
    return ERROR_SUCCESS;
}

std::uint32_t MemorySerialLine::hostSetLine(LineEvent::Kind kind, bool on) {
    bool changed;
    {
        std::lock_guard guard(m_mutex);
        if (const std::uint32_t fault =
                takeFault(kind == LineEvent::Kind::Dtr ? LineOp::SetDtr : LineOp::SetRts)) {
            return fault;
        }
        bool& line = kind == LineEvent::Kind::Dtr ? m_dtr : m_rts;
        changed = line != on;
        line = on;
        if (changed) {
            LineEvent e{now(), kind};
            e.on = on;
            logLocked(std::move(e));
        }
    }
    // The peer hears edges only; driving a line to the level it already has succeeds without a
    // call.
    if (changed) notifyModem();
    return ERROR_SUCCESS;
}

std::uint32_t MemorySerialLine::hostModemStatus(std::uint32_t& bits) {
    std::lock_guard guard(m_mutex);
    if (const std::uint32_t fault = takeFault(LineOp::ModemStatus)) return fault;
    // Queued changes must be applied first, or the host would read levels from the previous poll.
    applyModemChangesLocked(timeNow());
    bits = m_modem;
    return ERROR_SUCCESS;
}

std::uint32_t MemorySerialLine::hostPurge(std::uint32_t flags) {
    std::lock_guard guard(m_mutex);
    if (const std::uint32_t fault = takeFault(LineOp::Purge)) return fault;
    LineEvent e{now(), LineEvent::Kind::Purge};
    e.flags = flags;
    logLocked(std::move(e));
    // The other flags are logged without further effect: a write is handed to the peer whole, so
    // no transmit queue exists to abort or clear.
    if (flags & kPurgeRxClear) {
        // Only what has arrived is in the port's buffer; bytes still on the line come later.
        const Time t = timeNow();
        while (!m_toHost.empty() && m_toHost.front().at <= t) m_toHost.pop_front();
    }
    return ERROR_SUCCESS;
}

// The caller holds the lock; the wait releases it so that another thread can send. hostRead checks
// the queue and the times again after each return, so a return does not promise a byte.
void MemorySerialLine::waitLocked(std::unique_lock<std::mutex>& lock, Time deadline, bool forever) {
    Clock& c = clock();
    auto ready = [&] { return !m_toHost.empty() && m_toHost.front().at <= c.now(); };
    if (forever) {
        // Only the peer can end this wait; time does not move for it.
        m_arrived.wait(lock, [&] { return !m_toHost.empty(); });
        return;
    }
    if (auto* v = dynamic_cast<VirtualClock*>(&c)) {
        // Virtual time moves in whole milliseconds; the wait ends no earlier than the target.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - c.now());
        // With 1.2 ms left this waits 2 ms. A deadline already past gives a wait of 0 rather than
        // a negative one.
        v->waitFor(lock, m_arrived, std::max(ms, std::chrono::milliseconds(0)), ready);
        return;
    }
    // The process clock's time points are the steady clock's: wait to the microsecond, since
    // a paced line's bytes are a character time apart.
    m_arrived.wait_until(lock, std::chrono::steady_clock::time_point(deadline.time_since_epoch()),
                         ready);
}

// Alternates between draining the bytes that have arrived and waiting for the next one or a limit.
// Draining comes first in each pass, so a byte due exactly at a deadline is still taken. Running
// into a time-out returns ERROR_SUCCESS with got below the size asked for.
std::uint32_t MemorySerialLine::hostRead(std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    std::unique_lock lock(m_mutex);
    if (const std::uint32_t fault = takeFault(LineOp::Read)) return fault;
    const SerialTimeouts t = m_timeouts;
    const Time start = timeNow();
    const std::size_t want = buffer.size();
    const bool immediate =
        t.readInterval == kReadIntervalNone && t.readMultiplier == 0 && t.readConstant == 0;
    const bool totalLimit = t.readMultiplier != 0 || t.readConstant != 0;
    // A multiplier of 10 and a constant of 100 give a read of 8 bytes 180 ms, counted from the
    // start of the call. The product is formed in 64 bits, since two 32-bit factors could
    // overflow.
    const Time totalDeadline =
        start + std::chrono::milliseconds(static_cast<std::uint64_t>(t.readMultiplier) * want +
                                          t.readConstant);
    const bool intervalLimit = t.readInterval != 0 && t.readInterval != kReadIntervalNone;
    Time lastArrival{};
    std::vector<std::uint8_t> taken;
    for (;;) {
        const Time now = timeNow();
        bool gap = false;
        while (got < want && !m_toHost.empty() && m_toHost.front().at <= now) {
            const Arrival a = m_toHost.front();
            // A gap longer than the interval between two bytes ends the read before the second.
            if (intervalLimit && got > 0 &&
                a.at - lastArrival > std::chrono::milliseconds(t.readInterval)) {
                gap = true;
                break;
            }
            buffer[got++] = a.byte;
            taken.push_back(a.byte);
            lastArrival = a.at;
            m_toHost.pop_front();
        }
        // A read of zero bytes also ends here, since got equals want from the start.
        if (gap || got == want || immediate) break;
        bool limited = totalLimit;
        Time deadline = totalDeadline;
        // The interval limit starts only with the first byte taken. Until then the total limit
        // applies alone, or no limit at all.
        if (intervalLimit && got > 0) {
            const Time intervalEnd = lastArrival + std::chrono::milliseconds(t.readInterval);
            deadline = limited ? std::min(deadline, intervalEnd) : intervalEnd;
            limited = true;
        }
        if (limited && now >= deadline) break;
        Time target = deadline;
        // Waits no longer than until the next queued byte if that comes before the deadline. With
        // such a byte queued the wait has an end even without time-outs, so the wait without limit
        // is left to an empty queue.
        if (!m_toHost.empty() && (!limited || m_toHost.front().at < deadline)) {
            target = m_toHost.front().at;
            limited = true;
        }
        waitLocked(lock, target, !limited);
    }
    // Empty reads are not logged, so a polling host does not fill the log. The event bears the
    // time the read ended.
    if (!taken.empty()) {
        LineEvent e{now(), LineEvent::Kind::HostRead, std::move(taken)};
        logLocked(std::move(e));
    }
    return ERROR_SUCCESS;
}

std::uint32_t MemorySerialLine::hostWrite(std::span<const std::uint8_t> data,
                                          std::size_t& written) {
    written = 0;
    std::shared_ptr<SerialPeer> peer;
    {
        std::lock_guard guard(m_mutex);
        if (const std::uint32_t fault = takeFault(LineOp::Write)) return fault;
        LineEvent e{now(), LineEvent::Kind::HostWrite, {data.begin(), data.end()}};
        logLocked(std::move(e));
        peer = m_peer;
    }
    // Set before the peer is called, as the whole block counts as sent. Answers the peer queues
    // inside onHostBytes are on the line before write returns; the write time-outs play no part.
    written = data.size();
    if (peer) peer->onHostBytes(*this, data);
    return ERROR_SUCCESS;
}

}  // namespace zv::platform
