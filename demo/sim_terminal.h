// The demo's hardware: simulated card terminals of the maker behind a private pcscd of this
// process: one on its CCID driver with the demo card, a keypad reader with the demo card whose
// keys are typed by the demo and which runs the GeldKarte application for a purse card, and a
// VEDA Advanced keypad reader with a banking signature card (a fresh RSA key); and the readers
// of a driver host, behind the bridge. The daemon ends with the object (or with the process,
// should it die).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "zv/sim/card.h"
#include "zv/sim/geldkarte_card.h"
#include "zv/sim/keypad_reader.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

class SimTerminal {
  public:
    // Starts the simulator and the daemon, with the readers of the driver host on hostSocket
    // (none when empty) after the others; throws std::runtime_error when pcscd cannot run.
    explicit SimTerminal(const std::string& hostSocket = {});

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

    // The driver host's first reader.
    const std::string& hostReaderName() const { return m_pcscd.readerName(3); }

    // The signature reader and its card.
    const std::string& signatureReaderName() const { return m_pcscd.readerName(2); }
    void pressSignatureKeys(const char* keys) const { m_signature.reader->pressKeys(keys); }
    std::size_t signatureKeysLeft() const { return m_signature.reader->keysLeft(); }
    const zv::sim::SignatureCard& signatureCard() const { return *m_signatureCard; }
    // The signature card out of its reader and back in.
    void removeSignatureCard() const { m_signature.reader->removeCard(); }
    void insertSignatureCard() const { m_signature.reader->insertCard(m_signatureCard); }

  private:
    zv::sim::PrivatePcscd m_pcscd;
    std::shared_ptr<zv::sim::KeypadReader> m_keypad;
    std::shared_ptr<zv::sim::GeldKarteCard> m_purse;
    zv::sim::Bytes m_atr;
    zv::sim::SignatureReader m_signature;
    std::shared_ptr<zv::sim::SignatureCard> m_signatureCard;
};
