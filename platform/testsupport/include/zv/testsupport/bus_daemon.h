// A private dbus-daemon of the system bus's kind for tests that put a stand-in for a system
// service on a bus: ready once it has printed its address; ended by its process id.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zv::testsupport {

// Construction blocks until the daemon prints its address or its end of the pipe closes, so check
// ready() before connecting. The directory must exist and outlast the object, as it holds both
// configuration and socket.
class BusDaemon {
  public:
    explicit BusDaemon(const std::string& dir) {
        const std::string conf = dir + "/bus.conf";
        m_socket = dir + "/bus";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the daemon reads it.
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                               "Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/"
                               "busconfig.dtd\">\n<busconfig><type>system</type>"
                               "<listen>unix:path="
                            << m_socket
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow user=\"*\"/><allow own=\"*\"/>"
                               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                               "</policy></busconfig>\n";
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // Descriptor 3 is the one named in --print-address=3.
            dup2(out[1], 3);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nosyslog", "--print-address=3",
                   ("--config-file=" + conf).c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails; _exit keeps the child from running the test program's
            // exit handlers.
            _exit(127);
        }
        // With this copy open, read would never see end of file if the child died silently.
        close(out[1]);
        char buf[512];
        m_ready = read(out[0], buf, sizeof buf) > 0;
        close(out[0]);
    }
    ~BusDaemon() {
        // The pid stays -1 after a failed pipe or fork, and kill(-1) would signal every process it
        // may.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }
    std::string address() const { return "unix:path=" + m_socket; }

  private:
    std::string m_socket;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace zv::testsupport
