/*
 * Plays the reader for tests, answering from one of two sources. Without a card model, commands go
 * through take(), which compares them with the front of the script and hands back the scripted
 * answer or error; with one, toCard() passes the bytes to the model and the script stays
 * untouched. The PIN slots meet in pin(), which types a queued PIN for the card or plays back a
 * queued outcome. The queues are consumed from the front, so tests must fill them in call order.
 */
#include "reader/tests/FakeReader.h"

#include <gtest/gtest.h>

#include <utility>

#include "reader/SessionServices.h"

namespace zv::bnkseal::testing {
namespace {

template <std::size_t N>
std::vector<std::string> textsOf(const std::array<PromptText, N>& texts) {
    std::vector<std::string> out;
    for (const PromptText& t : texts) out.emplace_back(promptText(t));
    return out;
}

}  // namespace

C_FakeReader::C_FakeReader(std::string readerName) : C_SmartcardReader(std::move(readerName)) {}

C_FakeReader::~C_FakeReader() = default;

void C_FakeReader::expect(C_Bytelist apdu, C_Bytelist response) {
    m_script.push_back({std::move(apdu), std::move(response), std::nullopt});
}

void C_FakeReader::expectFailure(C_Bytelist apdu, C_ReaderException error) {
    m_script.push_back({std::move(apdu), {}, std::move(error)});
}

void C_FakeReader::pinOutcome(std::optional<C_ReaderException> error) {
    m_pinOutcomes.push_back(std::move(error));
}

C_FakeReader::Exchange C_FakeReader::take(const C_Bytelist& apdu, std::uint8_t step) {
    calls.push_back("send " + toHexTrace(apdu));
    sent.push_back(apdu);
    steps.push_back(step);
    if (m_script.empty()) {
        ADD_FAILURE() << "unexpected command " << toHexTrace(apdu);
        // Carries an error so that the caller throws and the code under test does not go on with
        // an empty answer.
        return {apdu, {}, C_ReaderException(1, makeErrorCode(0, step), bytes({0x90, 0x00}))};
    }
    Exchange e = std::move(m_script.front());
    m_script.pop_front();
    // A mismatch fails the test but does not stop it: the entry is used up and its answer still
    // given. sent already holds this command, so the count starts at 1.
    EXPECT_EQ(toHexTrace(apdu), toHexTrace(e.apdu)) << "command " << sent.size();
    return e;
}

std::string C_FakeReader::firmwareVersion() { return firmware; }

std::uint8_t C_FakeReader::rs_getKeyPadValue(const KeyPromptTexts& texts) {
    calls.push_back("keypad");
    keyPadTexts.emplace_back(promptText(texts[0]));
    if (keyPadValues.empty()) return 255;
    const std::uint8_t v = keyPadValues.front();
    keyPadValues.pop_front();
    return v;
}

bool C_FakeReader::rs_application_active() {
    calls.push_back("active");
    const bool active = applicationActive && (!activeFor || *activeFor == m_initData.activationID);
    // Takes the reader's counter over, so 5 reads as 4 after one signature. It is skipped while
    // the application is inactive and for the pair maximum 0, counter 1.
    if (active && readerCounter &&
        !(m_initData.m_maxSignatureCounter == 0 && m_initData.m_signatureCounter == 1)) {
        m_initData.m_signatureCounter = *readerCounter;
    }
    return active;
}

void C_FakeReader::rs_init_signature_application() {
    calls.push_back("init");
    ++inits;
    m_initData.activationID = nextActivationID;
    applicationActive = true;
}

void C_FakeReader::rs_init_signature_application2() { rs_init_signature_application(); }

void C_FakeReader::rs_set_sigcounter() {
    calls.push_back("setcounter");
    ++sigcounterSets;
    // The reader counts; the object reads the counter back with its next query.
    const std::uint8_t max = m_initData.m_maxSignatureCounter;
    // A maximum of 0 gives 1, a maximum of 5 gives 5.
    if (readerCounter) readerCounter = max == 0 ? 1 : max;
}

void C_FakeReader::rs_waitForCard(const std::string& prompt) {
    calls.push_back("waitForCard");
    waitPrompts.push_back(prompt);
    if (!cardPresent) {
        C_ReaderException e(1, makeErrorCode(2, 8), bytes({0x90, 0x00}));
        e.text = "Vorgang abgebrochen.";
        throw e;
    }
}

// Leaves steps to the callers. Transparent commands and typed PINs add none, so with a card steps
// can be shorter than sent.
C_Bytelist C_FakeReader::toCard(const C_Bytelist& apdu) {
    calls.push_back("send " + toHexTrace(apdu));
    sent.push_back(apdu);
    const zv::sim::Bytes answer = card->transmit(zv::sim::Bytes(apdu.begin(), apdu.end()));
    return C_Bytelist(answer.begin(), answer.end());
}

C_Bytelist C_FakeReader::rs_sendCommand(const C_Bytelist& apdu, std::uint8_t& step) {
    if (card) {
        steps.push_back(step);
        const C_Bytelist answer = toCard(apdu);
        C_Bytelist data = checkResponse(answer, step, false);
        // INS 2A with 9E 9A is the ISO 7816 command that computes a signature; the class byte is
        // not compared. A response that makes checkResponse throw does not get here, and a counter
        // at 0 stays there instead of wrapping to 255.
        if (readerCounter && *readerCounter > 0 && apdu.size() >= 4 && apdu[1] == 0x2A &&
            apdu[2] == 0x9E && apdu[3] == 0x9A) {
            --*readerCounter;
        }
        return data;
    }
    Exchange e = take(apdu, step);
    if (e.error) throw *e.error;
    if (readerCounter && *readerCounter > 0 && apdu.size() >= 4 && apdu[1] == 0x2A &&
        apdu[2] == 0x9E && apdu[3] == 0x9A) {
        --*readerCounter;
    }
    return e.response;
}

// With a card this path leaves the signature counter alone; without one it shares the script
// handling of rs_sendCommand.
C_Bytelist C_FakeReader::rs_verifyWithoutInputdata(const C_Bytelist& apdu, std::uint8_t& step) {
    if (card) {
        steps.push_back(step);
        return checkResponse(toCard(apdu), step, true);
    }
    return rs_sendCommand(apdu, step);
}

C_Bytelist C_FakeReader::rs_sendTranspCommand(const C_Bytelist& apdu, int checkActive) {
    // Looks at the plain flag, not at activeFor, and throws before the command is recorded or a
    // script entry used.
    if (checkActive && !applicationActive) {
        throw C_ReaderException(0, makeErrorCode(2, 0, 0, 1), bytes({0x90, 0x00}));
    }
    if (card) return toCard(apdu);
    Exchange e = take(apdu, 0);
    if (e.error) throw *e.error;
    return e.response;
}

void C_FakeReader::rs_fini_signature_application() {
    calls.push_back("fini");
    ++finis;
    applicationActive = false;
}

bool C_FakeReader::rs_checkCard() { return cardPresent; }

C_Bytelist C_FakeReader::pin(PinCall call) {
    calls.push_back(call.slot);
    pinCalls.push_back(call);
    // The modify slots, and verifyPin once typedPins is empty, fall through to the queued outcomes
    // even when a card is set.
    if (card && !typedPins.empty() && call.slot == "verifyPin") {
        const std::string digits = typedPins.front();
        typedPins.pop_front();
        C_Bytelist apdu = call.apdu.substr(0, 4);
        if (call.pinFormat == 1) {
            // The PIN "123" becomes 23 12 3F FF FF FF FF FF: length in the low half of the first
            // byte, two digits per byte, F as filler. Seven bytes are left for digits, so a typed
            // PIN may have at most 14.
            C_Bytelist block(8, 0xFF);
            block[0] = static_cast<std::uint8_t>(0x20 | digits.size());
            for (std::size_t i = 0; i < digits.size(); ++i) {
                const auto d = static_cast<std::uint8_t>(digits[i] - '0');
                std::uint8_t& b = block[1 + i / 2];
                b = i % 2 == 0 ? static_cast<std::uint8_t>(d << 4 | 0x0F)
                               : static_cast<std::uint8_t>((b & 0xF0) | d);
            }
            apdu += static_cast<std::uint8_t>(block.size());
            apdu += block;
        } else {
            apdu += static_cast<std::uint8_t>(digits.size());
            apdu.append(digits.begin(), digits.end());
        }
        std::uint8_t step = call.step;
        return checkResponse(toCard(apdu), step, false);
    }
    if (m_pinOutcomes.empty()) return {};
    std::optional<C_ReaderException> outcome = std::move(m_pinOutcomes.front());
    // Removed before the throw, so the next PIN call does not meet the same outcome again.
    m_pinOutcomes.pop_front();
    if (outcome) throw *outcome;
    return {};
}

C_Bytelist C_FakeReader::rs_modifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                      std::span<const std::uint8_t> apdu, unsigned minLength,
                                      unsigned maxLength, unsigned newPinOffset,
                                      const PinChangeTexts& texts, std::uint8_t& step) {
    // PinCall is filled by position: the 0 is pinBlockFormat, which this slot lacks, while
    // rs_verifyPin puts its 0 at newPinOffset. Reordering the struct's numbers would mix them up
    // unnoticed.
    return pin({"modifyPin", unitFlag, pinPosition, pinFormat, minLength, maxLength, newPinOffset,
                0, C_Bytelist(apdu.begin(), apdu.end()), textsOf(texts), step});
}

