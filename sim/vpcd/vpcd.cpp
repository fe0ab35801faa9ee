/*
 * Lends a simulated card to vpcd over one TCP connection at a time. insertCard connects and starts
 * a thread that runs serve, which reads messages and lets the card answer until the socket ends or
 * a write fails. The descriptor and the thread are set together and taken away together under the
 * mutex, and removeCard alone ends both.
 */
#include "zv/sim/vpcd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "zv/sim/socket_io.h"

namespace zv::sim {

namespace {

// Data beyond 65535 bytes does not fit the two length bytes and is refused. 300 bytes are sent
// behind 01 2C.
bool sendMessage(int fd, const Bytes& data) {
    if (data.size() > 0xFFFF) return false;
    std::vector<uint8_t> m{static_cast<uint8_t>(data.size() >> 8),
                           static_cast<uint8_t>(data.size() & 0xFF)};
    m.insert(m.end(), data.begin(), data.end());
    return writeAll(fd, m.data(), m.size());
}

}  // namespace

VpcdConnector::VpcdConnector(uint16_t port, std::string host)
    : m_port(port), m_host(std::move(host)) {}

VpcdConnector::~VpcdConnector() { removeCard(); }

void VpcdConnector::insertCard(std::shared_ptr<SimCard> card) {
    // Comes first, so when connecting fails below, the old card is gone and none is inserted.
    removeCard();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1) {
        throw std::system_error(EINVAL, std::generic_category(), "vpcd host " + m_host);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(),
                                "connect to vpcd on port " + std::to_string(m_port));
    }
    // Turns off Nagle's algorithm, which could hold back short answers.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(m_mutex);
    m_fd = fd;
    m_thread = std::thread([this, fd, card = std::move(card)] { serve(fd, card); });
}

// Takes descriptor and thread out under the mutex but joins without it, so cardInserted need not
// wait for a card still at work. A repeated call finds -1 and returns. The descriptor is closed
// only after the join; otherwise its number could be reused while serve still reads from it.
void VpcdConnector::removeCard() {
    std::thread t;
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = std::exchange(m_fd, -1);
        t = std::move(m_thread);
    }
    if (fd < 0) return;
    // Wakes the serving thread out of its read.
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
}

bool VpcdConnector::cardInserted() const {
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

// Returning leaves the descriptor open, as removeCard owns closing it.
void VpcdConnector::serve(int fd, std::shared_ptr<SimCard> card) {
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t head[2];
        if (!readExact(fd, head, 2)) return;
        data.resize(static_cast<size_t>(head[0]) << 8 | head[1]);
        if (!readExact(fd, data.data(), data.size())) return;
        if (data.size() == 1) {
            switch (data[0]) {
                case 0x00:
                    card->powerOff();
                    break;
                case 0x01:
                    card->powerOn();
                    break;
                case 0x02:
                    card->reset();
                    break;
                case 0x04:
                    // The one control message that gets a reply; the others only change the card's
                    // state.
                    if (!sendMessage(fd, card->atr())) return;
                    break;
                default:
                    break;
            }
            continue;
        }
        if (!sendMessage(fd, card->transmit(data))) return;
    }
}

}  // namespace zv::sim
