// A pty pair for byte-level serial tests: the program under test opens the slave as its port,
// the test (or a simulated reader) talks on the master. A pty has no modem lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::testsupport {

class PtyPair {
  public:
    PtyPair() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0) return;
        m_slavePath = name;
        // Held open so that the pair lives on while the program under test closes its port,
        // and raw from the start, so that nothing is echoed before the program sets the line.
        m_keeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (m_keeper >= 0 && tcgetattr(m_keeper, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(m_keeper, TCSANOW, &t);
        }
    }
    ~PtyPair() {
        if (m_keeper >= 0) ::close(m_keeper);
        if (m_master >= 0) ::close(m_master);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && m_keeper >= 0; }
    int master() const { return m_master; }
    // A slave descriptor of the test's own, for looking at the slave's queue.
    int slave() const { return m_keeper; }
    const std::string& slavePath() const { return m_slavePath; }

    bool write(const std::vector<uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // What arrives on the master within timeout, until count bytes are in.
    std::vector<uint8_t> read(std::size_t count, std::chrono::milliseconds timeout) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_master, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            uint8_t buffer[512];
            const ssize_t n = ::read(m_master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int m_master = -1;
    int m_keeper = -1;
    std::string m_slavePath;
};

}  // namespace zv::testsupport
