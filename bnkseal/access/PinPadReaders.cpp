/*
 * Runs PIN checks and PIN changes on a reader's own keypad while a dialog on the PC follows the
 * keys. The three rs_ methods pick a row of constants for the model and slot, pack their arguments
 * and hand both to pinEntry. That method looks up the reader's features, builds the PIN structure,
 * opens the dialog thread and sends the structure. After a START code it polls the keys and
 * fetches the card's answer with the finish code; a DIRECT code brings the answer back itself. The
 * countdown and label globals are shared with the dialog, so they are set before its thread
 * starts.
 */
#include "access/PinPadReaders.h"

#include <optional>
#include <vector>

#include "reader/CardTrace.h"
#include "reader/Timeout.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"

namespace zv::bnkseal {

namespace {

namespace pcsc = zv::platform::pcsc;
using pcsc::ScResult;

constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kFinishAnswerSize = 258;
// Paces the key polling at about four queries a second; failed polls that are ignored wait just as
// long, so they cannot spin.
constexpr auto kPollPause = std::chrono::milliseconds(250);
// A reader that never ends an entry (no key, no time-out, forever) would hold the caller for
// ever: after this the polling ends as the reader's own time-out would.
constexpr unsigned kLongestEntrySeconds = 300;
const C_Bytelist kCardPulled = {0x43, 0x21};  // "C!"

// pinEntry only distinguishes Verify from the other two; what sets the alphanumeric change apart
// from the numeric one lies in its row.
enum class Slot { Modify, ModifyAlphanum, Verify };
// Which features a slot needs before it starts anything.
enum class FeatureCheck { None, ModifyDirect, ModifyStartFinishKeys };
// How the entry is started.
enum class StartWith { ModifyStartElseDirect, VerifyStartElseDirect, ModifyStart, VerifyStart };

}  // namespace

// Declared outside the unnamed namespaces because the header forward-declares it as a member of
// zv::bnkseal. The rows below fill it by position, so a field that is added or moved must be added
// or moved in all six.
struct PinPadVariant {
    const char* className;
    const char* slotName;
    Slot slot;
    FeatureCheck check;
    StartWith start;
    // Goes unchanged into byte 1 of the modification structure.
    std::uint8_t timerOut2;
    // One field for two meanings: rs_modifyPin and rs_modifyPinAlphanum pass it as confirmPin,
    // rs_verifyPin as numberMessage. In a modification, bit 0x02 also decides how many phases the
    // polling follows.
    std::uint8_t confirmOrMessages;  // bConfirmPIN (modify) or bNumberMessage (verify)
    // Index into the caller's texts for the first prompt. The alphanumeric rows begin at 1, since
    // no old PIN is asked for on the keypad.
    int firstText;
    int phaseTexts[2];  // the texts of phase 2 and 3 (modify)
    // Seconds shown at the start when the user has set no time-out; otherwise the user's value is
    // shown.
    int countdownStart;
    int resetAtEnter;
    // When true, Enter restarts the countdown even if the user has set a time-out.
    bool resetAtEnterAlways;
    int resetAtMaximum;  // 0: none
    // When true, a failed key query counts as "no key" while the countdown is above 0, and only
    // after that as an error.
    bool ignoreFailedPollWhileCounting;
    bool noCountdownWithoutStartFeatures;
    // A printf format. A modify row's text gets one argument, the result; a verify row's text gets
    // the result twice, so the conversions must fit the slot.
    const char* startFailure;
    bool exceptionLine;
};

namespace {

// One conversion here and two in the verify text below, matching the arguments pinEntry passes for
// each kind of slot.
constexpr const char* kModifyStartFailure = "      dwResult (m_dwIoctlModifyStart) = 0x%8.8X\n";
constexpr const char* kVerifyStartFailure = " dwResult (m_dwIoctlVerifyStart) = 0x%8.8X (%d)";

// The DIRECT feature must be there even when the START one is used. This also ensures that the
// fallback code is not 0.
constexpr PinPadVariant kEmvModify = {"C_EMVOmnix",
                                      "rs_modifyPin",
                                      Slot::Modify,
                                      FeatureCheck::ModifyDirect,
                                      StartWith::ModifyStartElseDirect,
                                      0xEE,
                                      3,
                                      0,
                                      {1, 2},
                                      34,
                                      29,
                                      false,
                                      34,
                                      false,
                                      true,
                                      "      dwResult (m_dwIoctlModifyPinDirect) = 0x%8.8X\n",
                                      true};
// With confirmPin 1 there are two phases, so only the first of the two phase texts is shown.
constexpr PinPadVariant kEmvModifyAlphanum = {"C_EMVOmnix",
                                              "rs_modifyPinAlphanum",
                                              Slot::ModifyAlphanum,
                                              FeatureCheck::ModifyDirect,
                                              StartWith::ModifyStartElseDirect,
                                              0xEE,
                                              1,
                                              1,
                                              {2, 2},
                                              34,
                                              29,
                                              false,
                                              29,
                                              false,
                                              true,
                                              kModifyStartFailure,
                                              true};
// Nothing is checked beforehand, so the reader may offer neither a START nor a DIRECT code;
// pinEntry then makes no call at all.
constexpr PinPadVariant kEmvVerify = {"C_EMVOmnix",
                                      "rs_verifyPin",
                                      Slot::Verify,
                                      FeatureCheck::None,
                                      StartWith::VerifyStartElseDirect,
                                      0xEE,
                                      1,
                                      0,
                                      {0, 0},
                                      29,
                                      29,
                                      true,
                                      0,
                                      false,
                                      false,
                                      kVerifyStartFailure,
                                      false};
// No DIRECT fallback on this model: start, finish and key query must all be present, or the entry
// is refused before a dialog opens.
constexpr PinPadVariant kVedaModify = {"C_VEDAAdvanced",
                                       "rs_modifyPin",
                                       Slot::Modify,
                                       FeatureCheck::ModifyStartFinishKeys,
                                       StartWith::ModifyStart,
                                       0x12,
                                       3,
                                       0,
                                       {1, 2},
                                       34,
                                       33,
                                       false,
                                       33,
                                       true,
                                       false,
                                       kModifyStartFailure,
                                       true};
constexpr PinPadVariant kVedaModifyAlphanum = {"C_VEDAAdvanced",
                                               "rs_modifyPinAlphanum",
                                               Slot::ModifyAlphanum,
                                               FeatureCheck::ModifyStartFinishKeys,
                                               StartWith::ModifyStart,
                                               0xEE,
                                               1,
                                               1,
                                               {2, 2},
                                               34,
                                               33,
                                               false,
                                               29,
                                               true,
                                               false,
                                               kModifyStartFailure,
                                               true};
constexpr PinPadVariant kVedaVerify = {"C_VEDAAdvanced",
                                       "rs_verifyPin",
                                       Slot::Verify,
                                       FeatureCheck::None,
                                       StartWith::VerifyStart,
                                       0xEE,
                                       0,
                                       0,
                                       {0, 0},
                                       34,
                                       29,
                                       true,
                                       0,
                                       true,
                                       false,
                                       kVerifyStartFailure,
                                       false};

// Packs the part-10 format byte: bit 7 says that the position counts in bytes, bits 3 to 6 hold
// the position and the low bits the PIN coding. Unit flag 1, position 1 and format 1 give 0x80 +
// 0x08 + 0x01 = 0x89. A format other than 1 or 2 leaves the coding bits 0.
std::uint8_t formatString(unsigned unitFlag, unsigned position, unsigned format) {
    std::uint8_t f = unitFlag == 1 ? 0x80 : 0x00;
    f |= static_cast<std::uint8_t>((position & 0x0F) << 3);
    if (format == 1 || format == 2) f |= static_cast<std::uint8_t>(format);
    return f;
}

// The reader gets five seconds less than the countdown on the PC, so it gives up first: 30 becomes
// 25. User values from 6 to 260 map to 1 to 255, and 0 stays 0, meaning no limit set by the user.
std::uint8_t timerOut(std::uint32_t userTimeout) {
    return userTimeout ? static_cast<std::uint8_t>(userTimeout - 5) : 0;
}

// The one-byte data length limits the command to 255 bytes.
void checkCommandLength(std::span<const std::uint8_t> apdu) {
    if (apdu.size() > 255) throw std::length_error("PIN command longer than 255 bytes");
}

}  // namespace

// Part-10 header of 21 bytes, offsets 0 to 20, followed by the command. Bytes not set below, such
// as 17 to 19, stay 0.
C_Bytelist pinModifyStructure(const PinStructureArgs& a, std::span<const std::uint8_t> apdu) {
    checkCommandLength(apdu);
    C_Bytelist s(21, 0x00);
    s[0] = timerOut(a.userTimeout);
    s[1] = a.timerOut2;
    s[2] = formatString(a.unitFlag, a.pinPosition, a.pinFormat);
    // The length field of a format-2 block; characters have none (as their verification and
    // the CT-API's conversion give them): a reader would write a length into the password.
    s[3] = a.pinFormat == 1 ? 0x47 : 0x00;
    // The length starts 4 bits into the block, behind the format digit: a format-2 block for a
    // four-digit PIN begins with 0x24.
    s[4] = a.pinFormat == 1 ? 4 : 0;
    s[5] = 0;
    s[6] = static_cast<std::uint8_t>(a.newPinOffset);
    s[7] = static_cast<std::uint8_t>(a.maxLength);
    s[8] = static_cast<std::uint8_t>(a.minLength);
    s[9] = a.confirmPin;
    // An entry ends at the maximum length or at the confirm key. The polling in pinEntry relies on
    // both: it moves to the next phase on Enter and on the last possible digit.
    s[10] = 3;
    s[11] = 3;
    s[12] = 0x09;
    s[13] = 0x04;
    s[14] = 0;
    s[15] = 1;
    s[16] = 2;
    // The single length byte that closes the header; the check at the top keeps the cast from
    // cutting the size.
    s[20] = static_cast<std::uint8_t>(apdu.size());
    s.append(apdu.begin(), apdu.end());
    return s;
}

// Shorter than the modification header: 16 bytes, since there is no new-PIN offset, no
// confirmation byte and one message index instead of three. The length therefore sits at offset
// 15.
C_Bytelist pinVerifyStructure(const PinStructureArgs& a, std::span<const std::uint8_t> apdu) {
    checkCommandLength(apdu);
    C_Bytelist s(16, 0x00);
    s[0] = timerOut(a.userTimeout);
    s[1] = 0xEE;
    s[2] = formatString(a.unitFlag, a.pinPosition, a.pinFormat);
    // The caller chooses the block format here, while the modification derives it from pinFormat.
    s[3] = static_cast<std::uint8_t>(a.pinBlockFormat);
    s[4] = 4;
    s[5] = static_cast<std::uint8_t>(a.maxLength);
    s[6] = static_cast<std::uint8_t>(a.minLength);
    s[7] = 3;
    s[8] = a.numberMessage;
    s[9] = 0x09;
    s[10] = 0x04;
    s[15] = static_cast<std::uint8_t>(apdu.size());
    s.append(apdu.begin(), apdu.end());
    return s;
}

// Keeps a reference to the variants, so they must outlive the reader object; both models pass
// objects with static lifetime. The connection made here serves only to trace the driver version
// and is closed again at the end.
C_PinPadReader::C_PinPadReader(std::string readerName, const char* className,
                               const PinPadVariants& variants)
    : C_MKTDirectReader(std::move(readerName)), m_variants(variants) {
    const std::string cls = className;
    getTraceLog().logKT(cls, std::string(" -> ") + className + "()");
    getTraceLog().logKT(cls, "Reader = " + m_readerName);
    connectReader();
    const pcsc::EntryPoints& fn = pcscCalls();
    std::uint8_t info[8] = {};
    std::uint32_t returned = 0;
    const ScResult rc = fn.SCardControl ? fn.SCardControl(m_hCardHandle, IOCTL_CCID_DRIVER_INFO,
                                                          nullptr, 0, info, sizeof info, &returned)
                                        : pcsc::kScardFInternalError;
    // The version is traced only when at least four bytes came back. A failed query is just noted
    // in the trace and does not stop the construction.
    if (rc == pcsc::kScardSuccess && returned >= 4) {
        getTraceLog().logKT(cls, formatTrace(kTraceSize, "Driver = 0x%2.2X 0x%2.2X 0x%2.2X 0x%2.2X",
                                             info[0], info[1], info[2], info[3]));
    } else {
        getTraceLog().logKT(cls, " ** NO IFD VERSION");
    }
    disconnectReader();
}

// Exactly the text set that fits the slot must be passed: change for the two modifications, verify
// for the verification, the other one null. The step is read through its reference when an error
// is raised, so the error code carries its value at that moment.
C_Bytelist C_PinPadReader::pinEntry(const PinPadVariant& v, const PinStructureArgs& args,
                                    std::span<const std::uint8_t> apdu,
                                    const PinChangeTexts* change, const PinVerifyTexts* verify,
                                    std::uint8_t& step) {
    const std::string cls = v.className;
    const std::string slot = v.slotName;
    auto line = [&](const std::string& classField, const std::string& text) {
        getTraceLog().logKT(classField, text);
    };
    // Always throws, so the code after a call to it can count on the check before it having
    // passed.
    auto failStep = [&step]() -> void {
        throw C_ReaderException(1, makeErrorCode(0x00, step), bytes({0x90, 0x00}));
    };
    auto text = [&](int i) -> std::string {
        if (change) return std::string(promptText((*change)[static_cast<std::size_t>(i)]));
        return std::string(promptText((*verify)[static_cast<std::size_t>(i)]));
    };
    const bool modify = v.slot != Slot::Verify;

    line(cls + " -> " + slot, "0");
    // The codes tested and used below are read only after this call; a code of 0 is treated as a
    // feature the reader lacks.
    getFeatures();
    const bool missing =
        (v.check == FeatureCheck::ModifyDirect && m_dwIoctlModifyPinDirect == 0) ||
        (v.check == FeatureCheck::ModifyStartFinishKeys &&
         (m_dwIoctlModifyStart == 0 || m_dwIoctlModifyFinish == 0 || m_dwIoctlGetKeypress == 0));
    // Refused before the structure is built and the dialog opened, so there is nothing to wipe or
    // close.
    if (missing) {
        line(cls + " <- " + slot, "Not enough features");
        failStep();
    }
    // It carries the command, and with it the old password typed on the PC when there is one.
    C_Bytelist structure = modify ? pinModifyStructure(args, apdu) : pinVerifyStructure(args, apdu);

    const std::uint32_t userTimeout = m_userTimeout;
    g_pinDialogLabel.store("PIN Eingabe:");
    g_pinCountdownSeconds = userTimeout ? static_cast<int>(userTimeout) : v.countdownStart;
    g_pinCountdownEnabled = 1;
    // Without start, finish and key query no keys can be followed, so no countdown is shown.
    if (v.noCountdownWithoutStartFeatures &&
        (m_dwIoctlModifyStart == 0 || m_dwIoctlModifyFinish == 0 || m_dwIoctlGetKeypress == 0)) {
        g_pinDialogLabel.store("");
        g_pinCountdownEnabled = 0;
    }
    // A countdown set by the user runs on through all phases unless the row insists. With
    // kEmvModify and no user time-out, Enter puts it back to 29; with 60 set by the user it simply
    // continues.
    auto resetCountdown = [&](int seconds, bool always) {
        if (seconds == 0 || (userTimeout != 0 && !always)) return;
        g_pinDialogLabel.store("PIN Eingabe:");
        g_pinCountdownSeconds = seconds;
        g_pinCountdownEnabled = 1;
    };

    // Held in an optional so that reset() can close the dialog before an error is traced and
    // thrown; when something else throws, leaving the scope closes it.
    std::optional<UiThread> dialog(std::in_place, pinEntryThreadProc);
    dialog->post(UITHREAD_MSG_SETTEXT, 1, text(v.firstText));

    // The start: a START code returns at once, a DIRECT code when the entry is done.
    const pcsc::EntryPoints& fn = pcscCalls();
    // Without an out parameter the reader is given no answer buffer. With one, the answer is cut
    // to the bytes reported, and is empty whenever the call fails, so no stale bytes reach the
    // response check.
    auto control = [&](std::uint32_t code, const C_Bytelist& in, C_Bytelist* out) {
        std::vector<std::uint8_t> buffer(out ? kFinishAnswerSize : 0);
        std::uint32_t returned = 0;
        const ScResult rc =
            fn.SCardControl ? fn.SCardControl(m_hCardHandle, code, in.empty() ? nullptr : in.data(),
                                              static_cast<std::uint32_t>(in.size()),
                                              out ? buffer.data() : nullptr,
                                              static_cast<std::uint32_t>(buffer.size()), &returned)
                            : pcsc::kScardFInternalError;
        if (out) {
            out->assign(buffer.data(), rc == pcsc::kScardSuccess
                                           ? std::min<std::size_t>(returned, buffer.size())
                                           : 0);
        }
        return rc;
    };
    std::uint32_t startCode = 0;
    bool directMode = false;
    bool noCall = false;
    // A START code of 0 switches the "ElseDirect" rows to the DIRECT code.
    switch (v.start) {
        case StartWith::ModifyStartElseDirect:
            startCode = m_dwIoctlModifyStart;
            if (startCode == 0) {
                startCode = m_dwIoctlModifyPinDirect;
                directMode = true;
            }
            break;
        case StartWith::VerifyStartElseDirect:
            startCode = m_dwIoctlVerifyStart;
            if (startCode == 0) {
                startCode = m_dwIoctlVerifyPinDirect;
                directMode = true;
                // Neither code exists: the call and the polling are skipped, and the empty answer
                // goes to checkResponse.
                noCall = startCode == 0;
            }
            break;
        case StartWith::ModifyStart:
            startCode = m_dwIoctlModifyStart;
            break;
        case StartWith::VerifyStart:
            startCode = m_dwIoctlVerifyStart;
            break;
    }
    // Stays a success when no call is made, so that the path without a call gets past the result
    // check below.
    ScResult result = pcsc::kScardSuccess;
    C_Bytelist answer;
    if (!noCall) {
        C_Bytelist directAnswer;
        result = control(startCode, structure, directMode ? &directAnswer : nullptr);
        // Wiped before the result is looked at, because the failure path leaves by an exception.
        wipe(structure);
        if (result != pcsc::kScardSuccess) {
            dialog.reset();
            if (modify) {
                line(cls + " <- " + slot + " (Start)",
                     formatTrace(kTraceSize, v.startFailure, static_cast<unsigned>(result)));
            } else {
                line(
                    " <- " + cls + " -> " + slot + " ()",
                    formatTrace(kTraceSize, v.startFailure, static_cast<unsigned>(result), result));
            }
            failStep();
        }
        if (directMode) answer = directAnswer;
    }
    // Covers the path on which no call was made and the structure is still filled.
    wipe(structure);

    const std::uint32_t finishCode = modify ? m_dwIoctlModifyFinish : m_dwIoctlVerifyFinish;
    // A DIRECT entry is over when it returns: polling after it would only fail.
    if (!noCall && !directMode && finishCode != 0 && m_dwIoctlGetKeypress != 0) {
        // One phase per entry the structure asks the reader for: the old PIN (when asked),
        // the new one and its repetition. The alphanumeric change has the old password in the
        // command, so its second confirmation ends the entry; waiting for a third would leave
        // a reader that reports no end polling for minutes.
        const int phases = !modify ? 1 : (args.confirmPin & 0x02) ? 3 : 2;
        int phase = 1;
        unsigned count = 0;
        std::uint8_t key = 0;
        // Shows the prompt of the next phase and returns true, or returns false in the last one.
        // The index stays within the two phase texts, as phase is at most 2 here. For kEmvModify
        // the prompts run 0, 1, 2.
        auto nextPhase = [&] {
            if (phase < phases) {
                dialog->post(UITHREAD_MSG_SETTEXT, 1, text(v.phaseTexts[phase - 1]));
                ++phase;
                return true;
            }
            return false;
        };
        C_Timeout longest;
        longest.start(kLongestEntrySeconds);
        // Enter ends the loop only in the last phase, because the switch below clears the key when
        // another entry follows.
        while (key != kKeyEnter && key != kKeyTimeOut) {
            // Leaves by the normal way, so the finish call still fetches the reader's result.
            if (longest.expired()) break;
            std::uint8_t pressed = 0;
            std::uint32_t returned = 0;
            const ScResult rc = fn.SCardControl
                                    ? fn.SCardControl(m_hCardHandle, m_dwIoctlGetKeypress, nullptr,
                                                      0, &pressed, 1, &returned)
                                    : pcsc::kScardFInternalError;
            // Anything but exactly one returned byte means that no key was pressed since the last
            // query.
            key = returned == 1 ? pressed : 0;
            if (rc != pcsc::kScardSuccess) {
                if (v.ignoreFailedPollWhileCounting && g_pinCountdownSeconds.load() > 0) {
                    key = 0;
                } else {
                    dialog.reset();
                    C_Bytelist ignored;
                    // Ends the entry on the reader before the error is raised; its answer is not
                    // used.
                    const ScResult finish = control(finishCode, {}, &ignored);
                    // A pulled card gets its own error code and text, so that the caller can tell
                    // it from other failures, which report the step.
                    if (rc == pcsc::kScardWRemovedCard) {
                        line(cls + " <- " + slot +
                                 " (GetKeyPress) Unzul\xC3\xA4ssiges ziehen der Chipkarte",
                             formatTrace(kTraceSize,
                                         " dwResult (SC_ERROR_CARD_REMOVED) = 0x%8.8X (%d)",
                                         static_cast<unsigned>(finish), finish));
                        throw C_ReaderException(3, makeErrorCode(0x05, 0x00), kCardPulled);
                    }
                    line(
                        cls + " <- " + slot + " (GetKeyPress)",
                        formatTrace(kTraceSize, "      dwResult (m_dwIoctlGetKeypress) = 0x%8.8X\n",
                                    static_cast<unsigned>(finish)));
                    failStep();
                }
            }
            switch (key) {
                case kKeyBackspace:
                    // The count is unsigned: a backspace on an empty entry must not take it below
                    // 0.
                    if (modify && count > 0) --count;
                    dialog->post(UITHREAD_MSG_KEY, 1);
                    break;
                case kKeyEnter:
                    resetCountdown(v.resetAtEnter, v.resetAtEnterAlways);
                    dialog->post(UITHREAD_MSG_KEY, 2);
                    count = 0;
                    // Clearing the key keeps the loop going for the next entry. In the last phase
                    // it stays Enter and ends the loop.
                    if (modify && nextPhase()) key = 0;
                    break;
                case kKeyDigit:
                    // A verification has a single entry, so its digits are echoed but not counted.
                    if (!modify) {
                        dialog->post(UITHREAD_MSG_KEY, 0);
                        break;
                    }
                    // The reader closes an entry by itself at the maximum length, with no Enter to
                    // report it. With maxLength 8 the eighth digit therefore moves on to the next
                    // phase. In the last phase nothing follows, and the polling goes on until the
                    // reader reports an end.
                    if (++count == args.maxLength) {
                        resetCountdown(v.resetAtMaximum, false);
                        dialog->post(UITHREAD_MSG_KEY, 2);
                        count = 0;
                        nextPhase();
                    } else {
                        dialog->post(UITHREAD_MSG_KEY, 0);
                    }
                    break;
                default:
                    break;
            }
            zv::platform::currentClock().sleepFor(kPollPause);
            // Checked here because the loop condition knows only Enter and time-out; the finish
            // call below still runs and brings the outcome of the cancelled entry.
            if (key == kKeyCancel) break;
        }
        // Replaces the result of the start, which was already checked, and brings the card's
        // answer.
        result = control(finishCode, {}, &answer);
    }
    dialog.reset();
    // Only a failed finish call can arrive here, as a failed start has thrown earlier.
    if (result != pcsc::kScardSuccess) {
        if (modify) {
            line(cls + " <- " + slot + " (Finish)",
                 formatTrace(kTraceSize, "      dwResult (m_dwIoctlModifyFinish) = 0x%8.8X\n",
                             static_cast<unsigned>(result)));
        }
        failStep();
    }
    C_Bytelist data;
    try {
        data = checkResponse(answer, step, false);
    } catch (const C_ReaderException& e) {
        // Adds a trace line for the rows that ask for it; the exception itself goes on to the
        // caller unchanged.
        if (v.exceptionLine) line(cls + " <- " + slot + " (Exception)", toHexTrace(e.scec));
        throw;
    }
    line(cls + " <- " + slot, toHexTrace(data));
    return data;
}

namespace {

// These hold references to the rows above and are themselves referenced by each reader object; all
// of them live as long as the program.
const PinPadVariants kEmvVariants{kEmvModify, kEmvModifyAlphanum, kEmvVerify};
const PinPadVariants kVedaVariants{kVedaModify, kVedaModifyAlphanum, kVedaVerify};

}  // namespace

C_EMVOmnix::C_EMVOmnix(std::string readerName)
    : C_PinPadReader(std::move(readerName), "C_EMVOmnix", kEmvVariants) {}

C_VEDAAdvanced::C_VEDAAdvanced(std::string readerName)
    : C_PinPadReader(std::move(readerName), "C_VEDAAdvanced", kVedaVariants) {}

// The arguments are packed by position: the first 0 is the verification's block format, the second
// its message count, neither of which a modification uses.
C_Bytelist C_PinPadReader::rs_modifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                        std::span<const std::uint8_t> apdu, unsigned minLength,
                                        unsigned maxLength, unsigned newPinOffset,
                                        const PinChangeTexts& texts, std::uint8_t& step) {
    const PinPadVariant& v = m_variants.modify;
    return pinEntry(v,
                    {unitFlag, pinPosition, pinFormat, minLength, maxLength, 0, newPinOffset,
                     v.timerOut2, v.confirmOrMessages, 0, m_userTimeout},
                    apdu, &texts, nullptr, step);
}

