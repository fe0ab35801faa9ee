// The demo's hardware: two simulated card terminals of the maker, each with the demo card
// inserted, behind a private pcscd of this process: one on its CCID driver, and a keypad reader
// whose keys are typed by the demo and which runs the GeldKarte application for a purse card.
// The daemon ends with the object (or with the process, should it die).
#pragma once

#include <memory>
#include <string>

#include "zv/sim/card.h"
#include "zv/sim/geldkarte_card.h"
#include "zv/sim/keypad_reader.h"
#include "zv/sim/private_pcscd.h"

class SimTerminal {
  public:
    // Starts the simulator and the daemon; throws std::runtime_error when pcscd cannot run.
    SimTerminal();

    // The names pcscd lists the readers under.
    const std::string& readerName() const { return m_pcscd.readerName(0); }
    const std::string& keypadReaderName() const { return m_pcscd.readerName(1); }
    // Keys the user types at the keypad reader's next PIN entry ('0'-'9', 'E' OK, 'C' cancel).
    void pressKeys(const char* keys) const { m_keypad->pressKeys(keys); }
    pid_t daemonPid() const { return m_pcscd.pid(); }
    // Swaps the keypad reader's card for the GeldKarte purse card, seen by pcscd on return.
    void insertGeldKarte();
    const zv::sim::GeldKarteCard& geldKarte() const { return *m_purse; }
    const zv::sim::Bytes& cardAtr() const { return m_atr; }

  private:
    zv::sim::PrivatePcscd m_pcscd;
    std::shared_ptr<zv::sim::KeypadReader> m_keypad;
    std::shared_ptr<zv::sim::GeldKarteCard> m_purse;
    zv::sim::Bytes m_atr;
};
