// Runs a Java program of the build in a real JVM, as a child process: the library path of our
// native libraries, the jars, the environment the test adds, and in a sanitizer build the
// sanitizer runtime preloaded (the JVM itself is not instrumented and handles its own SIGSEGV).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ. runJava reads it so that the child starts
// with the test's own environment.
extern char** environ;

namespace zv::testing {

// exitCode also stays -1 when no child was started: a failed posix_spawn leaves its reason in err,
// a failed pipe() leaves every field at its default.
struct JvmRun {
    int exitCode = -1;  // -1: killed, or ended by a signal
    std::string out;
    std::string err;
    bool timedOut = false;

    // The lines of standard output.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            // With no newline left, npos as the count takes the rest. "a\n\nb" gives "a", "", "b",
            // while a closing newline adds no empty line: "a\n" gives just "a".
            result.push_back(out.substr(at, end == std::string::npos ? end : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return result;
    }
};

struct JvmOptions {
    std::string java;                      // the java program
    std::string classPath;                 // jars, ':'-separated
    std::string libraryPath;               // -Djava.library.path
    std::string preload;                   // the sanitizer runtime, empty for none
    std::vector<std::string> environment;  // "NAME=value", over the test's own
    std::chrono::seconds timeout{90};
};

inline JvmRun runJava(const JvmOptions& o, const std::string& mainClass,
                      const std::vector<std::string>& args) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        // Split at the first '=', so a value may itself contain '='. The map holds one value per
        // name, so a later entry replaces an earlier one.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& entry : o.environment) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (!o.preload.empty()) {
        // Set last, so it replaces an LD_PRELOAD from the test's environment or from the options;
        // ASAN_OPTIONS is replaced as a whole too.
        env["LD_PRELOAD"] = o.preload;
        env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
    }
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<std::string> argv = {o.java, "-Xss1m",    "-Djava.library.path=" + o.libraryPath,
                                     "-cp",  o.classPath, mainClass};
    argv.insert(argv.end(), args.begin(), args.end());

    // These pointers lead into the strings of argv and envText, so neither vector may change until
    // posix_spawn has returned.
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    JvmRun run;
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0) return run;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so o.java has to be a path. It returns the error number
    // itself, which is why strerror gets rc and not errno.
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends, or read() would never report the end of output and
    // each run would last until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        run.err = std::string("cannot start ") + o.java + ": " + std::strerror(rc);
        return run;
    }

    // One deadline for the whole run: each poll gets just the time left, so a program that keeps
    // printing cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + o.timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both pipes are drained in one loop. Reading one to its end first could hang, as the child
    // blocks once the other pipe is full.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A failed poll, such as one interrupted by a signal, goes back to work out the time left.
        // A poll that times out leaves no events, and the next round then ends the run.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // End of output or a read error finishes this stream. poll skips a negative
                // descriptor, so the other stream can go on alone.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a time-out one or both read ends are still open.
    for (pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    // Reaps the child, killed or not, so that no zombie stays behind; a signal during the wait
    // just starts it again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A timed-out run keeps -1 even if the child managed to exit just before the kill.
    if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace zv::testing
