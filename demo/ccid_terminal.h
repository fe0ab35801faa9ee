// The demo's CCID reader: zvsim in a process of its own runs the driver host with a simulated
// CCID reader on its USB bus (the demo card in its slot), served by zorccid; pcscd reaches it
// through the bridge. zvsim tells each CCID message on the reader's bulk pipes in a trace file
// before the message reaches the other side, so that the lines of an exchange are all there
// when the exchange is done. zvsim ends with the object, or with the demo should it die.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CcidTerminal {
  public:
    // Starts zvsim with its host in folder/ccidhost; throws std::runtime_error when the host
    // does not come up.
    explicit CcidTerminal(const std::string& folder);
    ~CcidTerminal();
    CcidTerminal(const CcidTerminal&) = delete;
    CcidTerminal& operator=(const CcidTerminal&) = delete;

    const std::string& hostSocket() const { return m_socket; }
    pid_t pid() const { return m_pid; }
    // The trace lines written since the last call.
    std::vector<std::string> newMessages();
    // Forgets the lines so far: what follows is this session's.
    void skipMessages();

  private:
    // Ends zvsim's input, waits (bounded) for its end, else SIGKILL.
    void stop();

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_socket;
    std::string m_trace;
    long m_offset = 0;
};
