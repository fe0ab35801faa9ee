// The driver host: runs the kernel in the calling process (zvdrvhost, zvsim, tests), starts the
// registered root devices, turns the system's suspend and resume into power requests, and serves
// user mode on its socket. An open's access comes from the peer's credentials: root and the
// host's own user get everything (and count as administrators), members of the device group read
// and write, others nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/kernel/host.h"

namespace zv::drvhost {

struct HostOptions {
    std::string socketDir;             // where drvhost.sock goes
    std::optional<gid_t> deviceGroup;  // members may open devices for reading and writing
    zv::kernel::KernelOptions kernel;
    bool followPower = true;  // subscribe to the system's suspend and resume
    // Trace lines: operations, codes, lengths and results, never payload bytes.
    std::function<void(const std::string&)> trace;
};

// What a peer may have, from its credentials.
zv::kernel::Caller callerFor(uid_t peerUid, const std::vector<gid_t>& peerGroups, uid_t hostUid,
                             std::optional<gid_t> deviceGroup);

class DriverHost {
  public:
    DriverHost();
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Starts the kernel (unless it runs already), the root devices and the socket server.
    // 0 on success, else an errno value or an NTSTATUS of the kernel's start.
    int start(const HostOptions& options);
    // Ends every connection (cancelling their requests), the server and the kernel.
    void stop();
    const std::string& socketPath() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zv::drvhost
