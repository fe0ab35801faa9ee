// What the utilities read of a reader's own records: the identity record of the examination and
// the possible and current settings of the configure dialog. The name and version are always
// terminated inside their buffers and never written past them; the type is -1 or one byte. The
// configure dialog sends only SET INTERFACE commands of the eight bytes 80 60 00 00 03 tag 01
// value, for a tag of its table and a value that the possible settings offered for that tag.
//
// Input: name buffer size (1 byte), version buffer size (1 byte), reader type (1 byte; 0xFF is
// none), the identity record and the possible settings (each length-prefixed), then the current
// settings.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "TmKit.h"
#include "TmKitDialogs.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"

namespace {

// Whether the possible settings offer the value for the tag.
bool offered(const std::vector<uint8_t>& possible, uint8_t tag, uint8_t value) {
    for (std::size_t at = 0; at + 2 <= possible.size();) {
        const std::size_t n = possible[at + 1];
        if (at + 2 + n > possible.size()) break;
        if (possible[at] == tag) {
            for (std::size_t i = 0; i < n; ++i) {
                if (possible[at + 2 + i] == value) return true;
            }
        }
        at += 2 + n;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    // The configure dialog's progress window stays without a window.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::size_t nameSize = in.byte();
    const std::size_t versionSize = in.byte();
    const uint8_t readerType = in.byte();
    const std::vector<uint8_t> record = in.piece();
    tmkit::ConfigureDialogData settings;
    settings.readerType = readerType == 0xFF ? -1 : readerType;
    settings.possible = in.piece();
    settings.current = in.rest();

    constexpr char kGuard = 'g';
    std::vector<char> name(nameSize + 1, kGuard);
    std::vector<char> version(versionSize + 1, kGuard);
    if (nameSize) std::memset(name.data(), 0, nameSize);
    if (versionSize) std::memset(version.data(), 0, versionSize);
    int type = -1;
    tmkit::ReadIdentityRecord(record.data(), record.size(), nameSize ? name.data() : nullptr,
                              nameSize, versionSize ? version.data() : nullptr, versionSize, &type);
    ZV_FUZZ_CHECK(name.back() == kGuard && version.back() == kGuard);
    if (nameSize) ZV_FUZZ_CHECK(std::memchr(name.data(), 0, nameSize) != nullptr);
    if (versionSize) ZV_FUZZ_CHECK(std::memchr(version.data(), 0, versionSize) != nullptr);
    ZV_FUZZ_CHECK(type >= -1 && type <= 255);

    std::vector<std::vector<uint8_t>> sent;
    tmkit::ConfigureReaderLogic logic(
        settings, [&sent](const std::vector<uint8_t>& command) { sent.push_back(command); });
    tmkit::form::View view(tmkit::ConfigureReaderLogic::layout());
    logic.init(view);
    logic.onEvent(view, {tmkit::form::kOk, tmkit::form::EventKind::Click});
    for (const std::vector<uint8_t>& c : sent) {
        ZV_FUZZ_CHECK(c.size() == 8 && c[0] == 0x80 && c[1] == 0x60 && c[2] == 0 && c[3] == 0 &&
                      c[4] == 3 && c[6] == 1);
        ZV_FUZZ_CHECK(!tmkit::ConfigValueText(c[5], c[7]).empty());
        ZV_FUZZ_CHECK(offered(settings.possible, c[5], c[7]));
    }
    return 0;
}
