/*
 * Builds CT-BCS PIN commands and runs them on the reader over the reader-direct channel. Each rs_
 * method picks its texts and has the command built: positionsFor works out where the typed PIN
 * goes and adjusts the card command, and pinCommandBytes wraps the result in data object 52, with
 * the display text behind it if there is one. pinCommand then sends it, wipes it and checks the
 * answer. It connects nothing and queries no features itself, so the card handle and the control
 * code in the base class must be set before.
 */
#include "access/CtbcsPinReaders.h"

#include <vector>

#include "reader/CardTrace.h"
#include "zvcrypt/zvMBConv.h"

namespace zv::bnkseal {
namespace {

namespace pcsc = zv::platform::pcsc;

constexpr std::size_t kTraceSize = 1024;
// Room for the longest short answer: 256 data bytes and the status word.
constexpr std::size_t kAnswerSize = 258;
constexpr std::size_t kMaxLength = 255;  // Lc and the data-object lengths are one byte

// Also serves as the status word in exceptions raised when there is no card status to report.
const C_Bytelist kOk = {0x90, 0x00};

// Thrown while a command is still being built, so nothing has gone to the reader and no PIN try is
// used up.
[[noreturn]] void refuseInput() { throw C_ReaderException(1, makeErrorCode(0x02, 0x02), kOk); }

// What data object 52 will hold. The second position is only sent when a PIN is changed.
// cardCommand is a copy of its own and may contain the old password.
struct Positions {
    std::uint8_t control;
    std::uint8_t first;
    std::uint8_t second;
    C_Bytelist cardCommand;
};

// Control byte, positions and the card command as the reader takes them, by PIN format.
Positions positionsFor(unsigned pinFormat, bool modify, bool alphanum,
                       std::span<const std::uint8_t> apdu, unsigned newPinOffset) {
    C_Bytelist t(apdu.begin(), apdu.end());
    // Positions count from 1 at the class byte, so 6 is the first byte behind a five-byte header
    // and 7 the one after it. A newPinOffset of 8 gives 14 as the second position; the sum must
    // fit one byte, so the offset may be 249 at most.
    if (pinFormat == 1) {
        return {0x02, 0x07, static_cast<std::uint8_t>(newPinOffset + 6), std::move(t)};
    }
    if (pinFormat != 2) refuseInput();
    Positions p{0x01, 0x06, 0x00, std::move(t)};
    // A verification sends the card command as it came; only a change needs the adjustments below.
    if (!modify) return p;
    C_Bytelist& c = p.cardCommand;
    bool keepLast = false;
    // Example: five header bytes, a three-character old password and two FF. The search stops at
    // index 8, so both positions and the length byte become 9, and the last FF is dropped at the
    // end.
    if (alphanum && c.size() >= 5) {
        // Behind the old password: the first FF from the sixth byte on, or the end.
        std::size_t i = 5;
        while (i < c.size() && c[i] != 0xFF) ++i;
        // The largest index let through is 254, so the casts below lose nothing.
        if (i + 1 > kMaxLength) refuseInput();
        p.first = p.second = static_cast<std::uint8_t>(i + 1);
        c[4] = static_cast<std::uint8_t>(i + 1);
        // An old password that fills its field keeps its last character: without it the card
        // could never match it, and each try would cost one of the password's tries.
        keepLast = i == c.size();
    }
    // The last byte goes: the Lc of the bare header, or a filler byte behind the old password.
    if (!c.empty() && !keepLast) c.pop_back();
    return p;
}

// Example: a 13-byte card command to verify makes a value of 15 and an Lc of 17; a display text of
// 20 characters adds 22, which gives 39.
C_Bytelist pinCommandBytes(std::uint8_t ins, const Positions& p, bool modify,
                           std::optional<std::string_view> display) {
    // The value of data object 52: control, positions, card command. It, and Lc with the tag
    // and length bytes of each object, must fit one byte; the display text is cut to fit.
    const std::size_t value = p.cardCommand.size() + (modify ? 3 : 2);
    std::size_t lc = 2 + value;
    // With a display text, the tag and length of object 50 must fit as well. This also keeps the
    // subtraction below from wrapping, as its result is unsigned.
    if (lc > kMaxLength || (display && lc + 2 > kMaxLength)) refuseInput();
    C_Bytelist text;
    if (display) {
        text = readerDisplayText(*display);
        // With an Lc of 17 so far, 236 bytes are left for the text. The text has one byte per
        // character here, so a cut cannot split one.
        if (text.size() > kMaxLength - (lc + 2)) text.resize(kMaxLength - (lc + 2));
        lc += 2 + text.size();
    }
    C_Bytelist c = {0x20,
                    ins,
                    0x01,
                    0x00,
                    static_cast<std::uint8_t>(lc),
                    0x52,
                    static_cast<std::uint8_t>(value),
                    p.control,
                    p.first};
    if (modify) c += p.second;
    c += p.cardCommand;
    // A display text that is present but empty still sends object 50, with length 0; only an
    // absent one leaves it out.
    if (display) {
        c += std::uint8_t{0x50};
        c += static_cast<std::uint8_t>(text.size());
        c += text;
    }
    return c;
}

}  // namespace

// UTF-8 never decodes to more UTF-16 units than it has bytes, so the size plus one for the
// terminator is enough. If the decoder returns zero or a negative count, the loop does not run and
// the text is empty.
C_Bytelist readerDisplayText(std::string_view utf8) {
    const std::string text(utf8);
    std::vector<char16_t> wide(text.size() + 1);
    zvcrypt::zvMBConvUTF8 conv(zvcrypt::UTF8_INVALID_AS_BYTES);
    const int n = conv.decode(wide.data(), text.c_str(), static_cast<int>(wide.size()));
    C_Bytelist out;
    for (int i = 0; i < n; ++i) {
        out +=
            static_cast<std::uint8_t>(zvcrypt::unicodeToCp1252(wide[static_cast<std::size_t>(i)]));
    }
    return out;
}

// The offset 0 is a filler: the second position is not sent with a verification.
C_Bytelist ctbcsVerifyCommand(unsigned pinFormat, std::span<const std::uint8_t> apdu,
                              std::optional<std::string_view> display) {
    return pinCommandBytes(0x18, positionsFor(pinFormat, false, false, apdu, 0), false, display);
}

C_Bytelist ctbcsModifyCommand(unsigned pinFormat, bool alphanum, std::span<const std::uint8_t> apdu,
                              unsigned newPinOffset, std::optional<std::string_view> display) {
    Positions p = positionsFor(pinFormat, true, alphanum, apdu, newPinOffset);
    C_Bytelist c = pinCommandBytes(0x19, p, true, display);
    // This copy may hold the old password. The returned command holds it too and is wiped by
    // pinCommand after sending.
    wipe(p.cardCommand);
    return c;
}

// The text "OK" gives 20 16 50 00 04 50 02 4F 4B 00. A text is cut at 253 bytes so that Lc, which
// counts the tag and length too, stays within 255.
C_Bytelist ctbcsKeyCommand(std::string_view display) {
    C_Bytelist text = readerDisplayText(display);
    if (text.size() > kMaxLength - 2) text.resize(kMaxLength - 2);
    C_Bytelist c = {0x20,
                    0x16,
                    0x50,
                    0x00,
                    static_cast<std::uint8_t>(text.size() + 2),
                    0x50,
                    static_cast<std::uint8_t>(text.size())};
    c += text;
    c += std::uint8_t{0x00};
    return c;
}

// The base constructor has already tried the reader and may have thrown, in which case none of
// these trace lines appear. className is kept as a bare pointer and must outlive the object; the
// derived classes pass literals.
C_CtbcsPinReader::C_CtbcsPinReader(std::string readerName, const char* className, bool withDisplay)
    : C_MKTDirectReader(std::move(readerName)), m_className(className), m_withDisplay(withDisplay) {
    const std::string cls = className;
    getTraceLog().logKT(cls, std::string(" -> ") + className + "()");
    getTraceLog().logKT(cls, "Reader = " + m_readerName);
    getTraceLog().logKT(cls, std::string(" <- ") + className + "()");
}

C_Bytelist C_CtbcsPinReader::pinCommand(const char* slot, C_Bytelist& command,
                                        std::string_view prompt, std::uint8_t& step) {
    const C_TraceLog log = getTraceLog();
    const std::string cls = m_className;
    log.logKT(cls + " -> " + slot, "0");
    // Label and countdown are shared with the dialog thread, so they are reset before that thread
    // starts.
    g_pinDialogLabel.store("");
    g_pinCountdownEnabled = 0;
    const pcsc::EntryPoints& fn = pcscCalls();
    std::vector<std::uint8_t> answer(kAnswerSize);
    std::uint32_t returned = 0;
    // Stays an error if the PC/SC library has no SCardControl, so that case ends in the exception
    // below.
    pcsc::ScResult rc = pcsc::kScardFInternalError;
    {
        // The dialog object lives just as long as the blocking exchange; it is destroyed before
        // the result is looked at or an exception is thrown.
        UiThread dialog(pinEntryThreadProc);
        dialog.post(UITHREAD_MSG_SETTEXT, 1, prompt);
        if (fn.SCardControl) {
            rc = fn.SCardControl(m_hCardHandle, m_dwIoctlMKTDirect, command.data(),
                                 static_cast<std::uint32_t>(command.size()), answer.data(),
                                 static_cast<std::uint32_t>(answer.size()), &returned);
        }
    }
    // The card command may hold a password typed on the PC.
    wipe(command);
    // The command is wiped before this test, so the failure path leaves no password in it either.
    if (rc != pcsc::kScardSuccess) {
        throw C_ReaderException(1, makeErrorCode(0x00, step), kOk);
    }
    // The returned count is capped at the buffer size, so a larger one cannot make the copy read
    // past the end.
    const C_Bytelist data = checkResponse(
        C_Bytelist(answer.data(), std::min<std::size_t>(returned, answer.size())), step, false);
    log.logKT(cls + " <- " + slot, toHexTrace(data));
    return data;
}

// Text 3 goes to the dialog on the PC, text 4 to the reader's display. The unnamed arguments, such
// as the length limits, have no place in this command.
C_Bytelist C_CtbcsPinReader::rs_modifyPin(unsigned, unsigned, unsigned pinFormat,
                                          std::span<const std::uint8_t> apdu, unsigned, unsigned,
                                          unsigned newPinOffset, const PinChangeTexts& texts,
                                          std::uint8_t& step) {
    C_Bytelist command =
        ctbcsModifyCommand(pinFormat, false, apdu, newPinOffset,
                           m_withDisplay ? std::optional(promptText(texts[4])) : std::nullopt);
    return pinCommand("rs_modifyPin", command, promptText(texts[3]), step);
}

// The flag only matters for PIN format 2, where both positions come from the old password found in
// apdu and newPinOffset is not used.
C_Bytelist C_CtbcsPinReader::rs_modifyPinAlphanum(unsigned, unsigned, unsigned pinFormat,
                                                  std::span<const std::uint8_t> apdu, unsigned,
                                                  unsigned, unsigned newPinOffset,
                                                  const PinChangeTexts& texts, std::uint8_t& step) {
    C_Bytelist command =
        ctbcsModifyCommand(pinFormat, true, apdu, newPinOffset,
                           m_withDisplay ? std::optional(promptText(texts[4])) : std::nullopt);
    return pinCommand("rs_modifyPinAlphanum", command, promptText(texts[3]), step);
}

// Text 0 goes to the dialog on the PC, text 1 to the reader's display.
C_Bytelist C_CtbcsPinReader::rs_verifyPin(unsigned, unsigned, unsigned pinFormat, unsigned,
                                          unsigned, unsigned, std::span<const std::uint8_t> apdu,
                                          const PinVerifyTexts& texts, std::uint8_t& step) {
    C_Bytelist command = ctbcsVerifyCommand(
        pinFormat, apdu, m_withDisplay ? std::optional(promptText(texts[1])) : std::nullopt);
    return pinCommand("rs_verifyPin", command, promptText(texts[0]), step);
}

// Without a display no object 50 is sent, and the key query is the base class's, which carries no
// text.
C_VEDAAdvanced_RS232::C_VEDAAdvanced_RS232(std::string readerName)
    : C_CtbcsPinReader(std::move(readerName), "C_VEDAAdvanced_RS232", false) {}

C_VEDAPro::C_VEDAPro(std::string readerName)
    : C_CtbcsPinReader(std::move(readerName), "C_VEDAPro", true) {}

// The last argument makes a two-byte answer count as confirmed only if it is 90 00.
std::uint8_t C_VEDAPro::rs_getKeyPadValue(const KeyPromptTexts& texts) {
    return keyPad("C_VEDAPro", texts, ctbcsKeyCommand(promptText(texts[1])), true);
}

}  // namespace zv::bnkseal
