// The dialog line protocol as the library reads the helper's lines: bytes in any chunks make
// lines of bounded length, every line is either a report the library acts on or ignored, and
// what the library writes reads back the same on the other side.
//
// Input: chunk sizes interleaved with the stream: a size byte, then that many bytes, repeated.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "zv/platform/dialog_protocol.h"

using namespace zv::platform::dialog;

namespace {

void CheckLine(const std::string& line) {
    ZV_FUZZ_CHECK(line.size() <= kMaxLine);
    ZV_FUZZ_CHECK(line.find('\n') == std::string::npos);
    if (const auto r = parseHelperReport(line)) {
        ZV_FUZZ_CHECK(r->verb == "READY" || r->number.has_value());
        ZV_FUZZ_CHECK(r->verb == "RESULT" || (r->answer.empty() && r->text.empty()));
    }
    // Any text travels in one line and arrives unchanged.
    ZV_FUZZ_CHECK(unescapeText(escapeText(line)) == line);
    const std::string sent = formatLine("SET", {"7", "text"}, line);
    ZV_FUZZ_CHECK(sent.find('\n') == std::string::npos && sent.find('\r') == std::string::npos);
    const auto back = parseLine(sent);
    ZV_FUZZ_CHECK(back && back->verb == "SET" && back->words.size() == 2 && back->text == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    LineBuffer buffer;
    while (!in.empty()) {
        const auto chunk = in.piece();
        buffer.feed(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        while (auto line = buffer.next()) CheckLine(*line);
    }
    return 0;
}
