// The reader class that reaches a reader through PC/SC: one process-wide context, the search for
// a reader by a part of its name, the card connection (shared with T=0 or T=1, or direct to the
// reader when no card answers), card commands, the card's presence and reset, and the reader's
// part-10 feature list for the classes above.
//
// The PC/SC calls go through the adapter of zv/platform/pcsc.h, which settles how pcsc-lite
// differs from Windows; the library is the pcsc-lite linked at build time, unless a test puts a
// scripted one in its place.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/SmartcardReader.h"
#include "zv/platform/pcsc.h"

namespace zv::bnkseal {

// The PC/SC calls of the signature library.
const zv::platform::pcsc::EntryPoints& pcscCalls();
// Tests put a scripted library in place (nullptr: the linked one again). Not while readers work.
void setPcscCalls(const zv::platform::pcsc::EntryPoints* calls);

class C_PCSCReader : public C_SmartcardReader {
  public:
    explicit C_PCSCReader(std::string readerName);
    ~C_PCSCReader() override;

    // The process's one PC/SC context, counted: the first open makes it, the last close releases
    // it, so that a new reader object never takes the context from under the others.
    // 00 00 00, 00 00 01 02 (sharing violation) or 00 00 01 FF.
    static KtResultString openContext();
    static KtResultString closeContext();
    // 1 when a reader's name contains search (the name goes to name), else 0.
    static int searchReader(std::string& name, const std::string& search);
    // The user time-out of the keypad PIN entries, in seconds: 0 or 6 to 255. The first reader
    // object of the process sets it back to 0; one made while others live leaves it to them.
    static void set_user_timeout(std::uint32_t milliseconds);
    static std::uint32_t get_user_timeout();
    // Until a card comes (event 0 passed in: while one is in the reader) or goes (event 1: while
    // it is empty), or at once for any other event; event gets 0 (a card), 1 (empty) or the
    // reader's raw state. timeoutMs 0 waits without end. Failures throw C_BnkSealException:
    // 3 / 03 02 the time-out, 3 / 03 03 cancelled, 1 / FF any other.
    static void waitReaderEvent(std::string readerName, std::uint32_t timeoutMs, int& event);
    // Ends every wait now pending in the process, from any thread.
    static void cancelWaitReaderEvent();
    static void showLastError(zv::platform::pcsc::ScResult code);

    bool connectReader();
    void disconnectReader();
    bool checkCardStatus();
    // Reads the feature list once per object; a failed request throws C_OpenReaderException
    // and is not repeated.
    void getFeatures();

    void rs_waitForCard(const std::string& prompt) override;
    C_Bytelist rs_sendCommand(const C_Bytelist& apdu, std::uint8_t& step) override;
    C_Bytelist rs_verifyWithoutInputdata(const C_Bytelist& apdu, std::uint8_t& step) override;
    C_Bytelist rs_sendTranspCommand(const C_Bytelist& apdu, int checkActive) override;
    bool rs_checkCard() override;
    void rs_reset_card() override;

    static zv::platform::pcsc::ScContext contextHandle() { return m_pcscHandle; }
    zv::platform::pcsc::ScHandle cardHandle() const { return m_hCardHandle; }
    std::uint32_t protocol() const { return m_protocol; }

  protected:
    // The card's answer to a command (data and status word), through SCardTransmit on the
    // connection; a failed exchange throws 00 01 00 step 00 00.
    C_Bytelist transmitCommand(const C_Bytelist& apdu, std::uint8_t step, const char* entry,
                               const char* failure);
    // Connection, SCardTransmit, disconnection; a failure is traced with failure and throws
    // 00 01 00 step 00 00.
    C_Bytelist exchangeWithCard(const C_Bytelist& apdu, std::uint8_t step, const char* failure);

    zv::platform::pcsc::ScHandle m_hCardHandle = 0;
    std::uint32_t m_dwIoctlModifyStart = 0;
    std::uint32_t m_dwIoctlVerifyStart = 0;
    std::uint32_t m_dwIoctlGetKeypress = 0;
    std::uint32_t m_dwIoctlModifyFinish = 0;
    std::uint32_t m_dwIoctlVerifyFinish = 0;
    std::uint32_t m_dwIoctlVerifyPinDirect = 0;
    std::uint32_t m_dwIoctlModifyPinDirect = 0;
    std::uint32_t m_dwIoctlMKTDirect = 0;
    std::uint32_t m_featuresRead = 0;
    std::uint32_t m_protocol = 0;
    std::uint32_t m_dwIoctlAbort = 0;
    std::array<char, 8> m_firmware{};    // 6 characters and a terminating zero
    std::vector<std::uint8_t> m_answer;  // the answer buffer, made once per object

    // Read by every PC/SC call of every thread; written by the context calls.
    static inline std::atomic<zv::platform::pcsc::ScContext> m_pcscHandle{0};
    static inline std::atomic<std::uint32_t> m_userTimeout{0};
    // The reader objects alive: the first resets the user time-out.
    static inline std::atomic<int> m_readerObjects{0};
};

// Answers of card commands: the status word and data of an extended-length signature (4096-bit
// keys and more) must fit.
inline constexpr std::size_t kAnswerBufferSize = 65536 + 2;

}  // namespace zv::bnkseal
