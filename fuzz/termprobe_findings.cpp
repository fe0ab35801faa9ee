// What the diagnosis program reads from outside before it writes it into its report: the
// utilities library's list of port strings and its scan log, and the device listing's entries
// that become the driver page's tree. Nothing is read beyond the bytes given, every port string
// is a whole text, the scan log keeps its length and last byte, and every tree item hangs below
// an item made before it.
//
// Input: a selector byte, then the bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DevicePage.h"
#include "ReaderPage.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint8_t selector = in.byte();
    const std::vector<std::uint8_t> rest = in.rest();
    // A buffer of exactly the bytes, so that a sanitizer sees any read past them.
    std::vector<char> bytes(rest.begin(), rest.end());
    if (selector % 2 == 0) {
        std::size_t total = 0;
        for (const std::string& port : zv::termprobe::PortStrings(bytes.data(), bytes.size())) {
            ZV_FUZZ_CHECK(!port.empty());
            ZV_FUZZ_CHECK(port.find('\0') == std::string::npos);
            total += port.size() + 1;
        }
        ZV_FUZZ_CHECK(total <= bytes.size());
        const std::string log(bytes.begin(), bytes.end());
        const std::string clean = zv::termprobe::CleanScanLog(log);
        ZV_FUZZ_CHECK(clean.size() == log.size());
        if (!log.empty()) ZV_FUZZ_CHECK(clean.back() == log.back());
    } else {
        std::vector<std::string> entries;
        std::string current;
        for (char c : bytes) {
            if (c == '\0') {
                entries.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        entries.push_back(current);
        const std::vector<zv::termprobe::TreeItem> tree = zv::termprobe::DeviceTree(entries);
        for (std::size_t i = 0; i < tree.size(); ++i) {
            ZV_FUZZ_CHECK(tree[i].parent < static_cast<int>(i));
            ZV_FUZZ_CHECK(tree[i].text.find_first_of("\r\n\t") == std::string::npos);
        }
    }
    return 0;
}
