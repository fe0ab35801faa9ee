// A client for Debian's vpcd virtual reader driver (libifdvpcd.so inside pcscd): it connects
// to the TCP port vpcd listens on and answers for a simulated card. vpcd sees the card inserted
// while the connection stands.
//
// vpcd's protocol: each message is a 2-byte big-endian length and the data. A 1-byte message is
// a control message (00 power off, 01 power on, 02 reset, 04 ATR wanted, answered with the ATR);
// anything longer is a command APDU, answered with the response APDU.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zv/sim/card.h"

namespace zv::sim {

class VpcdConnector {
  public:
    explicit VpcdConnector(uint16_t port, std::string host = "127.0.0.1");
    ~VpcdConnector();
    VpcdConnector(const VpcdConnector&) = delete;
    VpcdConnector& operator=(const VpcdConnector&) = delete;

    // Connects and serves the card; a card already served is removed first. Throws
    // std::system_error when vpcd does not accept the connection.
    void insertCard(std::shared_ptr<SimCard> card);
    // Closes the connection: vpcd reports the card removed at its next presence poll.
    void removeCard();
    bool cardInserted() const;
    uint16_t port() const { return m_port; }

  private:
    void serve(int fd, std::shared_ptr<SimCard> card);

    const uint16_t m_port;
    const std::string m_host;
    mutable std::mutex m_mutex;
    int m_fd = -1;
    std::thread m_thread;
};

}  // namespace zv::sim
