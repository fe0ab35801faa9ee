// Calls from several threads and log lines from several processes.
#include <algorithm>
#include <thread>

#include "gk_fixture.h"
#include "zv/testsupport/fork.h"

namespace gk::testing {
namespace {

// Four threads make 400 reads, and each reply repeats one number four times. A reply replaced
// while an output still points into it would show up as differing bytes or a wrong tally.
TEST_F(GeldKarteTest, OverlappingCallsNeverLoseTheReplyTheirOutputPointsInto) {
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(gk_api_init("1.0.0", &info), GK_API_OK);
    constexpr int kThreads = 4;
    constexpr int kCalls = 100;
    // All replies are queued before a thread starts. The number is i modulo 256, so 400 replies
    // give 0 to 143 twice and 144 to 255 once.
    for (int i = 0; i < kThreads * kCalls; ++i) {
        const auto v = static_cast<uint8_t>(i);
        m_terminal.reply(Bytes{0x61, 0x04, v, v, v, v, 0x90, 0x00});
    }
    // Sized before the threads start, so that each thread appends to its own element without a
    // lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            const gk_api_data in{0, nullptr};
            for (int i = 0; i < kCalls; ++i) {
                // The output lives until the next call: holding the lock keeps the others out.
                auto lock = CallLock();
                gk_api_result* out = nullptr;
                if (gk_api_read_card_data(&in, &out) != GK_API_OK || out->data_length != 4) {
                    // -1 is no byte value, so it marks a failed or mixed reply without being taken
                    // for data.
                    seen[t].push_back(-1);
                    continue;
                }
                const uint8_t first = out->data[0];
                const bool same =
                    out->data[1] == first && out->data[2] == first && out->data[3] == first;
                seen[t].push_back(same ? first : -1);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
    EXPECT_EQ(std::count(all.begin(), all.end(), -1), 0);
    // Every reply went to exactly one call.
    std::vector<int> perValue(256, 0);
    for (int v : all) {
        if (v >= 0) ++perValue[static_cast<size_t>(v)];
    }
    for (int v = 0; v < 256; ++v) {
        // 400 % 256 is 144, the first number that occurs only once.
        EXPECT_EQ(perValue[static_cast<size_t>(v)], v < (kThreads * kCalls) % 256 ? 2 : 1) << v;
    }
}

TEST_F(GeldKarteTest, TwoProcessesAppendWholeRecords) {
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(gk_api_init("1.0.0", &info), GK_API_OK);
    constexpr int kRecords = 200;
    auto writer = [this](uint8_t value) {
        // The child inherits the loaded library and the open terminal through the fork; the
        // replies it queues stay in its own copy.
        return zv::testsupport::forkChild([value, this] {
            // FF 00 C8 is the long form of length 200. Tag 63 with the status word 62 00 ends the
            // transaction, so each call logs one values line and the ENDE line.
            Bytes reply{0x63, 0xFF, 0x00, 0xC8};
            reply.insert(reply.end(), 200, value);
            reply.insert(reply.end(), {0x62, 0x00});
            for (int i = 0; i < kRecords; ++i) m_terminal.reply(reply);
            const gk_api_data in{0, nullptr};
            for (int i = 0; i < kRecords; ++i) {
                gk_api_result* out = nullptr;
                if (gk_api_abbuchen(&in, &out) != GK_API_OK) return 1;
            }
            return 0;
        });
    };
    const pid_t a = writer(0xAA);
    // Started before the first child is waited for, so that both can append at the same time.
    const pid_t b = writer(0xBB);
    ASSERT_EQ(zv::testsupport::exitStatus(a), 0);
    ASSERT_EQ(zv::testsupport::exitStatus(b), 0);

    // Each record is its values line and the end line, never cut by the other process's.
    const std::string records = Records();
    std::string aa;
    std::string bb;
    for (int i = 0; i < 200; ++i) {
        aa += "AA ";
        bb += "BB ";
    }
    const std::string end = kEnde;
    int counts[2] = {0, 0};
    size_t at = 0;
    while (at < records.size()) {
        const size_t eol = records.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        const std::string line = records.substr(at, eol - at);
        ASSERT_TRUE(line == aa || line == bb) << line.substr(0, 40);
        ++counts[line == aa ? 0 : 1];
        // eol + 2 skips the CR LF. The ENDE line must follow at once, and the next record starts
        // right behind it, so a line pushed in between breaks the walk.
        ASSERT_EQ(records.compare(eol + 2, end.size(), end), 0);
        at = eol + 2 + end.size();
    }
    // Whole lines alone would not reveal a lost record; the counts do.
    EXPECT_EQ(counts[0], kRecords);
    EXPECT_EQ(counts[1], kRecords);
}

}  // namespace
}  // namespace gk::testing
