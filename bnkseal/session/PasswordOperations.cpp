// The session's passwords and PINs: changes, verification and resets through the card operations
// of the reader layer (the secrets are typed on the keypad there), and the state and retry
// counters read with the session's own commands. The old CSA password of the alphanumeric change
// is the one secret that passes the PC: it lives in buffers that are wiped after the call and
// never reaches the trace.
#include <stdexcept>

#include "reader/Dialogs.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/OperationFrame.h"
#include "session/SessionCommands.h"
#include "zv/platform/strings.h"

namespace zv::bnkseal {
namespace {

using namespace sessioncmd;

constexpr std::size_t kTraceSize = 1024;
// Counted in Windows-1252 bytes after the conversion, not in UTF-8 bytes. It also sizes the
// command buffer in change_alphanum_CSA_password, so the check and the reservation have to stay in
// step.
constexpr std::size_t kLongestOldPassword = 8;
// What the reader layer answers when the card refused the old password with tries left.
const C_Bytelist kAskAgain = {0x0F, 0x0F, 0x0F};

const char* csaPasswordMode() { return m_config().getCsaPwdMode().c_str(); }

// The Windows-1252 bytes of a UTF-8 text, into out (reserved first, so that no copy of the
// secret is left behind by a reallocation). False for a text that is no valid UTF-8 or has a
// character the code page lacks.
bool toWindows1252Bytes(const std::string& utf8, C_Bytelist& out) {
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        // The sequence length from the lead byte; 0 for a stray continuation byte (80 to BF) or a
        // lead byte from F8 up. The test below also refuses a sequence that the end of the text
        // cuts off, before its bytes are read.
        const std::size_t n = lead < 0x80           ? 1
                              : (lead >> 5) == 0x06 ? 2
                              : (lead >> 4) == 0x0E ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        if (n == 0 || i + n > utf8.size()) return false;
        // The mask drops the length bits of the lead byte. For C3 A4, n is 2 and the mask 1F,
        // which leaves 03; the second byte adds 24, so c = 03 << 6 | 24 = E4.
        char32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<std::uint8_t>(utf8[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        const auto b = zv::platform::toWindows1252(c);
        // A refusal can leave the characters converted so far in out; the caller wipes the buffer
        // before it tries again.
        if (!b) return false;
        out += *b;
        i += n;
    }
    return true;
}

// Overwrites before clearing, since clear() alone only sets the length and would leave the
// characters in the buffer.
void wipeText(std::string& s) {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
    s.clear();
}

// The session's timed notifications: the text for 2.5 s on the process clock (the window
// thread's start is waited for only so long, and without a window the operation goes on).
void timedNotification(std::string_view text) { showNotification(text); }

// Big-endian 2-byte length and the bytes; a string that 16 bits cannot count is refused.
bool appendCounted(C_Bytelist& to, const C_Bytelist& s) {
    // Tested before anything is appended, so a refused string leaves the buffer as it was. A
    // string of 300 bytes gets the prefix 01 2C.
    if (s.size() > 0xFFFF) return false;
    appendBigEndian(to, static_cast<std::uint32_t>(s.size()), 2);
    to += s;
    return true;
}

// Meant for use inside a frame: runFrame catches it in the clause for standard exceptions, so the
// operation ends with 3 / 03 01 and not with a crash of the caller.
[[noreturn]] void outOfRange() { throw std::out_of_range("response too short"); }

}  // namespace

// Unlike change_signature_PIN, this goes to the reader without restoreSE1. The empty standard
// clause in the rule puts the what() text of a standard exception into the exit line.
C_BnkSealResult C_BnkSeal::change_CSA_password() {
    static const FrameRule kRule{"change_CSA_password", FrameLock::Session, ""};
    return runFrame(kRule, this, " -> change_CSA_password", [&](Frame& frame) {
        frame.kt(m_reader->change_csa_password(m_activationID));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::change_signature_PIN() {
    static const FrameRule kRule{"change_signature_PIN", FrameLock::Session};
    return runFrame(kRule, this, " -> change_signature_PIN", [&](Frame& frame) {
        restoreSE1();
        frame.kt(m_reader->change_signature_pin(m_activationID));
        return C_BnkSealResult();
    });
}

// Also called by read_notepad and write_notepad while they hold the session lock, so the same
// thread then takes that lock a second time. A refusal comes back as a result code and not as an
// exception; those callers test the code before they repeat their card command.
C_BnkSealResult C_BnkSeal::verify_CSA_password() {
    static const FrameRule kRule{"verify_CSA_password", FrameLock::Session};
    return runFrame(kRule, this,
                    formatTrace(kTraceSize, " -> verify_CSA_password (%s)", csaPasswordMode()),
                    [&](Frame& frame) {
                        restoreSE1();
                        frame.kt(m_reader->verify_csa_password(m_activationID));
                        return C_BnkSealResult();
                    });
}

// Asks for the old password in a dialog, sends it behind the activation ID with a length byte, and
// starts over while the reader answers kAskAgain. The session lock stays held while the dialog is
// open, so other operations on this session wait meanwhile and may end with a time-out.
C_BnkSealResult C_BnkSeal::change_alphanum_CSA_password() {
    static const FrameRule kRule{"change_alphanum_CSA_password", FrameLock::Session};
    const std::string entry =
        formatTrace(kTraceSize, " -> change_alphanum_CSA_password (%s)", csaPasswordMode());
    return runFrame(kRule, this, entry, [&](Frame& frame) {
        for (;;) {
            // In this mode the operation ends as a success with no dialog and no card command. The
            // mode is read again on each round.
            if (m_config().getCsaPwdMode() == "NONSTD") {
                frame.leaveWithLine(C_BnkSealResult(), " <- change_alphanum_CSA_password - ok");
            }
            C_Bytelist password;
            {
                C_OldCsaPinDlg dlg;
                dlg.timeout = 0;
                for (;;) {
                    // Empties the field before each showing, so a refused entry is not offered
                    // again.
                    wipeText(dlg.text);
                    if (dlg.DoModal() != IDOK) {
                        wipeText(dlg.text);
                        timedNotification("Vorgang abgebrochen.");
                        frame.leave(3, bytes({0x02, 0x01}), "leaving by userabort");
                    }
                    // The conversion appends to password, so the bytes of a refused entry have to
                    // go first.
                    wipe(password);
                    // A character the card's code page lacks could not be sent as typed.
                    if (toWindows1252Bytes(dlg.text, password) &&
                        password.size() <= kLongestOldPassword) {
                        break;
                    }
                    timedNotification("PIN hat falsche L\xC3\xA4nge.\nBitte Vorgang wiederholen.");
                }
                wipeText(dlg.text);
            }
            C_Bytelist input;
            // Room for the ID, the length byte and the longest password. Growing the buffer later
            // would move it and leave the secret in the old memory.
            input.reserve(m_activationID.size() + 1 + kLongestOldPassword);
            input += m_activationID;
            input += static_cast<std::uint8_t>(password.size());
            input += password;
            wipe(password);
            KtResultString answer;
            // restoreSE1 sends nothing secret but can throw, and input already holds the password;
            // inside the block it is wiped on that path too.
            try {
                restoreSE1();
                answer = m_reader->change_alphanum_csa_password(input);
            } catch (...) {
                wipe(input);
                throw;
            }
            wipe(input);
            // Compared before frame.kt sees the answer, because kt ends the operation on error
            // bytes and the user would get no further try.
            if (answer != kAskAgain) {
                frame.kt(answer);
                return C_BnkSealResult();
            }
        }
    });
}

// Selects the file and switches to SE2 before it asks for the challenge, which the caller gets in
// random. Nothing here goes back to SE1: reset_CSA_password does so after its reader call.
C_BnkSealResult C_BnkSeal::reset_CSA_init(C_Bytelist& random) {
    static const FrameRule kRule{"reset_CSA_init", FrameLock::Session};
    return runFrame(kRule, this, " -> reset_CSA_init", [&](Frame&) {
        TransparentCmd(kSelectMf);
        TransparentCmd(selectEf(0x00, 0x12));
        restoreSE2();
        random = TransparentCmd(kGetChallenge);
        return C_BnkSealResult();
    });
}

// Packs both commands into one reader input, each behind a 2-byte length; the 4 in the reservation
// is for these two prefixes. With commands of 3 and 5 bytes the ID is followed by 00 03, the
// first, 00 05 and the second.
C_BnkSealResult C_BnkSeal::reset_CSA_password(const C_Bytelist& first, const C_Bytelist& second) {
    static const FrameRule kRule{"reset_CSA_password", FrameLock::Session};
    return runFrame(kRule, this, " -> reset_CSA_password", [&](Frame& frame) {
        // The second command carries the new password.
        C_Bytelist input;
        input.reserve(m_activationID.size() + 4 + first.size() + second.size());
        input += m_activationID;
        if (!appendCounted(input, first) || !appendCounted(input, second)) {
            wipe(input);
            frame.leave(3, bytes({0x00, 0x02}), "command too long");
        }
        const KtResultString answer = m_reader->reset_csa_password(input);
        // Wiped before frame.kt, which throws on error bytes and would skip a later wipe.
        wipe(input);
        frame.kt(answer);
        // The flag is cleared only once the card has taken the command; if that throws,
        // m_SE2Active keeps its value.
        TransparentCmd(kRestoreSE1);
        m_SE2Active = 0;
        return C_BnkSealResult();
    });
}

// Uses the same reader operation as reset_PINorPWD_RC with pinOrPwd 01, but with the fixed bytes
// FF 00 where that one sends numberRc and the new value.
C_BnkSealResult C_BnkSeal::reset_signature_PIN() {
    static const FrameRule kRule{"reset_signature_PIN", FrameLock::Session};
    return runFrame(kRule, this, " -> reset_signature_PIN", [&](Frame& frame) {
        restoreSE1();
        C_Bytelist input = m_activationID;
        input += bytes({0xFF, 0x00});
        frame.kt(m_reader->reset_signature_pin(input));
        return C_BnkSealResult();
    });
}

// pinOrPwd picks the reader operation: 00 the CSA password, 01 the signature PIN. Both get the
// same input, the activation ID, numberRc and the new value.
C_BnkSealResult C_BnkSeal::reset_PINorPWD_RC(const C_Bytelist& pinOrPwd,
                                             const C_Bytelist& newPinOrPwd,
                                             const C_Bytelist& numberRc) {
    static const FrameRule kRule{"reset_PINorPWD_RC", FrameLock::Session};
    return runFrame(kRule, this, " -> reset_PINorPWD_RC", [&](Frame& frame) {
        restoreSE1();
        if (pinOrPwd != bytes({0x00}) && pinOrPwd != bytes({0x01})) {
            frame.leaveWithLine(C_BnkSealResult(3, bytes({0x00, 0x04})),
                                " <- reset_PINorPWD_RC Input Error (pin_or_pwd are not 0 or 1)");
        }
        // The size is tested first, so an empty list is never indexed. 05 and FF pass, 06 is
        // refused. The single byte is also what the reservation below counts on.
        if (numberRc.size() != 1 || (numberRc[0] > 0x05 && numberRc[0] != 0xFF)) {
            frame.leaveWithLine(
                C_BnkSealResult(3, bytes({0x00, 0x04})),
                " <- reset_PINorPWD_RC Input Error (number_rc are not FF or between 0 and 5)");
        }
        C_Bytelist input;
        input.reserve(m_activationID.size() + 1 + newPinOrPwd.size());
        input += m_activationID;
        input += numberRc;
        input += newPinOrPwd;
        KtResultString answer;
        try {
            answer = pinOrPwd[0] == 0x00 ? m_reader->reset_csa_password_rc(input)
                                         : m_reader->reset_signature_pin(input);
        } catch (...) {
            wipe(input);
            throw;
        }
        wipe(input);
        frame.kt(answer);
        return C_BnkSealResult();
    });
}

// Input errors and reader errors give code 4 here, while a missing state pointer gives 3.
C_BnkSealResult C_BnkSeal::get_PIN_change_state(const C_Bytelist& p2, std::uint8_t* state) {
    static const FrameRule kRule{"get_PIN_change_state", FrameLock::Session};
    return runFrame(kRule, this, " -> get_PIN_change_state", [&](Frame& frame) {
        if (p2 != bytes({0x03}) && p2 != bytes({0x81})) {
            frame.leaveWithLine(C_BnkSealResult(4, bytes({0x00, 0x04})),
                                " <- get_PIN_change_state Input Error (p2 are not '03' or '81')");
        }
        TransparentCmd(kSelectDfSig);
        restoreSE1();
        C_Bytelist answer;
        if (!state) frame.leave(3, bytes({0x00, 0x02}), "no state");
        // The reader call works on a copy, so the caller's value changes only after the answer 00
        // 00.
        std::uint8_t read = *state;
        m_reader->verify_without_inputdata(answer, m_activationID, p2, read);
        // The answer is a plain byte list and not a KtResultString, so it is checked here and not
        // through frame.kt.
        if (answer != bytes({0x00, 0x00})) {
            frame.leaveWithLine(
                C_BnkSealResult(4, answer),
                " <- get_PIN_change_state - ** KT error (" + toHexTrace(answer) + ")");
        }
        *state = read;
        return C_BnkSealResult();
    });
}

// Works in two steps: a search in file 0015 yields the number of a record, and that record of file
// 0016 holds the counter in its second byte. The caller's counter is written last, so a failure on
// the way leaves it unchanged.
C_BnkSealResult C_BnkSeal::get_fbz_csa_password(std::uint8_t* counter) {
    static const FrameRule kRule{"get_fbz_csa_password", FrameLock::Session,
                                 "exception was thrown"};
    return runFrame(kRule, this, " -> get_fbz_csa_password", [&](Frame& frame) {
        if (!counter) frame.leave(3, bytes({0x00, 0x02}), "no counter");
        TransparentCmd(kSelectMf);
        restoreSE1();
        TransparentCmd(selectEf(0x00, 0x15));
        const C_Bytelist found = TransparentCmd(kSeekCsaRecord);
        if (found.size() <= 4) outOfRange();
        TransparentCmd(selectEf(0x00, 0x16));
        // Byte 4 of the search answer is the record number: if it is 03, record 3 is read. The
        // check above guarantees that the byte exists.
        const C_Bytelist record = TransparentCmd(readRecord(found[4]));
        if (record.size() <= 1) outOfRange();
        *counter = record[1];
        return C_BnkSealResult();
    });
}

// Reads the second byte of a record like get_fbz_csa_password, but from file 0016 selected after
// kSelectDfSig, and with the fixed record 1 in place of a search.
C_BnkSealResult C_BnkSeal::get_fbz_signature_pin(std::uint8_t* counter) {
    static const FrameRule kRule{"get_fbz_signature_pin", FrameLock::Session,
                                 "exception was thrown"};
    return runFrame(kRule, this, " -> get_fbz_signature_pin", [&](Frame& frame) {
        if (!counter) frame.leave(3, bytes({0x00, 0x02}), "no counter");
        TransparentCmd(kSelectDfSig);
        restoreSE1();
        TransparentCmd(selectEf(0x00, 0x16));
        const C_Bytelist record = TransparentCmd(readRecord(0x01));
        if (record.size() <= 1) outOfRange();
        *counter = record[1];
        return C_BnkSealResult();
    });
}

}  // namespace zv::bnkseal
