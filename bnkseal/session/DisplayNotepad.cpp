// The display message (through the card operations of the reader layer) and the notepad, a
// record file of the card application that the session reads and writes itself; a notepad the
// card keeps behind the CSA password has it verified on the keypad and the command repeated once.
#include <algorithm>

#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/OperationFrame.h"
#include "session/SessionCommands.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kDisplayMessageLength = 8;
constexpr std::size_t kLongestRecord = 255;
// P1 is one byte and 00 / FF name no record by number: other numbers would land elsewhere.
constexpr int kFirstRecord = 1;
constexpr int kLastRecord = 254;
const C_Bytelist kSecurityNotSatisfied = {0x69, 0x82};

// P2 D4: the record by number in the EF with short identifier 1A.
C_Bytelist readNotepadRecord(int record) {
    return {0x00, 0xB2, static_cast<std::uint8_t>(record), 0xD4, 0x00};
}

C_Bytelist updateNotepadRecord(int record, const C_Bytelist& contents) {
    C_Bytelist c = {0x00, 0xDC, static_cast<std::uint8_t>(record), 0xD4,
                    static_cast<std::uint8_t>(contents.size())};
    c += contents;
    return c;
}

bool wantsCsaPassword(const C_BnkSealException& e) {
    return rightBytes(e.scec, 2) == kSecurityNotSatisfied;
}

void checkRecordNumber(const Frame& frame, int record) {
    if (record < kFirstRecord || record > kLastRecord) {
        frame.leave(3, bytes({0x00, 0x04}),
                    formatTrace(kTraceSize, "record number (%d) out of range", record));
    }
}

}  // namespace

C_BnkSealResult C_BnkSeal::change_display_message(const C_Bytelist& message) {
    static const FrameRule kRule{"change_display_message", FrameLock::Session};
    // Exactly 8 bytes go to the card: from the first zero byte on (or past a shorter message)
    // blanks, in a copy, so the caller's buffer may be constant.
    C_Bytelist eight = message.substr(0, kDisplayMessageLength);
    const auto end = std::find(eight.begin(), eight.end(), std::uint8_t{0});
    const std::string shown(eight.begin(), end);
    eight.resize(static_cast<std::size_t>(end - eight.begin()));
    eight.resize(kDisplayMessageLength, ' ');
    return runFrame(kRule, this, " -> change_display_message (" + shown + ")", [&](Frame& frame) {
        restoreSE1();
        frame.kt(m_reader->change_display_message(m_activationID + eight));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::read_display_message(C_Bytelist& message) {
    static const FrameRule kRule{"read_display_message", FrameLock::Session};
    return runFrame(kRule, this, " -> read_display_message", [&](Frame& frame) {
        restoreSE1();
        message = frame.kt(m_reader->read_display_message(m_activationID)).data;
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::read_notepad(int record, C_Bytelist& contents) {
    static const FrameRule kRule{"read_notepad", FrameLock::Session};
    return runFrame(kRule, this, " -> read_notepad", [&](Frame& frame) {
        checkRecordNumber(frame, record);
        const C_Bytelist command = readNotepadRecord(record);
        try {
            TransparentCmd(sessioncmd::kSelectNotepad);
            try {
                contents = TransparentCmd(command);
            } catch (const C_BnkSealException& e) {
                if (!wantsCsaPassword(e)) {
                    traceSession(" <- read_notepad - ** " + toHexTrace(rightBytes(e.scec, 2)) +
                                 " != KZKA_SCEC_SECSTAT_NOT_SATISFIED");
                    throw;
                }
                const C_BnkSealResult verified = verify_CSA_password();
                if (verified.code != 0) {
                    frame.leaveWithLine(verified,
                                        " <- read_notepad - ** ZSres.getRC() != KZKA_R_SIGAPI_OK");
                }
                contents = TransparentCmd(command);
            }
        } catch (const C_BnkSealException& e) {
            frame.afterExit = [this, record, &contents] {
                g_traceLog().logAPI("C_BNKSEAL READ_NOTEPAD - leaving bad",
                                    std::to_string(cardHandle()) + " , " + std::to_string(record) +
                                        " , " + toHexTrace(contents));
            };
            frame.leaveWithLine(C_BnkSealResult(e.code, e.scec),
                                " <- read_notepad - ** C_BnkSealException");
        }
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::write_notepad(int record, C_Bytelist contents) {
    static const FrameRule kRule{"write_notepad", FrameLock::Session};
    return runFrame(kRule, this, " -> write_notepad", [&](Frame& frame) {
        if (contents.size() > kLongestRecord) {
            frame.leave(3, bytes({0x00, 0x02}),
                        formatTrace(kTraceSize, "record.length(%d) > 255",
                                    static_cast<int>(contents.size())));
        }
        checkRecordNumber(frame, record);
        TransparentCmd(sessioncmd::kSelectNotepad);
        const C_Bytelist command = updateNotepadRecord(record, contents);
        try {
            TransparentCmd(command);
        } catch (const C_BnkSealException& e) {
            if (!wantsCsaPassword(e)) {
                traceSession(" <- write_notepad - ** " + toHexTrace(rightBytes(e.scec, 2)) +
                             " != KZKA_SCEC_SECSTAT_NOT_SATISFIED");
                throw;
            }
            const C_BnkSealResult verified = verify_CSA_password();
            if (verified.code != 0) {
                frame.leave(verified.code, verified.scec,
                            formatTrace(kTraceSize, "verify_CSA_password() returned with %d",
                                        verified.code));
            }
            TransparentCmd(command);
        }
        return C_BnkSealResult();
    });
}

}  // namespace zv::bnkseal
