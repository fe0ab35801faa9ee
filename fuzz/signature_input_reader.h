// A signature reader whose card answers from the fuzz input, one length-prefixed answer (data
// and status word) per card command; the reader's own slots answer plainly. Shared by the
// targets of the card operations and of the sessions.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "reader/SmartcardReader.h"

namespace zvfuzz {

// A private folder and runtime folder, the virtual clock, no display, and an init record of the
// process's own: the signature library reaches nothing of the machine's.
inline void prepareSignatureLibrary() {
    const std::string& folder = PrivateFolder();
    UseVirtualClock();
    const std::string runtime = folder + "/runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    unsetenv("BNK_SEAL_HOME");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    zv::bnkseal::setInitRecordName("ZORVA_BNKSEALAPI-fuzz-" + std::to_string(getpid()));
}

using zv::bnkseal::C_Bytelist;
using zv::bnkseal::KeyPromptTexts;
using zv::bnkseal::PinChangeTexts;
using zv::bnkseal::PinVerifyTexts;

class InputReader : public zv::bnkseal::C_SmartcardReader {
  public:
    InputReader(Input& in, bool active, std::string name = "ZORVA VEDA Advanced 00 00")
        : C_SmartcardReader(std::move(name)), m_in(in), m_active(active) {
        m_initData.activationID = zv::bnkseal::bytes({0x11, 0x22, 0x33, 0x44});
        m_initData.minSignPwdLength = 6;
        m_initData.minCSAPwdLength = 6;
        // Certificate files C000, C001, C200, C201 and the reference file 1C50.
        m_initData.EF_SSD = zv::bnkseal::bytes({0xA4, 0x08, 0x85, 0x02, 0xC0, 0x00, 0x86, 0x02,
                                                0xC0, 0x01, 0xAA, 0x0C, 0x85, 0x02, 0xC2, 0x00,
                                                0x86, 0x02, 0xC2, 0x01, 0x87, 0x02, 0x1C, 0x50});
    }
    // Every command that reached the card, in order.
    std::vector<C_Bytelist> sent;
    std::string firmwareVersion() override { return {}; }
    std::uint8_t rs_getKeyPadValue(const KeyPromptTexts&) override { return m_in.byte(); }
    bool rs_application_active() override { return m_active; }
    void rs_init_signature_application() override {
        const auto id = m_in.bytes(4);
        m_initData.activationID.assign(id.begin(), id.end());
        m_initData.activationID.resize(4, 0);
        m_active = true;
    }
    void rs_init_signature_application2() override { rs_init_signature_application(); }
    void rs_set_sigcounter() override {}
    void rs_waitForCard(const std::string&) override {}
    C_Bytelist rs_sendCommand(const C_Bytelist& apdu, std::uint8_t& step) override {
        return checkResponse(answer(apdu), step, false);
    }
    C_Bytelist rs_verifyWithoutInputdata(const C_Bytelist& apdu, std::uint8_t& step) override {
        return checkResponse(answer(apdu), step, true);
    }
    C_Bytelist rs_sendTranspCommand(const C_Bytelist& apdu, int) override { return answer(apdu); }
    void rs_fini_signature_application() override { m_active = false; }
    bool rs_checkCard() override { return true; }
    C_Bytelist rs_modifyPin(unsigned, unsigned, unsigned, std::span<const std::uint8_t> apdu,
                            unsigned, unsigned, unsigned, const PinChangeTexts&,
                            std::uint8_t& step) override {
        return checkResponse(answer(C_Bytelist(apdu.begin(), apdu.end())), step, false);
    }
    C_Bytelist rs_modifyPinAlphanum(unsigned u, unsigned p, unsigned f,
                                    std::span<const std::uint8_t> apdu, unsigned mn, unsigned mx,
                                    unsigned o, const PinChangeTexts& t,
                                    std::uint8_t& step) override {
        return rs_modifyPin(u, p, f, apdu, mn, mx, o, t, step);
    }
    C_Bytelist rs_verifyPin(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            std::span<const std::uint8_t> apdu, const PinVerifyTexts&,
                            std::uint8_t& step) override {
        return checkResponse(answer(C_Bytelist(apdu.begin(), apdu.end())), step, false);
    }
    void rs_reset_card() override {}

  private:
    C_Bytelist answer(const C_Bytelist& apdu) {
        ZV_FUZZ_CHECK(apdu.size() >= 4);
        // An operation that asks on once the input is spent ends: every command then fails.
        ZV_FUZZ_CHECK(++m_commands < 100000);
        sent.push_back(apdu);
        const auto a = m_in.piece();
        return C_Bytelist(a.begin(), a.end());
    }
    Input& m_in;
    bool m_active;
    unsigned m_commands = 0;
};

}  // namespace zvfuzz
