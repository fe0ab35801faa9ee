/*
 * Offers a CcidReaderModel on a pseudo-terminal, as a reader on a serial line. A thread collects
 * bytes in run, and takeFrame cuts frames out of them, echoes each good one and writes the model's
 * reply. A frame is SYNC, a control byte, one CCID message and an XOR byte; a wrong XOR is
 * answered with a NAK, and a NAK from the driver repeats the last reply. The destructor wakes the
 * thread through a pipe and joins it.
 */
#include "zv/sim/ccid_serial_front.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zv::sim {

namespace {
// The longest message the front takes: a header and an extended APDU.
constexpr std::size_t kMaxMessage = 10 + 65544;

std::uint8_t xorOf(const std::uint8_t* p, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}
}  // namespace

CcidReaderConfig CcidSerialFront::serialReaderConfig() {
    CcidReaderConfig c;
    c.features = 0x000100BA;  // TPDU level
    c.maxMessageLength = 271;
    c.product = u"Serial CCID reader";
    return c;
}

std::vector<std::uint8_t> CcidSerialFront::frame(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> f{kSync, kAck};
    f.insert(f.end(), message.begin(), message.end());
    // The XOR covers SYNC and ACK as well as the message, so it must be added last.
    f.push_back(xorOf(f.data(), f.size()));
    return f;
}

// If a step fails, the object is left without a thread and with m_master as it was initialised.
CcidSerialFront::CcidSerialFront(std::shared_ptr<CcidReaderModel> model)
    : m_model(std::move(model)) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return;
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || !(name = ptsname(master))) {
        ::close(master);
        return;
    }
    m_path = name;
    // Kept open here for the object's whole life: a master whose slave side has no opener reports
    // a hang-up, which would happen each time a driver closed the line.
    m_slave = ::open(m_path.c_str(), O_RDWR | O_NOCTTY);
    if (m_slave < 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
        if (m_slave >= 0) ::close(m_slave);
        m_slave = -1;
        ::close(master);
        return;
    }
    // A raw line: the driver's bytes arrive as it wrote them.
    termios t{};
    if (tcgetattr(m_slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // Set before the thread starts, since run polls it from its first pass.
    m_master = master;
    m_thread = std::thread([this] { run(); });
}

CcidSerialFront::~CcidSerialFront() {
    if (m_thread.joinable()) {
        const std::uint8_t stop = 1;
        (void)!::write(m_wake[1], &stop, 1);
        // The thread still uses the descriptors, so they may be closed only after it has ended.
        m_thread.join();
    }
    for (int fd : {m_master, m_slave, m_wake[0], m_wake[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// The terminal may take only part of the bytes, so the loop goes on from where it stopped; an
// error gives up the rest.
void CcidSerialFront::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Returns true if it used up bytes and may find more to do, false if it needs further input.
// Incomplete frames stay in the buffer.
bool CcidSerialFront::takeFrame(std::vector<std::uint8_t>& in) {
    // Whatever comes before a SYNC is line noise.
    std::size_t start = 0;
    while (start < in.size() && in[start] != kSync) ++start;
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start));
    if (in.size() < 2) return false;
    const std::uint8_t ctrl = in[1];
    if (ctrl == kNak) {
        // 03 15 XOR: the driver asks for the last reply again.
        if (in.size() < 3) return false;
        in.erase(in.begin(), in.begin() + 3);
        if (!m_lastReply.empty()) write(m_lastReply);
        return true;
    }
    if (ctrl != kAck) {
        // Only the SYNC is dropped, so that in SYNC SYNC ACK the frame starting at the second byte
        // is still found.
        in.erase(in.begin());
        return true;
    }
    if (in.size() < 2 + 10) return false;
    // The message starts at byte 2 and its length field one byte later, hence bytes 3 to 6.
    const std::size_t length = static_cast<std::size_t>(in[3]) | in[4] << 8 |
                               static_cast<std::size_t>(in[5]) << 16 |
                               static_cast<std::size_t>(in[6]) << 24;
    // Without this limit, a length read from noise would keep the front waiting for bytes that
    // never arrive.
    if (length > kMaxMessage - 10) {
        // No reader takes that: the SYNC was not a frame's.
        in.erase(in.begin());
        return true;
    }
    // Two lead bytes, the header, the data and the XOR: 5 data bytes make a frame of 18.
    const std::size_t total = 2 + 10 + length + 1;
    if (in.size() < total) return false;
    const std::vector<std::uint8_t> f(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
    if (xorOf(f.data(), total - 1) != f.back()) {
        ++m_badFrames;
        write({kSync, kNak, static_cast<std::uint8_t>(kSync ^ kNak)});
        return true;
    }
    write(f);  // the echo
    const std::vector<std::uint8_t> message(f.begin() + 2, f.end() - 1);
    // Kept after sending, so that a NAK can be served without running the command twice.
    m_lastReply = frame(m_model->answerMessage(message));
    write(m_lastReply);
    return true;
}

void CcidSerialFront::run() {
    std::vector<std::uint8_t> in;
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLNVAL)) return;
            continue;
        }
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) continue;
        in.insert(in.end(), buffer, buffer + n);
        // One read may bring several frames or part of one; what is left over waits in `in` for
        // the next read.
        while (takeFrame(in)) {
        }
    }
}

}  // namespace zv::sim
