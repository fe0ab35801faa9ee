// The demo's hardware: one simulated card terminal of the maker on its CCID driver, with the
// demo card inserted, behind a private pcscd of this process. The daemon ends with the object
// (or with the process, should it die).
#pragma once

#include <memory>
#include <string>

#include "zv/sim/card.h"
#include "zv/sim/private_pcscd.h"

class SimTerminal {
  public:
    // Starts the simulator and the daemon; throws std::runtime_error when pcscd cannot run.
    SimTerminal();

    // The name pcscd lists the reader under.
    const std::string& readerName() const { return m_pcscd.readerName(0); }
    pid_t daemonPid() const { return m_pcscd.pid(); }
    const zv::sim::Bytes& cardAtr() const { return m_atr; }

  private:
    zv::sim::PrivatePcscd m_pcscd;
    zv::sim::Bytes m_atr;
};
