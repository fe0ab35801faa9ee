// The start and end of the card's signature application in a session, the switches of the
// security environment, the liveness check and the card's init-info file.
#include <algorithm>

#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/CardCommands.h"
#include "session/CardData.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kOSVersionByte = 23;

const C_Bytelist kSelectInitInfo = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x02};
const C_Bytelist kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x00};
const C_Bytelist kRestoreSE1 = {0x00, 0x22, 0xF3, 0x01};
const C_Bytelist kRestoreSE2 = {0x00, 0x22, 0xF3, 0x02};
}  // namespace

void C_BnkSeal::takeCardData(const CardData& d) {
    std::lock_guard guard(m_cardFieldsMutex);
    m_activationID = d.activationID;
    m_EF_ID = d.efId;
    m_EF_GDO = d.efGdo;
    m_EF_SSD = d.efSsd;
    m_modLengthSKCHDS = d.modDS;
    m_modLengthSKCHAUT = d.modAUT;
    m_modLengthSKCHKE = d.modKE;
    m_minCSAPwdLength = d.minCSAPwdLength;
    m_keyFlag = d.keyFlag;
    // Each initialisation names the paddings of the card it read, not of every earlier one.
    m_supportedPaddings = d.paddings;
}

void C_BnkSeal::forgetCardData() {
    std::lock_guard guard(m_cardFieldsMutex);
    m_activationID.clear();
    m_EF_ID.clear();
    m_EF_GDO.clear();
    m_EF_SSD.clear();
    m_modLengthSKCHDS = m_modLengthSKCHAUT = m_modLengthSKCHKE = 0;
    m_minCSAPwdLength = 0;
}

C_BnkSealResult C_BnkSeal::init_signature_application(int ctHandle, int& cardHandle,
                                                      C_Bytelist& efId, C_Bytelist& efGdo,
                                                      std::uint8_t* keyFlag) {
    static const FrameRule kRule{"init_signature_application", FrameLock::Global};
    return runFrame(
        kRule, nullptr, formatTrace(kTraceSize, " -> init_signature_application (%d)", ctHandle),
        [&](Frame& frame) {
            SessionPtr session;
            int highest = 0;
            for (const SessionPtr& s : g_sessionList().snapshot()) {
                if (s->m_CtHandle == ctHandle) session = s;
                highest = std::max(highest, s->m_CardHandle.load());
            }
            if (!session) frame.leave(3, bytes({0x00, 0x05}), "bnk_seal not found");
            // A closed reader may be another process's by now: no command goes to it.
            if (!session->isOpen()) frame.leave(1, bytes({0x01}), "bnk_seal not OPEN");
            // Its commands must not land inside another thread's card sequence.
            LockHold hold = frame.holdSession(*session);
            // The card handle comes first and stays with the session whatever follows.
            if (session->m_CardHandle == 0) session->m_CardHandle = highest + 1;

            const C_KtResult parsed(session->m_reader->init_kt_signature_application());
            if (parsed.haserror()) {
                efId.clear();
                efGdo.clear();
                if (keyFlag) *keyFlag = 1;
                C_BnkSealResult mapped;
                parsed.toResult(mapped);
                frame.leaveWithLine(mapped,
                                    frame.failure("KT error (" + toHexTrace(parsed.error) + ")"));
            }
            // The whole block is checked before the session takes any of it.
            CardData d;
            const CardDataCheck check = readCardData(parsed.data, session->m_EF_SSD, d);
            if (!check.ok) frame.leaveWithLine(check.result, frame.failure(check.reason));
            session->takeCardData(d);
            if (keyFlag) *keyFlag = d.keyFlag;
            cardHandle = session->m_CardHandle;
            efId = d.efId;
            efGdo = d.efGdo;
            const std::uint8_t version = efId.size() > kOSVersionByte ? efId[kOSVersionByte] : 0;
            session->m_cardOSVersion = version;
            session->m_reader->setChipcardOSVersion(version);
            m_ChipcardOSVersion = version;
            traceSession("bnk_seal->m_ChipcardOSVersion Seccos " + toHexTrace(bytes({version})));
            return C_BnkSealResult();
        });
}

C_BnkSealResult C_BnkSeal::fini_signature_application() {
    static const FrameRule kRule{"fini_signature_application", FrameLock::Global};
    return runFrame(kRule, nullptr, " -> fini_signature_application", [&](Frame& frame) {
        LockHold hold = frame.holdSession(*this);
        // A reader that fails to end the application leaves the session initialised.
        m_reader->fini_signature_application();
        forgetCardData();
        m_CardHandle = 0;
        frame.okLine = " <- fini_signature_application";
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::alive() {
    static const FrameRule kRule{"alive", FrameLock::Session, nullptr, " 0x%8.8X"};
    return runFrame(kRule, this, " -> alive", [&](Frame& frame) {
        frame.kt(m_reader->application_active(m_activationID));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::getInitInfo(C_Bytelist& initInfo) {
    static const FrameRule kRule{"getInitInfo", FrameLock::Session, "exception was thrown"};
    return runFrame(kRule, this, " -> getInitInfo", [&](Frame&) {
        TransparentCmd(kSelectMf);
        restoreSE1();
        TransparentCmd(kSelectInitInfo);
        initInfo = TransparentCmd(kReadBinary);
        return C_BnkSealResult();
    });
}

void C_BnkSeal::restoreSE1() {
    if (m_SE2Active == 0) return;
    TransparentCmd(kRestoreSE1);
    m_SE2Active = 0;
}

void C_BnkSeal::restoreSE2() {
    TransparentCmd(kRestoreSE2);
    m_SE2Active = 1;
}

}  // namespace zv::bnkseal
