#include "sim_terminal.h"

#include <stdexcept>

#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"

namespace {

using zv::sim::Bytes;
using zv::sim::fromHex;

// The terminal's own answers to the CT-BCS commands it gets through the reader-direct code:
// what the maker's firmware answers for the terminal itself.
std::vector<zv::sim::DirectAnswer> terminalAnswers(const Bytes& atr) {
    Bytes requestIcc = atr;
    requestIcc.insert(requestIcc.end(), {0x90, 0x01});  // a processor card is ready
    return {
        {fromHex("20 11 00 00"), fromHex("90 00")},  // RESET CT
        // GET STATUS of the manufacturer data object: "DE", maker "ZOR", type "DEMO1", "1.0.0"
        {fromHex("20 13 00 46"),
         fromHex("46 0F 44 45 5A 4F 52 44 45 4D 4F 31 31 2E 30 2E 30 90 00")},
        {fromHex("20 12 01"), requestIcc},        // REQUEST ICC
        {fromHex("20 15 01"), fromHex("90 00")},  // EJECT ICC
    };
}

}  // namespace

SimTerminal::SimTerminal(const std::string& hostSocket) {
    auto card = zv::sim::makeDemoCard(zv::sim::Protocol::T1);
    m_atr = card->atr();
    auto reader = m_pcscd.addReader({"ZORVA CCID Demo", "ZORVA", "CCID Demo", "0001"});
    zv::sim::installCcidDriver(*reader, {}, zv::sim::ByteOrder::LittleEndian,
                               terminalAnswers(m_atr));
    reader->insertCard(card);
    zv::sim::KeypadOptions keypad;
    keypad.geldkarte = std::make_shared<zv::sim::GeldKarteTerminal>();
    m_keypad = std::make_shared<zv::sim::KeypadReader>(
        zv::sim::ReaderInfo{"ZORVA Keypad Demo", "ZORVA", "Keypad Demo", "0002"}, keypad);
    m_keypad->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    m_pcscd.addReader(m_keypad);
    m_signature = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::VedaAdvanced);
    zv::sim::SignatureCardOptions signatureCard;
    signatureCard.signatureKey = zv::sim::RsaKey::generate(2048);
    // Its cryptograms fit the decryption's 254 bytes.
    signatureCard.authenticationKey = zv::sim::RsaKey::generate(1024);
    m_signatureCard = std::make_shared<zv::sim::SignatureCard>(signatureCard);
    m_signature.reader->insertCard(m_signatureCard);
    m_pcscd.addReader(m_signature.reader);
    if (!hostSocket.empty() && m_pcscd.addHostReaders(hostSocket).empty()) {
        throw std::runtime_error("the driver host on " + hostSocket + " serves no reader");
    }
    m_pcscd.start();
    // The host reader's card is seen at pcscd's first look through the bridge; a busy machine
    // may take a while.
    if (!hostSocket.empty() && !m_pcscd.waitForCard(3, true, std::chrono::seconds(60))) {
        throw std::runtime_error("pcscd did not see the card in the driver host's reader");
    }
}

void SimTerminal::insertGeldKarte() {
    m_purse = std::make_shared<zv::sim::GeldKarteCard>();
    m_keypad->insertCard(m_purse);
    // The swap shows the slot empty once at pcscd's next look; a busy machine may let that
    // moment pass unseen, so only the card's arrival must be seen.
    m_pcscd.waitForCard(1, false, std::chrono::seconds(2));
    if (!m_pcscd.waitForCard(1, true)) {
        throw std::runtime_error("pcscd did not see the GeldKarte inserted");
    }
}
