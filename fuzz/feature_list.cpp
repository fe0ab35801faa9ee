// The part-10 feature list a reader answers (platform/pcsc, for the CT-API core and the signature
// API). Whatever the driver returns, the parser reads only whole records inside the answer, each
// record's codes are its own four bytes read both ways, and a request never takes more than its
// answer buffer. Input: one byte choosing the answer buffer (its size 0 to 255), then the answer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "zv/platform/pcsc_features.h"

namespace pc = zv::platform::pcsc;

namespace {

std::vector<std::uint8_t> g_answer;

pc::ScResult driverAnswers(pc::ScHandle, uint32_t, const void*, uint32_t, void* out,
                           uint32_t outSize, uint32_t* returned) {
    *returned = 0;
    if (g_answer.size() > outSize) return pc::kScardEInsufficientBuffer;
    if (!g_answer.empty()) std::memcpy(out, g_answer.data(), g_answer.size());
    *returned = static_cast<uint32_t>(g_answer.size());
    return pc::kScardSuccess;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    zvfuzz::Input in(bytes, size);
    const std::size_t answerSize = in.byte();
    g_answer = in.bytes(0xFFFF);

    const auto records = pc::parseFeatureList(g_answer);
    ZV_FUZZ_CHECK(records.size() == g_answer.size() / 6);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::uint8_t* r = g_answer.data() + 6 * i;
        const uint32_t lsbFirst = r[2] | (r[3] << 8) | (r[4] << 16) | (uint32_t{r[5]} << 24);
        ZV_FUZZ_CHECK(records[i].tag == r[0]);
        ZV_FUZZ_CHECK(records[i].code == lsbFirst);
        ZV_FUZZ_CHECK(records[i].part10Code == pc::byteSwapped(lsbFirst));
        ZV_FUZZ_CHECK(pc::featureControlCode(records[i].code, false) == records[i].part10Code);
    }

    pc::EntryPoints fn{};
    fn.SCardControl = &driverAnswers;
    std::vector<pc::FeatureRecord> got{{1, 2, 3}};
    const pc::ScResult rc = pc::requestFeatureList(fn, 1, answerSize, &got);
    if (g_answer.size() <= answerSize) {
        ZV_FUZZ_CHECK(rc == pc::kScardSuccess);
        ZV_FUZZ_CHECK(got.size() == records.size());
    } else {
        ZV_FUZZ_CHECK(rc != pc::kScardSuccess);
        ZV_FUZZ_CHECK(got.empty());
    }
    return 0;
}
