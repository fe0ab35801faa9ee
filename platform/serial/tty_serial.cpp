// The tty back end. termios2 (asm/termbits.h) carries any rate, the non-standard ones (12800,
// 28800, 64000) included; it cannot share a translation unit with <termios.h>.
#include <asm/termios.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "zv/platform/serial.h"

// Declared by hand because <sys/ioctl.h> defines structures, winsize among them, that
// <asm/termios.h> defines as well.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace zv::platform {
namespace {

using Steady = std::chrono::steady_clock;

// Retries a call that a signal interrupted. On any other failure errno is left as it was for
// lastError.
int ttyIoctl(int fd, unsigned long request, void* arg) {
    for (;;) {
        const int r = ioctl(fd, request, arg);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Call it straight after the failing call, before anything else can change errno.
std::uint32_t lastError() { return winErrorFromErrno(errno); }

// A timeout of -1 waits without limit and 0 only looks. Returns 0 on time-out and above 0 when
// ready; poll also reports a hang-up as ready, though it was not asked for.
int pollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Milliseconds left until deadline, rounded up, at least 0.
int msUntil(Steady::time_point deadline) {
    // Rounding up keeps a wait from ending early: 0.4 ms left becomes 1, where rounding down would
    // give 0 and a time-out before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Owns the descriptor from construction until the destructor closes it. Line settings and signals
// go to the kernel through ioctl, while time-outs are only stored here and carried out by read and
// write with poll.
class TtySerialPort final : public SerialPort {
  public:
    explicit TtySerialPort(int fd) : m_fd(fd) {
        // A pty, for one, has no modem lines: driving them is then a no-op and they read as off.
        int bits = 0;
        m_hasModemLines = ttyIoctl(m_fd, TIOCMGET, &bits) == 0;
        // Keeps out openers that do not take the lock (root still passes; the lock holds it).
        ttyIoctl(m_fd, TIOCEXCL, nullptr);
    }
    ~TtySerialPort() override {
        if (m_fd < 0) return;
        // The exclusive mode stays on the tty after its last close: without this, nobody but
        // root could open the port again.
        ttyIoctl(m_fd, TIOCNXCL, nullptr);
        ::close(m_fd);
    }

    std::uint32_t getSettings(SerialSettings& out) override {
        termios2 t{};
        if (ttyIoctl(m_fd, TCGETS2, &t) != 0) return lastError();
        out.baud = t.c_ospeed;
        // The size is a two-bit field in which CS5 is zero, so the whole field is compared instead
        // of testing single bits.
        switch (t.c_cflag & CSIZE) {
            case CS5:
                out.dataBits = 5;
                break;
            case CS6:
                out.dataBits = 6;
                break;
            case CS7:
                out.dataBits = 7;
                break;
            default:
                out.dataBits = 8;
        }
        out.parity = !(t.c_cflag & PARENB)  ? Parity::None
                     : (t.c_cflag & PARODD) ? Parity::Odd
                                            : Parity::Even;
        out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        out.parityCheck = (t.c_iflag & INPCK) != 0;
        // The remembered states are the fallback; the real signals replace them when the tty has
        // modem lines and the query succeeds.
        out.dtr = m_dtr;
        out.rts = m_rts;
        if (m_hasModemLines) {
            int bits = 0;
            if (ttyIoctl(m_fd, TIOCMGET, &bits) == 0) {
                out.dtr = (bits & TIOCM_DTR) != 0;
                out.rts = (bits & TIOCM_RTS) != 0;
            }
        }
        return ERROR_SUCCESS;
    }

    // Changes the tty's current settings rather than building new ones, so flags not named here
    // survive. The signals come last: if driving them fails, the new rate and format are already
    // in force.
    std::uint32_t setSettings(const SerialSettings& s) override {
        if (s.dataBits < 5 || s.dataBits > 8 || (s.stopBits != 1 && s.stopBits != 2) ||
            s.baud == 0 || s.baud > 4000000) {
            return ERROR_INVALID_PARAMETER;
        }
        termios2 t{};
        if (ttyIoctl(m_fd, TCGETS2, &t) != 0) return lastError();
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        // Raw binary line: no translation, no echo, no signals, no software flow control.
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
        if (s.parityCheck) t.c_iflag |= INPCK;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        // Both speed fields must be emptied first, since BOTHER is combined in by OR and leftover
        // speed bits would select some other rate.
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD |
                                            (CBAUD << IBSHIFT));
        // CLOCAL ignores the carrier signal, CREAD enables the receiver, and HUPCL drops the modem
        // lines at the last close. BOTHER makes the kernel take the rate from c_ospeed and
        // c_ispeed. The size index starts at 5 data bits, so 8 picks entry 3, CS8.
        t.c_cflag |= CLOCAL | CREAD | HUPCL | kSizes[s.dataBits - 5] | BOTHER | (BOTHER << IBSHIFT);
        if (s.stopBits == 2) t.c_cflag |= CSTOPB;
        if (s.parity != Parity::None) t.c_cflag |= PARENB;
        if (s.parity == Parity::Odd) t.c_cflag |= PARODD;
        t.c_ospeed = t.c_ispeed = s.baud;
        // With both at zero the kernel's read returns at once with whatever is queued, which
        // leaves all waiting to poll in read.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (ttyIoctl(m_fd, TCSETS2, &t) != 0) return lastError();
        if (const std::uint32_t r = setDtr(s.dtr)) return r;
        return setRts(s.rts);
    }

    std::uint32_t setTimeouts(const SerialTimeouts& t) override {
        // Read and write each copy these when they start, so a change applies from the next call.
        m_timeouts = t;
        return ERROR_SUCCESS;
    }

    // The sizes are ignored: the kernel manages its own tty buffers.
    std::uint32_t setQueues(std::size_t, std::size_t) override { return ERROR_SUCCESS; }

    std::uint32_t setDtr(bool on) override { return setLine(TIOCM_DTR, on, m_dtr); }
    std::uint32_t setRts(bool on) override { return setLine(TIOCM_RTS, on, m_rts); }

    std::uint32_t modemStatus(std::uint32_t& bits) override {
        bits = 0;
        if (!m_hasModemLines) return ERROR_SUCCESS;
        int m = 0;
        if (ttyIoctl(m_fd, TIOCMGET, &m) != 0) return lastError();
        if (m & TIOCM_CTS) bits |= kModemCts;
        if (m & TIOCM_DSR) bits |= kModemDsr;
        if (m & TIOCM_RNG) bits |= kModemRing;
        if (m & TIOCM_CAR) bits |= kModemRlsd;
        return ERROR_SUCCESS;
    }

    std::uint32_t purge(std::uint32_t flags) override {
        const bool rx = flags & kPurgeRxClear;
        const bool tx = flags & kPurgeTxClear;
        if (!rx && !tx) return ERROR_SUCCESS;  // no read or write is ever pending to abort
        // TCFLSH takes its selector as a plain value and not through a pointer, so the call below
        // does not go through ttyIoctl.
        const long which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
        if (ioctl(m_fd, TCFLSH, which) != 0) return lastError();
        return ERROR_SUCCESS;
    }

    std::uint32_t clearError() override { return ERROR_SUCCESS; }

    // Collects bytes until the buffer is full or a limit passes. Running out of time is a success
    // with a short count, possibly 0; only a failing call, or a vanished far end with no limit
    // set, returns an error.
    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) override {
        got = 0;
        const SerialTimeouts t = m_timeouts;
        const std::size_t want = buffer.size();
        const bool immediate =
            t.readInterval == kReadIntervalNone && t.readMultiplier == 0 && t.readConstant == 0;
        const bool totalLimit = t.readMultiplier != 0 || t.readConstant != 0;
        const bool intervalLimit = t.readInterval != 0 && t.readInterval != kReadIntervalNone;
        const auto start = Steady::now();
        // Widened to 64 bits before multiplying, as a large multiplier times a large buffer would
        // overflow 32. When both parts are zero this deadline goes unused.
        const auto totalDeadline =
            start + std::chrono::milliseconds(static_cast<std::uint64_t>(t.readMultiplier) * want +
                                              t.readConstant);
        Steady::time_point lastByte{};
        while (got < want) {
            int timeout = -1;
            if (immediate) {
                timeout = 0;
            } else {
                if (totalLimit) timeout = msUntil(totalDeadline);
                // The interval runs from the last byte received, so it cannot apply before the
                // first one; until then only the total limit ends the wait.
                if (intervalLimit && got > 0) {
                    const int interval =
                        msUntil(lastByte + std::chrono::milliseconds(t.readInterval));
                    // A timeout of -1 means no limit and must not enter the minimum, where it
                    // would win. With 40 ms of the total left and 20 ms of the interval, the wait
                    // is 20 ms.
                    timeout = timeout < 0 ? interval : std::min(timeout, interval);
                }
            }
            const int ready = pollFor(m_fd, POLLIN, timeout);
            if (ready < 0) return lastError();
            if (ready == 0) break;
            const ssize_t n = ::read(m_fd, buffer.data() + got, want - got);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return lastError();
            }
            if (n == 0) {
                // Readable and empty: the other end of a pty is gone. Wait out the time-out as
                // a silent line would, without spinning.
                if (timeout < 0) return ERROR_GEN_FAILURE;
                ::usleep(static_cast<useconds_t>(std::min(timeout, 10)) * 1000u);
                if (timeout == 0) break;
                continue;
            }
            got += static_cast<std::size_t>(n);
            // One stamp for the whole chunk: the interval is measured between successful reads,
            // not between the single bytes inside one.
            lastByte = Steady::now();
            if (immediate) break;
        }
        return ERROR_SUCCESS;
    }

    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) override {
        written = 0;
        const SerialTimeouts t = m_timeouts;
        const bool limited = t.writeMultiplier != 0 || t.writeConstant != 0;
        // For 50 bytes with multiplier 2 and constant 100 this is 50 * 2 + 100 = 200 ms from now.
        // With both at zero the deadline is ignored and the wait for room has no limit.
        const auto deadline =
            Steady::now() +
            std::chrono::milliseconds(static_cast<std::uint64_t>(t.writeMultiplier) * data.size() +
                                      t.writeConstant);
        while (written < data.size()) {
            // Tries to write before waiting, and polls only when the tty takes nothing. The count
            // holds what was accepted so far, even when a later step fails.
            const ssize_t n = ::write(m_fd, data.data() + written, data.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) return lastError();
            const int ready = pollFor(m_fd, POLLOUT, limited ? msUntil(deadline) : -1);
            if (ready < 0) return lastError();
            if (ready == 0) break;  // write time-out: the count tells
        }
        return ERROR_SUCCESS;
    }

  private:
    std::uint32_t setLine(int bit, bool on, bool& state) {
        // Recorded before the tty is asked, so a port without modem lines still reports the last
        // requested state in getSettings.
        state = on;
        if (!m_hasModemLines) return ERROR_SUCCESS;
        // These requests set or clear only the bits in the mask, so changing DTR leaves RTS alone
        // and the reverse.
        if (ttyIoctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return lastError();
        return ERROR_SUCCESS;
    }

    int m_fd;
    bool m_hasModemLines = false;
    bool m_dtr = true;
    bool m_rts = true;
    SerialTimeouts m_timeouts{};
};

}  // namespace

// Takes over the descriptor: the caller must not close it afterwards.
std::unique_ptr<SerialPort> ttySerialPort(int fd) { return std::make_unique<TtySerialPort>(fd); }

}  // namespace zv::platform
