// ctdemo: a CT-API session as an application runs one, on a simulated card terminal.
//
// A private pcscd serves two simulated terminals with the demo card, and two simulated serial
// readers (block protocol, native protocol with keypad) sit on ptys that the library opens as
// COM ports; the CT-API settings go into a registry of the demo's own (unless ZV_REGISTRY_DIR
// names one); libchipterm32.so is loaded with dlopen and driven through CT_init, CT_data and
// CT_close, each command and answer shown as it goes over the wire: a card session on the first
// terminal, a PIN verification typed on the keypad of the second, a session on each serial
// reader. Then the same card session on a simulated CCID reader that zvsim serves through the
// driver host and zorccid, reached through pcscd and the bridge, with the CCID messages between
// driver and reader. Then the port names as the library wrote them back, and its trace.
// Last, libpursecard.so reads, debits and finishes a GeldKarte purse on the keypad terminal and
// its transaction log is shown. The card session also runs in the progress and log windows of
// libzvlstddlg.so, drawn offscreen and saved as screenshots beside the program.
// Last, libbnksealapi.so, loaded as an application loads it, has a banking signature card on a
// keypad reader sign hashes and hash a document; the signatures are checked. Then a Java program
// does the same through bnkseal.JBnkSeal in a JVM and reads the purse through the GeldKarte's
// Java methods.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ccid_terminal.h"
#include "ctapi.h"
#include "gkdemo.h"
#include "javademo.h"
#include "serial_terminal.h"
#include "session_windows.h"
#include "sigdemo.h"
#include "sim_terminal.h"
#include "termkit_step.h"
#include "zv/platform/module.h"
#include "zv/platform/registry.h"
#include "zv/sim/card.h"

