// A private pcscd for one test: its own folder, reader.conf, simulator server and daemon, never
// the system's. Readers are simulated ones behind our IFD handler, vpcd readers served by a
// VpcdConnector, or a driver host's readers behind the bridge.
//
//   zv::sim::PrivatePcscd pcscd;
//   auto reader = pcscd.addReader({"ZORVA CCID Test", "ZORVA", "CCID", "0001"});
//   reader->insertCard(zv::sim::makeDemoCard());
//   pcscd.start();                       // the readers are listed when this returns
//   SCardListReaders(...)                // plain pcsc-lite calls reach the private daemon
//
// libpcsclite takes the daemon's socket from PCSCLITE_CSOCK_NAME at the process's first PC/SC
// call and keeps it, so one fixture serves a process at a time: its folder is named after the
// process id and reused by the next fixture of the same process, and the constructor sets the
// variable. Create it before the process's first PC/SC call, on the thread that owns it (the
// daemon is ended when that thread dies). Child processes reach it with environment().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/sim/reader.h"
#include "zv/sim/server.h"
#include "zv/sim/vpcd.h"

namespace zv::sim {

class PrivatePcscd {
  public:
    enum class Namespace {
        Auto,   // a mount namespace of its own where the machine allows one, else none
        Never,  // none: what a chroot or an unprivileged container gets
    };
    struct Options {
        // Bound on the daemon's start until every reader is listed.
        std::chrono::milliseconds startTimeout{20000};
        // The IFD handler's socket time-out inside pcscd; 0 keeps its default (10 s).
        int ifdTimeoutMs = 0;
        Namespace mountNamespace = Namespace::Auto;
        // Where pcscd keeps its pid file and socket (Debian's build: /run/pcscd); a daemon
        // without a namespace shares it with a system daemon.
        std::string systemDaemonDir = "/run/pcscd";
    };

    PrivatePcscd();
    explicit PrivatePcscd(Options options);
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    // Entries, before start(), numbered in the order they are added.
    std::shared_ptr<SimReader> addReader(ReaderInfo info);
    // Another reader model (a keypad reader, say) behind the same IFD handler.
    std::shared_ptr<SimReader> addReader(std::shared_ptr<SimReader> reader);
    // A vpcd reader on a free pair of TCP ports (vpcd offers two slots, on port and port + 1;
    // pcscd lists both, "<name> NN 00" and "<name> NN 01"). Returns the entry number.
    size_t addVpcdReader(std::string friendlyName);
    // A reader of a driver host behind our bridge (DEVICENAME "<host socket>:<link>[:<ms>]").
    // Returns the entry number.
    size_t addHostReader(std::string friendlyName, std::string deviceName);
    // A reader behind another IFD handler (libPath), DEVICENAME as that handler reads it.
    size_t addDriverReader(std::string friendlyName, std::string deviceName, std::string libPath);
    // Every reader the driver host on socketPath serves, named as the host names them
    // (zvdrvhost readers --reader-conf); their entry numbers. Throws std::runtime_error when a
    // reader does not answer.
    std::vector<size_t> addHostReaders(const std::string& socketPath);

    // Writes reader.conf, starts the daemon and waits until it answers, every entry is listed
    // and pcscd sees each simulated reader's card as the model holds it. Throws
    // std::runtime_error saying which of these did not happen within startTimeout, with the
    // daemon's log. Where no mount namespace can be made the daemon runs without one, unless a
    // system pcscd is running or pcscd could not make its folder: then the error says why and
    // what to do, and nothing was started.
    void start();
    // The daemon runs in a mount namespace of its own; known after start().
    bool isolated() const { return m_isolated; }
    // Ends the daemon by its process id and process group, then the simulator. The destructor
    // calls it.
    void stop();

    SimServer& server() { return *m_server; }
    // The reader model of an IFD entry (nullptr for a vpcd entry).
    std::shared_ptr<SimReader> reader(size_t entry) const;
    // The connector of a vpcd entry; throws std::out_of_range for another entry.
    VpcdConnector& vpcd(size_t entry);
    // The name pcscd lists for an entry (its first slot for vpcd), known after start().
    const std::string& readerName(size_t entry) const;
    // Waits (bounded, on SCardGetStatusChange) until pcscd reports the entry's card present or
    // absent; false when it does not within the time-out.
    bool waitForCard(size_t entry, bool present,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    const std::string& dir() const { return m_dir; }
    std::string commSocket() const;
    // "PCSCLITE_CSOCK_NAME=<commSocket>", for child processes.
    std::string environment() const;
    pid_t pid() const { return m_pid; }
    // The daemon's output so far.
    std::string log() const;

  private:
    struct Entry;
    struct SpawnFailure {
        int step;
        int err;
    };
    void writeConf(const std::string& vpcdDir) const;
    // The failed step of the child before the daemon ran, or nothing once it runs.
    std::optional<SpawnFailure> spawn(bool isolated);
    void waitForSocket(std::chrono::steady_clock::time_point deadline);
    void establishContext(std::chrono::steady_clock::time_point deadline);
    void waitForReaders(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void fail(const std::string& what);

    Options m_options;
    std::string m_dir;
    std::unique_ptr<SimServer> m_server;
    std::vector<std::unique_ptr<Entry>> m_entries;
    pid_t m_pid = -1;
    int m_pidFd = -1;
    long m_context = 0;
    bool m_started = false;
    bool m_isolated = false;
};

// Why a private pcscd without a mount namespace must not start beside the system's daemon
// folder systemDaemonDir: a system pcscd runs (its pid file names a live pcscd that is not a
// private one, or its socket answers), or pcscd could not create the folder. Nothing when it
// may start.
std::optional<std::string> plainPcscdRefusal(const std::string& systemDaemonDir);

}  // namespace zv::sim
