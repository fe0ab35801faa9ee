// The card's state as the application reports it (whether an account is connected, the
// protocol data), the card's reset, and the process-wide time-out of PIN entry.
#include <stdexcept>

#include "access/PCSCReader.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/CardCommands.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {
namespace {

const C_Bytelist kSelectEf0015 = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x15};
// The record of the CSA password in EF 0015.
const C_Bytelist kSeekCsaPassword = {0x00, 0xA2, 0x01, 0x07, 0x04, 0x04, 0x02, 0x0E, 0x03, 0x00};
const C_Bytelist kGetProtocolData = {0x00, 0xCA, 0xDF, 0x20, 0x00};
// The byte of the SEEK answer that is 03 while no account is connected.
constexpr std::size_t kAccountByte = 4;

}  // namespace

C_BnkSealResult C_BnkSeal::card_account_connected(std::uint8_t* connected) {
    static const FrameRule kRule{"card_account_connected", FrameLock::Session,
                                 "exception was thrown"};
    return runFrame(kRule, this, " -> card_account_connected", [&](Frame&) {
        TransparentCmd(kSelectMf);
        restoreSE1();
        TransparentCmd(kSelectEf0015);
        const C_Bytelist record = TransparentCmd(kSeekCsaPassword);
        if (record.size() <= kAccountByte) throw std::out_of_range("SEEK answer too short");
        *connected = record[kAccountByte] != 0x03 ? 1 : 0;
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::get_prot_data(C_Bytelist& data) {
    static const FrameRule kRule{"get_prot_data", FrameLock::Session, "exception was thrown"};
    return runFrame(kRule, this, " -> get_prot_data", [&](Frame&) {
        restoreSE1();
        data = TransparentCmd(kGetProtocolData);
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::reset_signature_card() {
    // Every exception ends in 3 / 03 01 with the lock released, as for every other operation.
    static const FrameRule kRule{"reset_signature_card", FrameLock::Session,
                                 "exception was thrown"};
    return runFrame(kRule, this, " -> reset_signature_card", [&](Frame& frame) {
        frame.kt(m_reader->reset_card(m_activationID));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::set_user_timeout(int milliseconds) {
    traceSession(" -> set_user_timeout");
    try {
        C_PCSCReader::set_user_timeout(static_cast<std::uint32_t>(milliseconds));
        traceSession(" <- set_user_timeout");
        return C_BnkSealResult();
    } catch (const C_BnkSealException& e) {
        traceSession(" <- set_user_timeout - ** C_BnkSealException");
        return C_BnkSealResult(e.code, e.scec);
    } catch (...) {
        traceSession(" <- set_user_timeout - ** exception");
        return C_BnkSealResult(3, bytes({0x03, 0x01}));
    }
}

}  // namespace zv::bnkseal
