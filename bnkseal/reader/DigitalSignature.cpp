// The signature itself: the card signs a hash after the user's consent and, when the reader's
// signature counter asks for it, the signature PIN on the keypad.
#include <algorithm>
#include <array>

#include "reader/CardTrace.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"

namespace zv::bnkseal {
namespace {

constexpr std::array<std::uint8_t, 5> kHashLengths = {0, 20, 32, 48, 64};

}  // namespace

KtResultString C_SmartcardReader::application_active(const C_Bytelist& activationID) {
    try {
        traceKT(" -> application_active");
        if (activationID.size() != 4) {
            traceKT(" <- application_active - ** activationID.length() != 4");
            throwCheck(0x02, 0x02);
        }
        if (activationID != m_initData.activationID) {
            traceKT(" <- application_active - ** activationID != m_initData.activationID");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        if (rs_application_active()) {
            traceKT(" <- application_active");
            return ktSuccess();
        }
        if (rs_checkCard()) {
            traceKT(" <- application_active - ** not active (card)");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        traceKT(" <- application_active - ** not active (no card)");
        throwCheck(0x05, 0x00);
    } catch (const C_ReaderException& e) {
        return ktFailure(e.scec.empty() ? makeErrorCode(0x02, 0x00) : e.scec);
    } catch (...) {
        return ktFailure(makeErrorCode(0x02, 0x00));
    }
}

void C_SmartcardReader::signaturePinAndCounter() {
    InitData& d = m_initData;
    if (d.m_maxSignatureCounter != 0) {
        if (d.m_signatureCounter == 0) {
            verify_signature_pin();
            rs_set_sigcounter();
        }
        return;
    }
    // A card without a limit: one PIN entry per activation, the reader kept at one signature.
    if (d.m_signatureCounter == 0) {
        verify_signature_pin();
        rs_set_sigcounter();
        d.m_signatureCounter = 1;
    } else if (d.m_signatureCounter == 1) {
        rs_set_sigcounter();
    }
}

KtResultString C_SmartcardReader::digital_signature(const C_Bytelist& in) {
    try {
        if (m_transparentMode.find("TRUE") == std::string::npos) {
            traceKT(" <- digital_signature - ** transparent mode must be true");
            throwCheck(0x02, 0x00, 0x00, 0x01);
        }
        if (!rs_application_active()) throwCheck(0x02, 0x00, 0x00, 0x01);
        if (in.size() < 8) throwCheck(0x02, 0x02);
        if (in.substr(0, 4) != m_initData.activationID) throwCheck(0x02, 0x00, 0x00, 0x01);
        const std::size_t l = in[4];
        if (std::find(kHashLengths.begin(), kHashLengths.end(), l) == kHashLengths.end()) {
            throwCheck(0x02, 0x02);
        }
        if (in.size() < l + 6) throwCheck(0x02, 0x02);
        const std::size_t lh = in[5 + l];
        // A hash needs its hash command, and no hash means no hash command: a hash handed in
        // without one would be signed as whatever the card held before.
        if ((l == 0) != (lh == 0)) throwCheck(0x02, 0x02);
        if (in.size() < l + lh + 7) throwCheck(0x02, 0x02);
        const std::size_t ld = in[6 + l + lh];
        // The signature command must be there: an empty one signs nothing the caller named.
        if (ld == 0 || in.size() - (l + lh + 7) != ld) throwCheck(0x02, 0x02);
        const C_Bytelist hash = in.substr(5, l);
        const C_Bytelist mseHash = in.substr(6 + l, lh);
        const C_Bytelist mseSignature = in.substr(7 + l + lh, ld);
        if ((lh != 0 && !isWholeCommand(mseHash)) || !isWholeCommand(mseSignature))
            throwCheck(0x02, 0x02);

        withUserText(kTextNoSignatureApplication, [&] {
            return sendCommandTraced("SELECT DF_SIG - ICC Command", "SELECT DF_SIG - ICC Response",
                                     kSelectDfSigApdu, 5);
        });
        // Every signature is confirmed on the reader (or in the dialog of a class-3 reader),
        // also while the counter would let it through without a PIN: an activation taken over
        // from another process never signs on its own.
        confirmOperation("Signatur soll erzeugt werden?");
        signaturePinAndCounter();

        if (lh != 0) {
            sendCommandTraced("SET (HASH) - ICC Command", "SET (HASH) - ICC Response", mseHash, 10);
            C_Bytelist pso = {0x00,
                              0x2A,
                              0x90,
                              0xA0,
                              static_cast<std::uint8_t>(l + 2),
                              0x90,
                              static_cast<std::uint8_t>(l)};
            pso += hash;
            sendCommandTraced("PSO (HASH)- ICC Command", "PSO (HASH) - ICC Response", pso, 11);
        }
        sendCommandTraced("SET (DS)- ICC Command", "SET (DS) - ICC Response", mseSignature, 12);
        if (m_initData.m_maxSignatureCounter != 0 && m_initData.m_signatureCounter != 0) {
            --m_initData.m_signatureCounter;
        }
        traceKT("Version 2.0: Check if we need 'extended length'");
        C_Bytelist pso = {0x00, 0x2A, 0x9E, 0x9A, 0x00};
        if (m_chipcardOSVersion == 0x01) {
            traceKT("'extended length' not needed because we use KZKA_SECCOS_OSVer_5");
        } else {
            traceKT("'extended length' needed because we use KZKA_SECCOS_OSVer_6");
            pso += bytes({0x00, 0x00});
        }
        const C_Bytelist signature =
            sendCommandTraced("PSO (DS)- ICC Command", "PSO (DS) - ICC Response", pso, 13);
        C_Bytelist data;
        data += static_cast<std::uint8_t>(signature.size() & 0xFF);
        data += signature;
        return ktSuccess(data);
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

}  // namespace zv::bnkseal
