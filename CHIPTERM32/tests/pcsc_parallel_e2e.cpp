// Terminals on different readers run side by side: while one terminal's command is held inside
// its card, the others carry card and terminal commands, open and close. Nothing process-wide
// (terminal table, trace log, settings, library loader) is held across a transmission.
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "pcsc_terminal.h"

namespace pcsctest {
namespace {

using namespace std::chrono_literals;
using zv::sim::toHex;

// A demo card that holds the command 80 CA 00 00 00 until the test lets it go.
class HeldCard : public zv::sim::SimCard {
  public:
    static inline const Bytes kHeld = fromHex("80 CA 00 00 00");

    Bytes atr() const override { return m_card->atr(); }
    zv::sim::Protocol protocol() const override { return m_card->protocol(); }
    bool powered() const override { return m_card->powered(); }
    Bytes powerOn() override { return m_card->powerOn(); }
    void powerOff() override { m_card->powerOff(); }
    Bytes reset() override { return m_card->reset(); }
    Bytes transmit(std::span<const uint8_t> apdu) override {
        if (!std::equal(apdu.begin(), apdu.end(), kHeld.begin(), kHeld.end())) {
            return m_card->transmit(apdu);
        }
        std::unique_lock lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        return fromHex("90 00");
    }

    void waitUntilHeld() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

  private:
    std::shared_ptr<zv::sim::FileSystemCard> m_card = zv::sim::makeDemoCard(zv::sim::Protocol::T1);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

TEST_F(PcscTerminalTest, ACommandHeldInOneCardHoldsUpNoOtherTerminal) {
    // The pcscd side of the held exchange must outwait the test.
    m_pcscd.reset();
    zv::sim::PrivatePcscd::Options options;
    options.ifdTimeoutMs = 120000;
    m_pcscd = std::make_unique<zv::sim::PrivatePcscd>(options);
    // The trace log writes every command and answer.
    const std::string trace = m_registryDir + "/trace.log";
    RegistrySetLogLevel(3);
    RegistrySetLogfileName(trace.c_str(), trace.size() + 1);

    auto held = std::make_shared<HeldCard>();
    const char* names[] = {"ZORVA Held Reader", "ZORVA Free Reader", "ZORVA Third Reader"};
    for (const char* name : names) {
        auto reader = AddCcidReader({name, "ZORVA", "CCID", name});
        if (name == names[0]) {
            reader->insertCard(held);
        } else {
            reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
        }
    }
    m_pcscd->start();
    for (unsigned short i = 0; i < 3; ++i) {
        SetPort(i + 1, "PCSC;" + m_pcscd->readerName(i) + ";3;0;x");
    }
    ASSERT_EQ(Init(1, 1), 0);
    ASSERT_EQ(Init(2, 2), 0);

    auto first = std::async(std::launch::async, [] { return Data(1, 0, 2, HeldCard::kHeld); });
    held->waitUntilHeld();

    // All of this runs while terminal 1's command is inside its card.
    auto others = std::async(std::launch::async, [this] {
        std::vector<std::string> answers;
        answers.push_back(toHex(Data(2, 0, 2, fromHex("00 A4 04 0C 06 D2 76 00 00 05 01")).data));
        answers.push_back(toHex(Data(2, 1, 2, fromHex("20 13 00 80 00")).data));
        answers.push_back(std::to_string(Init(3, 3)));
        answers.push_back(toHex(Data(3, 1, 2, fromHex("20 12 01 00 00")).data));
        answers.push_back(std::to_string(Close(3)));
        return answers;
    });
    // A bound only so that a fault ends the test instead of hanging it.
    const bool sideBySide = others.wait_for(60s) == std::future_status::ready;
    held->release();
    EXPECT_TRUE(sideBySide) << "the other terminals waited for terminal 1's command";
    EXPECT_EQ(others.get(),
              (std::vector<std::string>{"90 00", "80 01 03 90 00", "0", "90 01", "0"}));
    const Answer a = first.get();
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(toHex(a.data), "90 00");
    std::ifstream log(trace);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("SCardTransmit(ZORVA Held Reader"), std::string::npos) << "nothing traced";
}

}  // namespace
}  // namespace pcsctest
