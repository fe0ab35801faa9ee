/*
 * Links a reader model to a line and supplies the keypad and PIN helpers the models use. On an
 * in-memory line each event is passed to the model with a short-lived output, and the line does
 * the timing. On a pty a thread polls for host bytes, calls the model and writes the queued
 * answers when they are due. Key presses live in the line's time: the keypad works out when each
 * falls, and collectPins steps from one to the next without waiting.
 */
#include "zv/sim/serial_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>

namespace zv::sim {
namespace {

// Holds a plain reference to the line and is built for a single callback, so a model must not keep
// it for later.
class LineOutput final : public ReaderOutput {
  public:
    explicit LineOutput(platform::MemorySerialLine& line) : m_line(line) {}
    void send(std::span<const uint8_t> bytes, microseconds after) override {
        m_line.send(bytes, after);
    }
    void setDsr(bool on, microseconds after) override { m_line.setDsr(on, after); }
    microseconds now() const override { return m_line.now(); }

  private:
    platform::MemorySerialLine& m_line;
};

// Keeps the reader alive while holding no reference to the line, which arrives with each event.
class LinePeer final : public platform::SerialPeer {
  public:
    explicit LinePeer(std::shared_ptr<SerialReaderModel> reader) : m_reader(std::move(reader)) {}
    void onHostBytes(platform::MemorySerialLine& line, std::span<const uint8_t> bytes) override {
        LineOutput out(line);
        m_reader->hostBytes(bytes, out);
    }
    void onModemLines(platform::MemorySerialLine& line, bool dtr, bool rts) override {
        LineOutput out(line);
        m_reader->modemLines(dtr, rts, out);
    }
    void onSettings(platform::MemorySerialLine& line, const platform::SerialSettings& s) override {
        LineOutput out(line);
        m_reader->lineSettings(s, out);
    }

  private:
    std::shared_ptr<SerialReaderModel> m_reader;
};

}  // namespace

// Each call uses up one answer, whatever the bytes are, so a host write delivered in two pieces
// takes two. With none left the device stays silent.
void ScriptedDevice::hostBytes(std::span<const uint8_t>, ReaderOutput& out) {
    if (answers.empty()) return;
    out.send(answers.front().bytes, answers.front().after);
    answers.pop_front();
}

void ScriptedDevice::modemLines(bool d, bool, ReaderOutput& out) {
    // DTR coming on for the first time is no pulse: on, off, on triggers the answer at the third
    // step. `fell` is not cleared, so later rises count too.
    if (d && !dtr && fell) {
        if (dsrAfterDtr) out.setDsr(true, *dsrAfterDtr);
        if (!pnp.empty()) out.send(pnp, pnpAfter);
    }
    // This and the test above need the previous DTR state, which is why `dtr` is updated last.
    if (!d && dtr) fell = true;
    if (!d) out.setDsr(false, microseconds(0));
    dtr = d;
}

void connect(const std::shared_ptr<platform::MemorySerialLine>& line,
             std::shared_ptr<SerialReaderModel> reader) {
    line->attach(std::make_shared<LinePeer>(std::move(reader)));
}

// ---- pty ---------------------------------------------------------------------------------

// Answers are written when they are due; the runner's thread owns the queue.
class PtyReaderRunner::Output final : public ReaderOutput {
  public:
    using Steady = std::chrono::steady_clock;
    Output() : m_start(Steady::now()) {}

    void send(std::span<const uint8_t> bytes, microseconds after) override {
        Steady::time_point at = Steady::now() + std::max(after, microseconds(0));
        // An answer is never due before the one queued ahead of it, so bytes keep their order:
        // after one due in 200 ms, another with no delay also goes out at 200 ms.
        if (!m_queue.empty()) at = std::max(at, m_queue.back().first);
        m_queue.emplace_back(at, Bytes(bytes.begin(), bytes.end()));
    }
    void setDsr(bool, microseconds) override {}  // a pty has no modem lines
    microseconds now() const override {
        return std::chrono::duration_cast<microseconds>(Steady::now() - m_start);
    }

