// A child process for tests, started with posix_spawn and driven over its stdin and stdout.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace zv::sim::test {

// A program in a process of its own, talked to over its stdin and stdout.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
    }
    ~ChildProcess() {
        closeInput();
        if (m_out) std::fclose(m_out);
        if (m_pid > 0) wait();
    }

    // One line of output, however long.
    std::string line() {
        std::string s;
        char buf[512];
        while (std::fgets(buf, sizeof buf, m_out)) {
            s += buf;
            if (s.back() == '\n') break;
        }
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void send(const std::string& s) {
        std::fputs((s + "\n").c_str(), m_in);
        std::fflush(m_in);
    }
    // Lines up to (without) the one that equals `last`, or to the end of output.
    std::vector<std::string> linesUntil(const std::string& last) {
        std::vector<std::string> lines;
        for (std::string l = line(); l != last && !l.empty(); l = line()) lines.push_back(l);
        return lines;
    }
    void closeInput() {
        if (m_in) std::fclose(m_in);
        m_in = nullptr;
    }
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

}  // namespace zv::sim::test