namespace {

namespace reg = zv::platform;
using zv::sim::Bytes;

constexpr const char* kSettingsKey = "SOFTWARE\\ZORVA Systems\\CT_API";
constexpr unsigned char kTerminal = 1;
constexpr unsigned char kCard = 0;
constexpr const char* kPorts[] = {"Port1", "Port2", "Port3", "Port4", "Port5"};

struct Step {
    const char* what;
    unsigned char dad;
    const char* command;
    bool carriesPin = false;     // shown with the PIN hidden
    const char* keys = nullptr;  // typed on the keypad while the command runs; never shown
};
constexpr Step kSession[] = {
    {"RESET CT", kTerminal, "20 11 00 00 00"},
    {"GET STATUS (maker data)", kTerminal, "20 13 00 46 00"},
    {"REQUEST ICC", kTerminal, "20 12 01 01 00"},
    {"SELECT application", kCard, "00 A4 04 0C 06 D2 76 00 00 05 01"},
    {"SELECT EF 5002", kCard, "00 A4 02 0C 02 50 02"},
    {"READ BINARY", kCard, "00 B0 00 00 06"},
    {"VERIFY, wrong PIN", kCard, "00 20 00 81 04 31 31 31 31", true},
    {"VERIFY, right PIN", kCard, "00 20 00 81 04 31 32 33 34", true},
    {"READ BINARY", kCard, "00 B0 00 00 06"},
    {"EJECT ICC", kTerminal, "20 15 01 00"},
};
// PERFORM VERIFICATION: the reader asks for PIN 81 (4 ASCII digits) and builds it into the
// VERIFY for the card; the PIN never passes the host.
constexpr const char* kPerformVerification =
    "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
constexpr Step kPinSession[] = {
    {"REQUEST ICC", kTerminal, "20 12 01 01 00"},
    {"SELECT application", kCard, "00 A4 04 0C 06 D2 76 00 00 05 01"},
    {"PERFORM VERIFICATION", kTerminal, kPerformVerification, false, "1243"},
    {"PERFORM VERIFICATION", kTerminal, kPerformVerification, false, "1234"},
    {"SELECT EF 5002", kCard, "00 A4 02 0C 02 50 02"},
    {"READ BINARY", kCard, "00 B0 00 00 06"},
};

// The same on serial readers. The block-protocol reader answers CT-BCS itself; for the native
// one the host does, and runs the card's T=1. Its PIN positions count the PIN's place + 2.
constexpr Step kBlockSession[] = {
    {"GET STATUS (units)", kTerminal, "20 13 00 81 00"},
    {"REQUEST ICC", kTerminal, "20 12 01 01 00"},
    {"SELECT application", kCard, "00 A4 04 0C 06 D2 76 00 00 05 01"},
    {"SELECT EF 5002", kCard, "00 A4 02 0C 02 50 02"},
    {"VERIFY, right PIN", kCard, "00 20 00 81 04 31 32 33 34", true},
    {"READ BINARY", kCard, "00 B0 00 00 06"},
    {"EJECT ICC", kTerminal, "20 15 01 00"},
};
constexpr const char* kNativeVerification = "20 18 01 00 0D 52 0B 01 07 00 20 00 81 04 FF FF FF FF";
constexpr Step kNativeSession[] = {
    {"GET STATUS (units)", kTerminal, "20 13 00 81 00"},
    {"REQUEST ICC", kTerminal, "20 12 01 01 00"},
    {"SELECT application", kCard, "00 A4 04 0C 06 D2 76 00 00 05 01"},
    {"PERFORM VERIFICATION", kTerminal, kNativeVerification, false, "1243E"},
    {"PERFORM VERIFICATION", kTerminal, kNativeVerification, false, "1234E"},
    {"SELECT EF 5002", kCard, "00 A4 02 0C 02 50 02"},
    {"READ BINARY", kCard, "00 B0 00 00 06"},
    {"EJECT ICC", kTerminal, "20 15 01 00"},
};

// One session: a terminal, its port, its commands and where its keys are typed.
struct Session {
    const char* title;
    unsigned short ctn;
    unsigned short port;
    std::span<const Step> steps;
    std::function<void(const char*)> typeKeys;
    // What went over the wire below the reader for the call just shown, if that is seen.
    std::function<void()> wire = [] {};
};

// A word on the status words the session meets.
std::string statusText(const Bytes& answer) {
    if (answer.size() < 2) return "";
    const unsigned sw = answer[answer.size() - 2] << 8 | answer.back();
    if (sw == 0x9000) return "ok";
    if (sw == 0x9001) return "ok, processor card";
    if (sw == 0x6982) return "security status not satisfied";
    if ((sw & 0xFFF0) == 0x63C0) return "wrong PIN, " + std::to_string(sw & 0x0F) + " tries left";
    return "";
}

std::string hex(const Bytes& bytes, size_t hideFrom = SIZE_MAX) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
        text += (text.empty() ? "" : " ") + std::string(i >= hideFrom ? "**" : byte);
    }
    return text;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The demo's scratch folder, gone when the demo ends.
class ScratchFolder {
  public:
    ScratchFolder() {
        char tmpl[] = "/tmp/ctdemo-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
        m_path = tmpl;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The settings as an installer or the control panel writes them.
void putValue(const char* name, uint32_t type, const Bytes& data) {
    reg::HKEY key{};
    if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, kSettingsKey, reg::KEY_ALL_ACCESS, &key) !=
            reg::ERROR_SUCCESS ||
        reg::regSetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size())) !=
            reg::ERROR_SUCCESS) {
        throw std::runtime_error(std::string("cannot write the setting ") + name);
    }
    reg::regCloseKey(key);
}
void putText(const char* name, const std::string& text) {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    putValue(name, reg::REG_SZ, data);
}
std::string text(const char* name) {
    reg::HKEY key{};
    char value[1024] = {};
    uint32_t size = sizeof value - 1;
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, kSettingsKey, reg::KEY_READ, &key) ==
        reg::ERROR_SUCCESS) {
        reg::regQueryValue(key, name, nullptr, reinterpret_cast<uint8_t*>(value), &size);
        reg::regCloseKey(key);
    }
    return value;
}

