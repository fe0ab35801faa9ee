/*
 * Starts child processes with posix_spawn and collects their exit codes and, on request, their
 * output. The start functions share spawn(), which reports failures as Windows codes;
 * waitProcess() then reaps the child. runProcessOutput() puts a pipe between the two and reads it
 * to the end before waiting.
 */
#include "zv/platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zv/platform/winerror.h"

extern char** environ;

namespace zv::platform {

namespace {

// A negative stdoutFd leaves the child's output where the caller's goes.
std::uint32_t spawn(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid,
                    int stdoutFd) {
    if (argv.empty() || argv.front().empty() || !pid) return ERROR_INVALID_PARAMETER;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the caller's strings, which outlive the call; posix_spawn does not
    // modify them, so the cast is only for its signature.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // These calls return their error instead of setting errno. The first failure skips the
    // remaining steps, including the spawn itself.
    int e = 0;
    // The copy made by dup2 is not close-on-exec, so the child keeps it while the pipe's own
    // descriptors close at exec.
    if (stdoutFd >= 0) e = posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (e == 0 && stdoutFd >= 0 && options.errorToOutput)
        e = posix_spawn_file_actions_adddup2(&actions, stdoutFd, 2);
    if (e == 0 && !options.workingDir.empty())
        e = posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    // A name with a '/' is a path; only a bare name is looked up in PATH, and only when asked.
    const bool search = options.searchPath && argv.front().find('/') == std::string::npos;
    if (e == 0) {
        e = search ? posix_spawnp(pid, args[0], &actions, &attributes, args.data(), environ)
                   : posix_spawn(pid, args[0], &actions, &attributes, args.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn takes no idle scheduling class (glibc refuses SCHED_IDLE in the attributes),
    // so the child is put there at once after its start, by its parent, as a user may lower a
    // process of its own.
    if (e == 0 && options.idlePriority) {
        // SCHED_IDLE requires a static priority of 0.
        sched_param param{};
        ::sched_setscheduler(*pid, SCHED_IDLE, &param);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(*pid), 19);
    }
    // Gives a failed start a value that waitProcess() refuses.
    if (e != 0) *pid = -1;
    return winErrorFromErrno(e);
}

}  // namespace

std::uint32_t startProcess(const std::vector<std::string>& argv, const StartOptions& options,
                           pid_t* pid) {
    return spawn(argv, options, pid, -1);
}

std::optional<int> waitProcess(pid_t pid) {
    // waitpid reads 0 and negative values as groups or any child, and could reap one that belongs
    // to someone else.
    if (pid <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::optional<int> runProcess(const std::vector<std::string>& argv, const StartOptions& options,
                              std::uint32_t* error) {
    pid_t pid = -1;
    const std::uint32_t e = startProcess(argv, options, &pid);
    if (error) *error = e;
    if (e != ERROR_SUCCESS) return std::nullopt;
    return waitProcess(pid);
}

}  // namespace zv::platform

namespace zv::platform {

std::optional<int> runProcessOutput(const std::vector<std::string>& argv,
                                    const StartOptions& options, std::string* output,
                                    std::uint32_t* error, std::size_t maxOutput) {
    int fds[2];
    // Close-on-exec keeps a program started meanwhile on another thread from holding the write end
    // open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = winErrorFromErrno(errno);
        return std::nullopt;
    }
    pid_t pid = -1;
    const std::uint32_t e = spawn(argv, options, &pid, fds[1]);
    // The parent's write end must go before reading, or the read would never see the end of the
    // output.
    close(fds[1]);
    if (error) *error = e;
    if (e == ERROR_SUCCESS) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Text already in output counts toward the limit: with 65000 bytes held and a limit of
            // 65536, a full buffer adds 536.
            if (output && output->size() < maxOutput)
                output->append(buffer, std::min<std::size_t>(n, maxOutput - output->size()));
        }
    }
    close(fds[0]);
    if (e != ERROR_SUCCESS) return std::nullopt;
    // Waiting comes after the reading; the other way round, a child blocked on a full pipe would
    // never exit.
    return waitProcess(pid);
}

}  // namespace zv::platform
