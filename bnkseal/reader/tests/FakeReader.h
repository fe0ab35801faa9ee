// A scripted reader for the tests of the card operations and the sessions: each command the
// code under test sends is checked against the script and answered from it, and every call is
// recorded.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "reader/SmartcardReader.h"
#include "zv/sim/card.h"

namespace zv::bnkseal::testing {

class C_FakeReader : public C_SmartcardReader {
  public:
    // One expected command and its answer: response data (slot 8, 9), the whole response
    // (slot 10), or an exception to throw.
    struct Exchange {
        C_Bytelist apdu;
        C_Bytelist response;
        std::optional<C_ReaderException> error;
    };

    // A keypad PIN operation as the code under test called it.
    struct PinCall {
        std::string slot;  // "modifyPin", "modifyPinAlphanum" or "verifyPin"
        unsigned unitFlag, pinPosition, pinFormat, minLength, maxLength;
        unsigned newPinOffset;    // slots 13, 14
        unsigned pinBlockFormat;  // slot 15
        C_Bytelist apdu;
        std::vector<std::string> texts;
        std::uint8_t step;
    };

    explicit C_FakeReader(std::string readerName = "ZORVA VEDA Advanced 0");
    ~C_FakeReader() override;

    void expect(C_Bytelist apdu, C_Bytelist response);
    void expectFailure(C_Bytelist apdu, C_ReaderException error);
    // Outcomes of the PIN slots in call order; none left means success.
    void pinOutcome(std::optional<C_ReaderException> error);
    bool scriptDone() const { return m_script.empty(); }

    InitData& mutableInitData() { return m_initData; }
    const InitData& readBuffer() const { return m_initDataRead; }
    // The base library's exception mode for the init record's memory.
    void throwingSharedMemory() { m_sharedMemory.setThrowExceptions(true); }
    const std::string& transparentMode() const { return m_transparentMode; }
    void setTransparentMode(std::string mode) { m_transparentMode = std::move(mode); }

    // A card model that answers the card commands instead of the script, when set; the PIN
    // slots then type the next of typedPins into the command (as a format-2 block for PIN
    // format 1, as characters for format 2) and send it to the card.
    std::shared_ptr<zv::sim::SimCard> card;
    std::deque<std::string> typedPins;

    // Scripted state.
    bool applicationActive = false;
    // When set, the application counts as active only for this activation ID, as a reader that
    // holds one activation.
    std::optional<C_Bytelist> activeFor;
    // The reader's signature counter, when the test models it: each query takes it over as the
    // reader-direct class does, the counter command sets it, and each signature the card makes
    // counts it down.
    std::optional<std::uint8_t> readerCounter;
    bool cardPresent = true;
    std::deque<std::uint8_t> keyPadValues;  // 255 once exhausted
    std::vector<std::string> keyPadTexts;   // text 0 of each key query
    std::string firmware = "ZV0100";
    C_Bytelist nextActivationID = {0x11, 0x22, 0x33, 0x44};

    // Recorded calls: every slot by name in call order ("active", "keypad", "setcounter",
    // "verifyPin", "send <apdu in hex>", ...), and the card commands with their steps.
    std::vector<std::string> calls;
    std::vector<C_Bytelist> sent;
    std::vector<std::uint8_t> steps;
    std::vector<PinCall> pinCalls;
    std::vector<std::string> waitPrompts;
    int resets = 0;
    int inits = 0;
    int finis = 0;
    int sigcounterSets = 0;

    std::string firmwareVersion() override;
    std::uint8_t rs_getKeyPadValue(const KeyPromptTexts& texts) override;
    bool rs_application_active() override;
    void rs_init_signature_application() override;
    void rs_init_signature_application2() override;
    void rs_set_sigcounter() override;
    void rs_waitForCard(const std::string& prompt) override;
    C_Bytelist rs_sendCommand(const C_Bytelist& apdu, std::uint8_t& step) override;
    C_Bytelist rs_verifyWithoutInputdata(const C_Bytelist& apdu, std::uint8_t& step) override;
    C_Bytelist rs_sendTranspCommand(const C_Bytelist& apdu, int checkActive) override;
    void rs_fini_signature_application() override;
    bool rs_checkCard() override;
    C_Bytelist rs_modifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                            std::span<const std::uint8_t> apdu, unsigned minLength,
                            unsigned maxLength, unsigned newPinOffset, const PinChangeTexts& texts,
                            std::uint8_t& step) override;
    C_Bytelist rs_modifyPinAlphanum(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                                    std::span<const std::uint8_t> apdu, unsigned minLength,
                                    unsigned maxLength, unsigned newPinOffset,
                                    const PinChangeTexts& texts, std::uint8_t& step) override;
    C_Bytelist rs_verifyPin(unsigned unitFlag, unsigned pinPosition, unsigned pinFormat,
                            unsigned minLength, unsigned maxLength, unsigned pinBlockFormat,
                            std::span<const std::uint8_t> apdu, const PinVerifyTexts& texts,
                            std::uint8_t& step) override;
    void rs_reset_card() override;

  private:
    Exchange take(const C_Bytelist& apdu, std::uint8_t step);
    C_Bytelist pin(PinCall call);
    C_Bytelist toCard(const C_Bytelist& apdu);

    std::deque<Exchange> m_script;
    std::deque<std::optional<C_ReaderException>> m_pinOutcomes;
};

}  // namespace zv::bnkseal::testing
