// The simulator server: holds reader models (with their cards) and serves them on a local
// socket to our IFD handler inside pcscd. Tests run it in-process and script readers and cards
// directly; the zvsim program runs it for the demo.
#pragma once

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zv/sim/reader.h"

namespace zv::sim {

class SimServer {
  public:
    // Listens on a Unix socket at socketPath (an old socket file there is replaced). Throws
    // std::system_error when it cannot.
    explicit SimServer(std::string socketPath);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Returns the reader's index, its DEVICENAME suffix in reader.conf.
    size_t addReader(std::shared_ptr<SimReader> reader);
    std::shared_ptr<SimReader> reader(size_t index) const;
    size_t readerCount() const;

    const std::string& socketPath() const { return m_path; }
    // The reader.conf DEVICENAME of a reader: "<socket>:<index>", with ":<ms>" for a socket
    // time-out of the IFD handler other than its default of 10 s.
    std::string deviceName(size_t index, int timeoutMs = 0) const;

    // Closes the socket and every client connection, waiting for handlers that run. Clients see
    // the simulator gone. Idempotent; the destructor calls it.
    void stop();

  private:
    struct Connection;
    void acceptLoop();
    void serve(Connection& c);
    void reapFinished();

    const std::string m_path;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SimReader>> m_readers;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
};

// The zvsim program as a library call: a server with `readers` CCID readers named
// "<namePrefix> <i>" (i from 1), the demo card in each unless `withoutCard`, driven by line
// commands on `in` ("insert <i>", "remove <i>", "list", "quit"; end of input also quits) with
// one answer line each on `out`. The first line on `out` is "ready <socket>". When readerConf
// is set, reader.conf entries for our IFD handler at ifdHandler are written there first.
struct SimulatorOptions {
    std::string socketPath;
    int readers = 1;
    bool withoutCard = false;
    std::string namePrefix = "ZORVA CCID Sim";
    std::string readerConf;
    std::string ifdHandler;
};
int runSimulator(const SimulatorOptions& options, std::istream& in, std::ostream& out);

// The reader.conf entry of one reader served by our IFD handler.
std::string readerConfEntry(const std::string& friendlyName, const std::string& deviceName,
                            const std::string& ifdHandler);

}  // namespace zv::sim
