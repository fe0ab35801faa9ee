// The found-reader list that the utilities library writes into the applet's buffer: zero-ended
// port names ended by an empty one, in at most the buffer's bytes. Whatever the bytes, the names
// lie inside them, none is empty, none holds a zero, and together they take no more bytes than
// there are; the question built from them names each as its port.
//
// Input: the buffer's bytes, at most the list's size.
#include <cstdint>
#include <span>
#include <string>

#include "PanelTabs.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > zv::panel::kFoundListSize) size = zv::panel::kFoundListSize;
    const std::span<const char> list(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = zv::panel::foundPortNames(list);
    std::size_t taken = 0;
    for (const std::string& name : names) {
        ZV_FUZZ_CHECK(!name.empty());
        ZV_FUZZ_CHECK(name.find('\0') == std::string::npos);
        taken += name.size() + 1;
    }
    ZV_FUZZ_CHECK(taken <= size + 1);
    if (names.size() <= 64) {
        const std::string question = zv::panel::enterFoundQuestion(names);
        const std::string last = "Port Index " + std::to_string(names.size()) + " <--> ";
        ZV_FUZZ_CHECK(names.empty() || question.find(last) != std::string::npos);
    }
    return 0;
}
