// Running part of a test in a forked child and talking to it over pipes.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace zv::testsupport {

// Runs body in a forked child that ends with its result as exit status.
inline pid_t forkChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The child's exit status, or -1 when it did not exit normally.
inline int exitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body as a plain user: at once when the test is not root, else in a forked child that
// gave up root for the user nobody first. body's result (keep it below 256), or kRootKept.
inline constexpr int kRootKept = 255;
inline int runAsPlainUser(const std::function<int()>& body) {
    if (geteuid() != 0) return body();
    return exitStatus(forkChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return kRootKept;
        return body();
    }));
}

// One byte each way between parent and child; reads block, which is the synchronisation.
class Channel {
  public:
    Channel() {
        if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0) std::abort();
    }
    ~Channel() {
        for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]}) close(fd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void tellChild(char c) { put(m_toChild[1], c); }
    void tellParent(char c) { put(m_toParent[1], c); }
    char fromParent() { return get(m_toChild[0]); }
    char fromChild() { return get(m_toParent[0]); }

  private:
    static void put(int fd, char c) {
        while (write(fd, &c, 1) < 0 && errno == EINTR) {
        }
    }
    // '\0' when the other side has gone.
    static char get(int fd) {
        char c = 0;
        ssize_t n;
        while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 ? c : '\0';
    }
    int m_toChild[2];
    int m_toParent[2];
};

}  // namespace zv::testsupport