// Differs from rs_modifyPin only in its row. The old password is already in the command, so the
// reader collects just the new one and its repetition.
C_Bytelist C_PinPadReader::rs_modifyPinAlphanum(unsigned unitFlag, unsigned pinPosition,
                                                unsigned pinFormat,
                                                std::span<const std::uint8_t> apdu,
                                                unsigned minLength, unsigned maxLength,
                                                unsigned newPinOffset, const PinChangeTexts& texts,
                                                std::uint8_t& step) {
    const PinPadVariant& v = m_variants.modifyAlphanum;
    return pinEntry(v,
                    {unitFlag, pinPosition, pinFormat, minLength, maxLength, 0, newPinOffset,
                     v.timerOut2, v.confirmOrMessages, 0, m_userTimeout},
                    apdu, &texts, nullptr, step);
}

// Here the zeros stand for the new-PIN offset and confirmPin, and the row's shared field goes into
// numberMessage. Note that the command comes after the lengths and the block format, unlike in the
// two modifications.
C_Bytelist C_PinPadReader::rs_verifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                        unsigned minLength, unsigned maxLength,
                                        unsigned pinBlockFormat, std::span<const std::uint8_t> apdu,
                                        const PinVerifyTexts& texts, std::uint8_t& step) {
    const PinPadVariant& v = m_variants.verify;
    return pinEntry(v,
                    {unitFlag, pinPosition, pinFormat, minLength, maxLength, pinBlockFormat, 0,
                     v.timerOut2, 0, v.confirmOrMessages, m_userTimeout},
                    apdu, nullptr, &texts, step);
}

}  // namespace zv::bnkseal