    // Writes what is due; the milliseconds until the next answer is due, or -1.
    int flush(int fd) {
        while (!m_queue.empty() && m_queue.front().first <= Steady::now()) {
            const Bytes& b = m_queue.front().second;
            std::size_t done = 0;
            // A write may take only part of the answer, so the loop goes on with the rest. An
            // interrupted write is repeated; after another error the rest of this answer is
            // dropped.
            while (done < b.size()) {
                const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            m_queue.pop_front();
        }
        if (m_queue.empty()) return -1;
        // Rounding up matters: 0.4 ms rounded down would give a timeout of 0, and the loop would
        // spin until the answer was due.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(m_queue.front().first - Steady::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    }

  private:
    Steady::time_point m_start;
    std::deque<std::pair<Steady::time_point, Bytes>> m_queue;
};

PtyReaderRunner::PtyReaderRunner(int masterFd, std::shared_ptr<SerialReaderModel> reader)
    : m_fd(masterFd), m_reader(std::move(reader)), m_output(std::make_unique<Output>()) {
    // The pipe must exist before the thread starts, because run polls its read end. The runner
    // does not close masterFd.
    if (::pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_thread = std::thread([this] { run(); });
}

PtyReaderRunner::~PtyReaderRunner() {
    const char stop = 1;
    // The byte wakes the thread even from a poll without a timeout. The pipe is closed only after
    // the join, since the thread polls it until then.
    [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &stop, 1);
    m_thread.join();
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

void PtyReaderRunner::run() {
    for (;;) {
        // Due answers go out first, and the time to the next one limits the wait below.
        const int timeout = m_output->flush(m_fd);
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        const int r = ::poll(p, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        // The stop pipe is looked at before the host's bytes, so a busy line cannot delay the
        // shutdown. Answers still queued are not sent.
        if (r < 0 || (p[1].revents & POLLIN)) return;
        if (p[0].revents & POLLIN) {
            // The size of the buffer does not matter to the model, which takes bytes in any
            // pieces. hostBytes runs on this thread, as flush does, so the output queue needs no
            // lock.
            uint8_t buffer[512];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0)
                m_reader->hostBytes(std::span(buffer, static_cast<std::size_t>(n)), *m_output);
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            // Nobody holds the slave: wait for the next open without spinning.
            ::usleep(5000);
        }
    }
}

// ---- Keypad ------------------------------------------------------------------------------

uint8_t keyCode(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    switch (c) {
        case '<':
            return kKeyCorrection;
        case 'E':
            return kKeyEnter;
        case 'F':
            return 12;
        case 'G':
            return 13;
        case 'C':
            return kKeyCancel;
        default:
            throw std::invalid_argument("no such key");
    }
}

void Keypad::type(std::string_view keys, std::chrono::milliseconds gap) {
    std::lock_guard guard(m_mutex);
    // An unknown character throws from keyCode, and the keys before it stay queued.
    for (char c : keys) m_keys.push_back({keyCode(c), gap});
}

uint8_t Keypad::take(microseconds now) {
    std::lock_guard guard(m_mutex);
    if (m_keys.empty()) return kNoKey;
    // The first look starts the clock: with a gap of 100 ms and a first look at 1 s, the keys fall
    // at 1.1 s, 1.2 s and so on.
    if (!m_due) m_due = now + m_keys.front().gap;
    if (*m_due > now) return kNoKey;
    const uint8_t key = m_keys.front().key;
    const microseconds pressed = *m_due;
    m_keys.pop_front();
    m_due.reset();
    // The next key is timed from when this one was pressed, not from when it was fetched, so a
    // reader that looks late does not slow the typing.
    if (!m_keys.empty()) m_due = pressed + m_keys.front().gap;
    return key;
}

// Like take, this starts the clock when it is not running, but it leaves the key in the queue. The
// time returned can already have passed.
std::optional<microseconds> Keypad::nextAt(microseconds now) {
    std::lock_guard guard(m_mutex);
    if (m_keys.empty()) return std::nullopt;
    if (!m_due) m_due = now + m_keys.front().gap;
    return *m_due;
}

std::size_t Keypad::left() const {
    std::lock_guard guard(m_mutex);
    return m_keys.size();
}

}  // namespace zv::sim

namespace zv::sim {

// `t` is the line time of the last key, or the start before the first one, and the limit runs from
// there anew for each key.
PinEntryResult collectPins(Keypad& keypad, std::size_t count, microseconds start,
                           microseconds keyLimit,
                           const std::function<void(uint8_t, microseconds)>& onKey) {
    PinEntryResult r{PinEntryResult::End::Done, std::vector<std::string>(count), start};
    microseconds t = start;
    for (std::string& pin : r.pins) {
        for (;;) {
            const auto next = keypad.nextAt(t);
            // No key typed at all also counts as a time-out. With a limit of 30 s, a last key at
            // 12 s and the next at 45 s, the entry ends at 42 s.
            if (!next || *next > t + keyLimit) {
                r.end = PinEntryResult::End::TimedOut;
                r.at = t + keyLimit;
                return r;
            }
            t = *next;
            // `t` is exactly the time nextAt gave, so take returns that key. onKey hears it before
            // it is acted on, cancel and enter included.
            const uint8_t key = keypad.take(t);
            if (onKey) onKey(key, t);
            if (key == kKeyCancel) {
                r.end = PinEntryResult::End::Cancelled;
                r.at = t;
                return r;
            }
            // Enter on an empty PIN is ignored, so a finished entry has no empty PIN. Correction
            // removes one digit, and the function keys change nothing.
            if (key == kKeyEnter && !pin.empty()) break;
            if (key == kKeyCorrection && !pin.empty()) pin.pop_back();
            if (key <= 9) pin.push_back(static_cast<char>('0' + key));
        }
    }
    r.at = t;
    // The two new PINs are compared only once all three are typed, so a mismatch is reported at
    // the time of the last enter.
    if (count == 3 && r.pins[1] != r.pins[2]) r.end = PinEntryResult::End::Mismatch;
    return r;
}

Bytes encodePin(uint8_t format, const std::string& pin) {
    Bytes out;
    switch (format & 3) {
        case 2: {
            // The fill is laid first and the digits replace it half a byte at a time: 1234 becomes
            // 24 12 34 FF FF FF FF FF. Seven bytes hold 14 digits; further ones are not written.
            out.assign(8, 0xFF);
            out[0] = static_cast<uint8_t>(0x20 | (pin.size() & 0x0F));
            for (std::size_t i = 0; i < pin.size() && i < 14; ++i) {
                uint8_t& b = out[1 + i / 2];
                const uint8_t d = static_cast<uint8_t>(pin[i] - '0');
                b = (i % 2 == 0) ? static_cast<uint8_t>((d << 4) | (b & 0x0F))
                                 : static_cast<uint8_t>((b & 0xF0) | d);
            }
            return out;
        }
        case 1:
            return Bytes(pin.begin(), pin.end());
        default:
            // Two digits share a byte, and an odd last one is filled up with F: 12345 becomes 12
            // 34 5F. An empty PIN gives no bytes.
            for (std::size_t i = 0; i < pin.size(); i += 2) {
                const uint8_t hi = static_cast<uint8_t>(pin[i] - '0');
                const uint8_t lo =
                    i + 1 < pin.size() ? static_cast<uint8_t>(pin[i + 1] - '0') : 0x0F;
                out.push_back(static_cast<uint8_t>(hi << 4 | lo));
            }
            return out;
    }
}

bool insertPin(Bytes& command, std::size_t position, uint8_t format, const std::string& pin) {
    // Positions 0 and 1 would wrap below zero in the subtraction that follows.
    if (position < 2) return false;
    const Bytes block = encodePin(format, pin);
    const std::size_t at = position - 2;
    // The PIN overwrites bytes the command already has and never lengthens it. Position 7 means
    // index 5, just after a five-byte header, so an 8-byte block needs a command of at least 13
    // bytes. On false the command is unchanged.
    if (at + block.size() > command.size()) return false;
    std::copy(block.begin(), block.end(), command.begin() + static_cast<long>(at));
    return true;
}

}  // namespace zv::sim
