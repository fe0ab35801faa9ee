// A CCID reader's configuration descriptor, as the driver walks it at start: any bytes. A
// configuration that is taken has a full class descriptor with a message length of 11 to 65554
// and both bulk endpoints; the language list and the language rule stay inside their input.
#include <cstdint>
#include <vector>

#include "ccid_messages.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<UCHAR> bytes(data, data + size);  // exactly the input: no slack to read into
    zorccid::CcidInterface info;
    const NTSTATUS s =
        zorccid::ParseCcidConfiguration(bytes.data(), static_cast<ULONG>(bytes.size()), &info);
    if (NT_SUCCESS(s)) {
        const ULONG m = info.classDescriptor.MaxMessageLength();
        ZV_FUZZ_CHECK(m >= zorccid::kMinMessageLength && m <= zorccid::kMaxMessageLength);
        ZV_FUZZ_CHECK(info.bulkIn.present && info.bulkOut.present);
        ZV_FUZZ_CHECK(info.bulkIn.address & 0x80);
        ZV_FUZZ_CHECK(!(info.bulkOut.address & 0x80));
        ZV_FUZZ_CHECK(info.classDescriptor.Bytes()[1] == 0x21);
    } else {
        ZV_FUZZ_CHECK(s == STATUS_DEVICE_CONFIGURATION_ERROR);
    }
    const auto languages =
        zorccid::ParseLanguageList(bytes.data(), static_cast<ULONG>(bytes.size()));
    ZV_FUZZ_CHECK(languages.size() * 2 + 2 <= bytes.size() || languages.empty());
    if (size >= 2) {
        const USHORT x = static_cast<USHORT>(data[0] | (data[1] << 8));
        const USHORT chosen = zorccid::ChooseLanguage(x, languages, 0x0407);
        (void)chosen;
    }
    return 0;
}
