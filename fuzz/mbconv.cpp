// The UTF-8 and Windows-1252 conversions of the base library, over any bytes a card, a file or
// a caller gives: every mode stays inside its buffers; strict UTF-8 and the octal mode convert
// back to exactly the bytes they read; Windows-1252 maps every byte and back.
//
// Input: the options (1 byte), then the text (up to its first NUL).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "zvcrypt/zvMBConv.h"

using namespace zvcrypt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    std::vector<uint8_t> bytes = in.rest();
    const uint32_t options = selector % 3 == 0   ? 0
                             : selector % 3 == 1 ? UTF8_INVALID_AS_BYTES
                                                 : UTF8_INVALID_AS_OCTAL;
    bytes.push_back(0);
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const size_t textLength = std::strlen(text);

    zvMBConvUTF8 conv(options);
    const int needed = conv.decode(nullptr, text, 0);
    if (needed >= 0) {
        std::vector<char16_t> wide(static_cast<size_t>(needed) + 1, u'#');
        ZV_FUZZ_CHECK(conv.decode(wide.data(), text, static_cast<int>(wide.size())) == needed);
        ZV_FUZZ_CHECK(wide[static_cast<size_t>(needed)] == 0);
        // A smaller buffer takes what fits (a full one without its terminator).
        if (needed > 1) {
            std::vector<char16_t> part(static_cast<size_t>(needed) / 2 + 1);
            const int got = conv.decode(part.data(), text, static_cast<int>(part.size()));
            ZV_FUZZ_CHECK(got >= 0 && got <= static_cast<int>(part.size()));
        }
        const int back = conv.encode(nullptr, wide.data(), 0);
        ZV_FUZZ_CHECK(back >= 0);
        std::vector<char> narrow(static_cast<size_t>(back) + 1);
        ZV_FUZZ_CHECK(conv.encode(narrow.data(), wide.data(), static_cast<int>(narrow.size())) ==
                      back);
        if (options != UTF8_INVALID_AS_BYTES) {
            ZV_FUZZ_CHECK(static_cast<size_t>(back) == textLength);
            ZV_FUZZ_CHECK(std::memcmp(narrow.data(), text, textLength) == 0);
        }
    } else {
        ZV_FUZZ_CHECK(options == 0);  // only strict UTF-8 refuses input
    }

    // The whole input as a multi-string: strings separated by NUL, ending in two.
    const int units = conv.multiToWide(nullptr, 0, reinterpret_cast<const char*>(data),
                                       static_cast<int>(size > 0x7FFF ? 0x7FFF : size));
    ZV_FUZZ_CHECK(units >= -1);

    for (size_t i = 0; i < textLength; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        ZV_FUZZ_CHECK(static_cast<unsigned char>(unicodeToCp1252(cp1252ToUnicode(c))) == c);
    }
    return 0;
}
