// A reader class of the access layer made complete for tests that do not enter PINs: the
// three keypad PIN slots answer nothing.
#pragma once

#include <span>
#include <string>

#include "reader/SmartcardReader.h"

namespace zv::bnkseal::testing {

template <class Base>
class WithoutPinEntry : public Base {
  public:
    explicit WithoutPinEntry(std::string readerName) : Base(std::move(readerName)) {}
    C_Bytelist rs_modifyPin(unsigned, unsigned, unsigned, std::span<const std::uint8_t>, unsigned,
                            unsigned, unsigned, const PinChangeTexts&, std::uint8_t&) override {
        return {};
    }
    C_Bytelist rs_modifyPinAlphanum(unsigned, unsigned, unsigned, std::span<const std::uint8_t>,
                                    unsigned, unsigned, unsigned, const PinChangeTexts&,
                                    std::uint8_t&) override {
        return {};
    }
    C_Bytelist rs_verifyPin(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            std::span<const std::uint8_t>, const PinVerifyTexts&,
                            std::uint8_t&) override {
        return {};
    }
};

}  // namespace zv::bnkseal::testing
