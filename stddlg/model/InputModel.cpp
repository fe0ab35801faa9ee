/*
 * Decides where the dialogs go and how text crosses between std::string and the callers' fixed
 * char fields. On the way out, utf8FitLength cuts the text one byte short of the field, which
 * leaves room for the terminating zero. For an account, accountPreset fills the texts,
 * accountCheck judges them and accountWriteBack stores them; the write-back checks no rules
 * itself, so accountCheck has to come first.
 */
#include "InputModel.h"

#include <algorithm>
#include <cstring>

#include "zv/platform/strings.h"

namespace zv::stddlg {

std::uint32_t inputFlags(std::uint32_t flags, bool parentIsWindow) {
    if ((flags & ZVL_INPUT_CENTRE_PARENT) && !parentIsWindow) {
        return (flags & ~ZVL_INPUT_CENTRE_PARENT) | ZVL_INPUT_CENTRE_SCREEN;
    }
    return flags;
}

platform::Rect centredOn(platform::Rect window, platform::Rect area) {
    const int w = window.width();
    const int h = window.height();
    // A window larger than the area hangs over evenly: 140 wide on an area from 0 to 100 gives
    // left -20.
    const int left = area.left + (area.width() - w) / 2;
    const int top = area.top + (area.height() - h) / 2;
    return {left, top, left + w, top + h};
}

int inputEditLimit(std::int16_t maximum) { return std::max(0, maximum - 1); }

void copyInputAnswer(std::string_view answer, char* buffer, std::int16_t maximum) {
    if (!buffer || maximum < 1) return;
    // The edit limit counts characters, this room counts bytes. With maximum 10, nine two-byte
    // characters pass the edit, but only four of them (8 bytes) are copied, then two zeros.
    const std::size_t room = static_cast<std::size_t>(maximum) - 1;
    const std::size_t n = platform::utf8FitLength(answer, room);
    std::memcpy(buffer, answer.data(), n);
    std::memset(buffer + n, 0, static_cast<std::size_t>(maximum) - n);
}

std::string cutToBytes(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, platform::utf8FitLength(text, max)));
}

AccountTexts accountPreset(const ZVLAccountInfo* record) {
    AccountTexts t;
    if (!record) return t;
    t.name.assign(record->name, strnlen(record->name, sizeof record->name));
    t.password.assign(record->password, strnlen(record->password, sizeof record->password));
    // A field filled to its last byte gives 256 bytes, one more than the limit.
    t.name = cutToBytes(t.name, kAccountFieldLimit);
    t.password = cutToBytes(t.password, kAccountFieldLimit);
    return t;
}

unsigned accountCheck(const ZVLAccountInfo* record, std::uint32_t flags, const AccountTexts& t) {
    // Needs no record, so it comes before the null test.
    if ((flags & ZVL_ACCOUNT_RETYPE) && t.password != t.retype) return 102;
    if (!record) return 0;
    // A limit of 0 in the record switches that check off.
    if (record->minName && t.name.size() < record->minName) return 103;
    if (record->maxName && t.name.size() > record->maxName) return 104;
    if (record->minPassword && t.password.size() < record->minPassword) return 105;
    if (record->maxPassword && t.password.size() > record->maxPassword) return 106;
    return 0;
}

void accountWriteBack(ZVLAccountInfo& record, const AccountTexts& t) {
    const auto put = [](char(&field)[256], const std::string& text) {
        const std::string cut = cutToBytes(text, kAccountFieldLimit);
        std::memset(field, 0, sizeof field);
        std::memcpy(field, cut.data(), cut.size());
    };
    put(record.name, t.name);
    put(record.password, t.password);
}

}  // namespace zv::stddlg
