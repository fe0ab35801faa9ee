// Simulated converters for a process that reaches devices as a library does: through the driver
// host's socket ($ZV_DRVHOST_DIR/drvhost.sock). The host here serves only converter models,
// each under its device name USBVEDA<n>, one connection per open, until it is stopped. A
// library such as libtermkit.so, whose device layer is its own, opens "\\.\USBVEDA<n>" and
// reaches the model.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zv/sim/converter.h"

namespace zv::sim {

class ConverterHost {
  public:
    ConverterHost();
    ~ConverterHost();
    ConverterHost(const ConverterHost&) = delete;
    ConverterHost& operator=(const ConverterHost&) = delete;

    // Before start: the model behind "\\.\USBVEDA<index>".
    void add(int index, std::shared_ptr<ConverterModel> converter);
    // Serves dir/drvhost.sock (the folder is made when missing). False when it cannot listen.
    bool start(const std::string& dir);
    // Ends every connection and joins the threads; a read that blocks in a model is released
    // only by the model.
    void stop();

  private:
    void serve(int fd);

    std::map<std::string, std::shared_ptr<ConverterModel>> m_converters;
    std::string m_path;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
};

}  // namespace zv::sim
