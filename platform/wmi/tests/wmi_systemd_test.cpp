// Win32_Service against a bus daemon of our own with a stand-in for systemd on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "zv/platform/threads.h"
#include "zv/platform/wmi.h"
#include "zv/testsupport/bus_daemon.h"

using namespace zv::platform;
namespace fs = std::filesystem;

namespace {

// Answers ListUnitFiles and ListUnits from fixed lists, on a thread of its own.
class FakeSystemd {
  public:
    FakeSystemd(const std::string& address, std::vector<std::pair<std::string, std::string>> files,
                std::vector<std::pair<std::string, std::string>> loaded)
        : m_files(std::move(files)), m_loaded(std::move(loaded)) {
        // The destructor writes to this eventfd to end a poll() that has no timeout.
        m_wake = eventfd(0, EFD_CLOEXEC);
        if (sd_bus_new(&m_bus) < 0) return;
        sd_bus_set_address(m_bus, address.c_str());
        // Marks the peer as a bus daemon, so that the connection says Hello and gets a unique
        // name. Without that it could not own a well-known name.
        sd_bus_set_bus_client(m_bus, 1);
        if (sd_bus_start(m_bus) < 0) return;
        // Static because sd-bus keeps a pointer to the table instead of copying it. The handlers
        // are static members and get the object back through the user data pointer, which is the
        // this passed at registration.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("ListUnitFiles", "", "a(ss)", &FakeSystemd::onListUnitFiles, 0),
            SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", &FakeSystemd::onListUnits, 0),
            SD_BUS_VTABLE_END,
        };
        // Requesting the name waits for the daemon's answer, so once ok() is true a client can
        // already address systemd by name. A call that comes before the thread runs waits in the
        // socket.
        m_ok = sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/systemd1",
                                        "org.freedesktop.systemd1.Manager", vtable, this) >= 0 &&
               sd_bus_request_name(m_bus, "org.freedesktop.systemd1", 0) >= 0;
        m_thread = Thread([this] { serve(); });
    }
    // The flag is set before the eventfd is written, so the woken loop sees it and leaves. The
    // join comes before the bus and the eventfd are released, because serve() uses both.
    ~FakeSystemd() {
        m_quit = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(m_wake, &one, sizeof one);
        m_thread.join();
        sd_bus_flush_close_unref(m_bus);
        close(m_wake);
    }
    bool ok() const { return m_ok; }

  private:
    static int onListUnitFiles(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* me = static_cast<FakeSystemd*>(self);
        sd_bus_message* reply = nullptr;
        // The reply is built from the call m, which gives it the serial and the destination that
        // match it to the waiting caller.
        sd_bus_message_new_method_return(m, &reply);
        sd_bus_message_open_container(reply, 'a', "(ss)");
        for (const auto& [path, state] : me->m_files) {
            sd_bus_message_append(reply, "(ss)", path.c_str(), state.c_str());
        }
        sd_bus_message_close_container(reply);
        // With a null bus, sd_bus_send uses the bus the message belongs to. A negative result
        // passed back from the handler makes sd-bus answer with an error.
        const int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    static int onListUnits(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* me = static_cast<FakeSystemd*>(self);
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
        for (const auto& [unit, active] : me->m_loaded) {
            // The ten values must match the signature in number and type, hence 0u for the job id.
            // Just the unit name and the active state vary; the other fields are fillers that keep
            // the record well formed.
            sd_bus_message_append(reply, "(ssssssouso)", unit.c_str(), "", "loaded", active.c_str(),
                                  "", "", "/org/freedesktop/systemd1/unit/x", 0u, "", "/");
        }
        sd_bus_message_close_container(reply);
        const int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    void serve() {
        while (!m_quit) {
            // Works off what is pending before it sleeps: sd-bus may already have read messages
            // into its own queue, and the socket would not signal those again.
            while (sd_bus_process(m_bus, nullptr) > 0) {
            }
            pollfd fds[2] = {
                {sd_bus_get_fd(m_bus), static_cast<short>(sd_bus_get_events(m_bus)), 0},
                {m_wake, POLLIN, 0}};
            poll(fds, 2, -1);
        }
    }

    std::vector<std::pair<std::string, std::string>> m_files, m_loaded;
    sd_bus* m_bus = nullptr;
    int m_wake = -1;
    bool m_ok = false;
    // Written by the thread that destroys the object and read by the serving one, hence atomic.
    std::atomic<bool> m_quit{false};
    Thread m_thread;
};

// Runs the real systemd client against the fake: two unit files on disk, four entries in the file
// list, two loaded units. The template and the socket need no file, since they are dropped before
// a unit file is read.
TEST(SystemdServices, InstalledServicesWithStartModeStateAndProgram) {
    char tmpl[] = "/tmp/zv-wmi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "pcscd.service") << "[Service]\nExecStart=/usr/sbin/pcscd --foreground\n";
    std::ofstream(dir / "cron.service") << "[Service]\nExecStart=/usr/sbin/cron -f\n";
    {
        zv::testsupport::BusDaemon daemon(dir.string());
        ASSERT_TRUE(daemon.ready());
        FakeSystemd systemd(daemon.address(),
                            {{(dir / "pcscd.service").string(), "indirect"},
                             {(dir / "cron.service").string(), "enabled"},
                             {(dir / "getty@.service").string(), "enabled"},
                             {(dir / "pcscd.socket").string(), "enabled"}},
                            {{"cron.service", "active"}, {"pcscd.service", "inactive"}});
        ASSERT_TRUE(systemd.ok());
        // sd_bus_open_system takes its address from this variable, which leads the code under test
        // to the private daemon. It is unset right after the call so that later tests don't
        // inherit it.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
        const auto services = wmi::systemServices();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        ASSERT_EQ(services.size(), 2u) << "templates and sockets are no services";
        // The order of ListUnitFiles is kept, so pcscd comes first, under its Windows name. Its
        // state "indirect" gives Manual, and the program ends at the first blank, without
        // --foreground.
        EXPECT_EQ(services[0].name, "SCardSvr");
        EXPECT_EQ(services[0].startMode, "Manual");
        EXPECT_FALSE(services[0].started);
        EXPECT_EQ(services[0].pathName, "/usr/sbin/pcscd");
        EXPECT_EQ(services[1].name, "cron");
        EXPECT_EQ(services[1].startMode, "Auto");
        EXPECT_TRUE(services[1].started);
    }
    // The inner block has ended by now, so the fake and then the daemon are gone before their
    // directory is deleted.
    fs::remove_all(dir);
}

TEST(SystemdServices, NoBusNoServices) {
    // Nothing listens at this path, so opening the bus fails and the list is empty instead of an
    // error.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_TRUE(wmi::systemServices().empty());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
