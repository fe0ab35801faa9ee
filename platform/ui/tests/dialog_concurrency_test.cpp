#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "scripted_helper_fixture.h"
#include "zv/platform/dialog.h"

namespace {

using zv::platform::DialogWindow;

// Terminals on several threads update their windows while another thread waits for a modal
// answer: every line of every window arrives, in its window's order, and the answer comes.
TEST(DialogClientConcurrency, WindowsOfManyThreadsShareOneHelper) {
    zvtest::DialogEnvironment env({"ASK result ok ja", "HELLO slow"});
    constexpr int kThreads = 4;
    constexpr int kUpdates = 60;
    std::vector<std::uint32_t> ids(kThreads);
    std::vector<std::thread> threads;
    zv::platform::ModalResult answer;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids] {
            DialogWindow w = DialogWindow::open(zv::platform::kPromptWindow);
            ids[t] = w.id();
            for (int i = 0; i < kUpdates; ++i) {
                // Long enough to fill the socket now and then, so that writers have to wait.
                w.set("line",
                      std::to_string(i) + ":" + std::string(8000, static_cast<char>('a' + t)));
                w.cancelled();
            }
        });
    }
    threads.emplace_back([&answer] {
        DialogWindow q = DialogWindow::open("confirm");
        answer = q.ask(std::chrono::seconds(20));
    });
    for (auto& th : threads) th.join();

    EXPECT_EQ(answer.answer, zv::platform::ModalAnswer::Ok);
    EXPECT_EQ(answer.text, "ja");
    std::map<std::string, std::vector<std::string>> byWindow;
    for (const std::string& line : env.synced()) {
        if (line.rfind("SET ", 0) != 0) continue;
        const auto idEnd = line.find(' ', 4);
        byWindow[line.substr(4, idEnd - 4)].push_back(line.substr(line.rfind(' ') + 1));
    }
    for (std::size_t t = 0; t < ids.size(); ++t) {
        const std::uint32_t id = ids[t];
        const auto& values = byWindow[std::to_string(id)];
        ASSERT_EQ(values.size(), std::size_t{kUpdates}) << id;
        const char fill = static_cast<char>('a' + t);
        for (int i = 0; i < kUpdates; ++i) {
            EXPECT_EQ(values[i], std::to_string(i) + ":" + std::string(8000, fill)) << id;
        }
    }
}

}  // namespace