void writeSettings(const std::string& folder, const SimTerminal& terminal,
                   const SerialTerminals& serial, const std::string& log) {
    if (const char* chosen = std::getenv("ZV_REGISTRY_DIR"); !chosen || !*chosen) {
        setenv("ZV_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    }
    putText("Port1", "PCSC;" + terminal.readerName() + ";0;0;ZORVA demo reader");
    putText("Port2", "PCSC;" + terminal.keypadReaderName() + ";0;0;ZORVA keypad demo reader");
    // The first serial port with its reader type still to be found, the second with it known.
    putText("Port3", "COM;COM7;0;0;serial reader at COM7: unknown readertyp");
    putText("Port4", "COM;COM8;2;0;serial reader at COM8: Veda/LumiVEX/DYAD");
    putText("Port5", "PCSC;" + terminal.hostReaderName() + ";0;0;ZORVA CCID reader on zorccid");
    serial.mapPorts();
    putValue("LogLevel", reg::REG_DWORD, {3, 0, 0, 0});
    putText("LogfileName", log);
    std::printf("== Settings in %s\n", reg::regHivePath(reg::HKEY_LOCAL_MACHINE).c_str());
    for (const char* name : kPorts) std::printf("  %-12s %s\n", name, text(name).c_str());
    std::printf("  %-12s %s\n", "LogfileName", text("LogfileName").c_str());
    std::printf("  %-12s %s = COM%d, %s = COM%d\n", "SERIALCOMM", serial.blockTty().c_str(),
                SerialTerminals::kBlockCom, serial.nativeTty().c_str(),
                SerialTerminals::kNativeCom);
    std::printf("  %-12s 3 (CT-API calls, protocol, raw traffic)\n\n", "LogLevel");
}

// libchipterm32.so as an application binds it: by name, three functions.
struct CtApi {
    CT_init_t* init;
    CT_data_t* data;
    CT_close_t* close;

    static CtApi load() {
        void* lib = dlopen(ZV_CHIPTERM32_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw std::runtime_error(dlerror());
        CtApi api{};
        api.init = reinterpret_cast<CT_init_t*>(dlsym(lib, "CT_init"));
        api.data = reinterpret_cast<CT_data_t*>(dlsym(lib, "CT_data"));
        api.close = reinterpret_cast<CT_close_t*>(dlsym(lib, "CT_close"));
        if (!api.init || !api.data || !api.close) throw std::runtime_error("CT-API not exported");
        return api;
    }
};

bool runSession(const CtApi& api, const Session& session, SessionWindows* windows = nullptr) {
    std::printf("== %s through %s\n", session.title, ZV_CHIPTERM32_SO);
    const int opened = api.init(session.ctn, session.port);
    std::printf("  CT_init(%u, %u) = %d\n", session.ctn, session.port, opened);
    session.wire();
    if (opened != 0) return false;
    bool ok = true;
    for (const Step& s : session.steps) {
        if (s.keys) session.typeKeys(s.keys);
        Bytes command = zv::sim::fromHex(s.command);
        unsigned char dad = s.dad;
        unsigned char sad = 2;  // the host
        unsigned char response[300];
        unsigned short lenr = sizeof response;
        const int rc =
            api.data(session.ctn, &dad, &sad, static_cast<unsigned short>(command.size()),
                     command.data(), &lenr, response);
        const Bytes answer(response, response + lenr);
        std::printf("  %-24s %-8s > %s\n", s.what, s.dad == kCard ? "card" : "terminal",
                    hex(command, s.carriesPin ? 5 : SIZE_MAX).c_str());
        if (s.keys) {
            std::printf("  %-24s %-8s   (%zu keys typed on the keypad)\n", "", "user",
                        std::strlen(s.keys));
        }
        session.wire();
        if (rc != 0) {
            std::printf("  %33s CT_data = %d\n", "", rc);
            ok = false;
            continue;
        }
        std::printf("  %-24s %-8s < %s   %s\n", "", sad == kCard ? "card" : "terminal",
                    hex(answer).c_str(), statusText(answer).c_str());
        if (windows) {
            windows->command(s.what, hex(command, s.carriesPin ? 5 : SIZE_MAX),
                             hex(answer) + "   " + statusText(answer));
        }
    }
    const int closed = api.close(session.ctn);
    std::printf("  CT_close(%u) = %d\n", session.ctn, closed);
    session.wire();
    std::printf("\n");
    return ok && closed == 0;
}

}  // namespace

int main() {
    // Whole lines on a pipe too, so that a library's note on stderr never splits one.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const ScratchFolder folder;
        // The readers are the private pcscd's: the libraries' per-user reader locks and mutexes
        // go into a runtime folder of the demo's own (mode 0700), so that another demo of the
        // same user, or a real reader of the same name, never holds them.
        const std::string runtime = folder.path() + "/runtime";
        if (mkdir(runtime.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + runtime);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The CCID reader's driver host first: pcscd takes its reader from it at start.
        CcidTerminal ccid(folder.path());
        SimTerminal terminal(ccid.hostSocket());  // before the process's first PC/SC call
        std::printf(
            "== Simulated terminals \"%s\" and \"%s\" (keypad), each with the demo card, "
            "private pcscd %d\n\n",
            terminal.readerName().c_str(), terminal.keypadReaderName().c_str(),
            static_cast<int>(terminal.daemonPid()));
        std::printf(
            "== Simulated CCID reader \"%s\" with the demo card (T=1, TPDU level), served by "
            "zorccid in the driver host of zvsim %d on %s\n\n",
            terminal.hostReaderName().c_str(), static_cast<int>(ccid.pid()),
            ccid.hostSocket().c_str());
        const SerialTerminals serial;
        std::printf(
            "== Serial readers on ptys: a block-protocol reader on %s, a native-protocol reader "
            "with keypad on %s, each with the demo card\n\n",
            serial.blockTty().c_str(), serial.nativeTty().c_str());
        const std::string log = folder.path() + "/chipterm32.log";
        writeSettings(folder.path(), terminal, serial, log);

        const CtApi api = CtApi::load();
        auto keypad = [&terminal](const char* keys) { terminal.pressKeys(keys); };
        auto serialKeypad = [&serial](const char* keys) { serial.pressKeys(keys); };
        SessionWindows windows("CT-API session on " + terminal.readerName(),
                               static_cast<int>(std::size(kSession)));
        const bool session = runSession(api, {"CT-API session", 1, 1, kSession, keypad}, &windows);
        std::printf("== The session's windows (libzvlstddlg.so, drawn offscreen)\n");
        const auto beside = std::filesystem::path(zv::platform::programPath()).parent_path();
        for (const std::string& shot : windows.save((beside / "screenshots").string(), "ctdemo")) {
            std::printf("  saved %s\n", shot.c_str());
        }
        std::printf("\n");
        const bool pin = runSession(api, {"PIN on the keypad", 2, 2, kPinSession, keypad});
        const bool block =
            runSession(api, {"Block-protocol reader on COM7", 3, 3, kBlockSession, serialKeypad});
        const bool native =
            runSession(api, {"Native-protocol reader on COM8", 4, 4, kNativeSession, serialKeypad});
        // The CCID messages of each call, as zvsim saw them on the reader's bulk pipes (the
        // data never shown: it carries the PIN).
        ccid.skipMessages();
        auto messages = [&ccid] {
            for (const std::string& line : ccid.newMessages()) {
                std::printf("  %-24s %-8s %s\n", "", "ccid", line.c_str());
            }
        };
        const bool onCcid = runSession(
            api, {"CT-API session on the CCID reader (zorccid)", 5, 5, kSession, keypad, messages});
        std::printf("== Port1 to Port5 as the library wrote them back\n");
        for (const char* name : kPorts) std::printf("  %s\n", text(name).c_str());
        std::printf("\n");
        std::printf("== Trace log %s (PINs hidden)\n%s\n", log.c_str(), fileText(log).c_str());
        const bool purse = runGeldKarte(terminal, folder.path());
        const bool signature = runSignature(terminal, folder.path());
        const bool java = runJava(terminal, folder.path());
        const bool utilities = runTermKit(folder.path());
        return session && pin && block && native && onCcid && purse && signature && java &&
                       utilities
                   ? 0
                   : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ctdemo: %s\n", e.what());
        return 1;
    }
}