C_Bytelist C_FakeReader::rs_modifyPinAlphanum(unsigned unitFlag, unsigned pinPosition,
                                              unsigned pinFormat,
                                              std::span<const std::uint8_t> apdu,
                                              unsigned minLength, unsigned maxLength,
                                              unsigned newPinOffset, const PinChangeTexts& texts,
                                              std::uint8_t& step) {
    return pin({"modifyPinAlphanum", unitFlag, pinPosition, pinFormat, minLength, maxLength,
                newPinOffset, 0, C_Bytelist(apdu.begin(), apdu.end()), textsOf(texts), step});
}

C_Bytelist C_FakeReader::rs_verifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                      unsigned minLength, unsigned maxLength,
                                      unsigned pinBlockFormat, std::span<const std::uint8_t> apdu,
                                      const PinVerifyTexts& texts, std::uint8_t& step) {
    return pin({"verifyPin", unitFlag, pinPosition, pinFormat, minLength, maxLength, 0,
                pinBlockFormat, C_Bytelist(apdu.begin(), apdu.end()), textsOf(texts), step});
}

void C_FakeReader::rs_reset_card() {
    calls.push_back("reset");
    ++resets;
    if (card) card->reset();
    // applicationActive and the ID in m_initData are left as they are.
    if (isClass3Reader(readerName())) g_activationID() = C_Bytelist(4, 0x00);
}

}  // namespace zv::bnkseal::testing
