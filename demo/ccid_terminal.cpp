#include "ccid_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The first line of zvsim's output, within a generous bound: the host comes up after the
// driver installed and the reader was enumerated.
std::string firstLine(int fd, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        char c = 0;
        if (::read(fd, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

CcidTerminal::CcidTerminal(const std::string& folder) {
    const std::string dir = folder + "/ccidhost";
    m_trace = folder + "/ccid-messages.txt";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for zvsim");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("cannot make a pipe for zvsim");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string args[] = {ZV_ZVSIM_PATH, "--drvhost", dir, "--ccid", "--ccid-trace", m_trace};
    char* argv[std::size(args) + 1] = {};
    for (std::size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
    const int spawned = ::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    if (spawned != 0) {
        m_pid = -1;
        ::close(out[0]);
        throw std::runtime_error("cannot start " ZV_ZVSIM_PATH);
    }
    const std::string line = firstLine(out[0], std::chrono::seconds(60));
    // zvsim writes nothing more unless asked; the pipe stays open so that it never meets a
    // closed one.
    m_out = out[0];
    const std::string announced = "drvhost ";
    if (line.rfind(announced, 0) != 0) {
        stop();
        throw std::runtime_error("zvsim's driver host with the CCID reader did not come up");
    }
    m_socket = line.substr(announced.size());
}

CcidTerminal::~CcidTerminal() { stop(); }

void CcidTerminal::stop() {
    // The end of its input ends zvsim, as quit does; nothing is written to a zvsim that may
    // have gone.
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0) {
        // The host stops its devices first; should it hang, it is stopped.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (m_out >= 0) ::close(m_out);
    m_in = m_out = -1;
    m_pid = -1;
}

std::vector<std::string> CcidTerminal::newMessages() {
    std::vector<std::string> lines;
    FILE* f = std::fopen(m_trace.c_str(), "r");
    if (!f) return lines;
    if (std::fseek(f, m_offset, SEEK_SET) == 0) {
        std::string line;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            lines.push_back(line);
            m_offset += static_cast<long>(line.size()) + 1;
            line.clear();
        }
    }
    std::fclose(f);
    return lines;
}

void CcidTerminal::skipMessages() { newMessages(); }
