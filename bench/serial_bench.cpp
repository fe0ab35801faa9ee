// Card commands through CT_data on a native-protocol reader whose card line is paced as a real
// one is (every character 12 etu at 93 us, the card's working time before each answer), against
// the ISO/IEC 7816-3 wire time of the same exchange counted from the line: the counter "ratio"
// is what the host's T=0 and T=1 engines add to the time the card line takes (aim: under 1.02).
// The link between host and reader is not paced; its frames are the reader's own business.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Settings.h"
#include "ct_api.h"
#include "zv/platform/memory_serial.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using zv::platform::LineEvent;

constexpr double kEtuUs = 372.0 / 4.0;  // F 372, D 1 at 4 MHz
constexpr microseconds kCardWork{2000};

// Answers a command with Le filler bytes and 90 00, any other command with 90 00 alone.
class FillerCard : public zv::sim::ApduEchoCard {
  public:
    using ApduEchoCard::ApduEchoCard;
    zv::sim::Bytes transmit(std::span<const uint8_t> apdu) override {
        if (apdu.size() == 5) return zv::sim::withStatus(zv::sim::Bytes(apdu[4], 0x11), 0x9000);
        return zv::sim::statusWord(0x9000);
    }
};

// The characters that went over the card line for the line log of one exchange: the bytes of
// every card data exchange both ways, the T=0 procedure byte, and the card's working time.
double wireTimeUs(const std::vector<LineEvent>& log, bool t0) {
    std::size_t chars = 0;
    bool exchange = false;
    for (const LineEvent& e : log) {
        if (e.kind == LineEvent::Kind::HostWrite) {
            exchange = !e.bytes.empty() && e.bytes[0] == 8;
            if (exchange) chars += e.bytes.size() - 3;  // opcode, length, LRC
        } else if (e.kind == LineEvent::Kind::PeerSend && exchange && e.bytes.size() > 3) {
            chars += e.bytes.size() - 4;  // head, length, status, LRC
            if (t0) chars += 1;           // the procedure byte before the data
            exchange = false;
        }
    }
    return chars * 12 * kEtuUs + static_cast<double>(kCardWork.count());
}

class SerialTerminal {
  public:
    explicit SerialTerminal(zv::sim::Protocol protocol) {
        char folder[] = "/tmp/zvserial-bench-XXXXXX";
        m_dir = mkdtemp(folder);
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        auto reader = std::make_shared<zv::sim::NativeReader>(
            zv::sim::NativeReaderOptions{.paceCardLine = true});
        reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(
            std::make_shared<FillerCard>(protocol),
            zv::sim::IsoCardOptions{.commandWork = kCardWork}));
        zv::sim::connect(line, reader);
        zv::platform::plugMemorySerialLine(5, line);
        RegistrySetPortName(1, "COM;COM5;2;0;bench");
        ok = CT_init(1, 1) == 0 && run("20 12 01 00", 1) == 0;
    }
    ~SerialTerminal() {
        CT_close(1);
        zv::platform::unplugAllMemorySerialLines();
        std::filesystem::remove_all(m_dir);
    }
    int run(const char* hexCommand, unsigned char dad) {
        std::vector<unsigned char> c;
        for (const char* p = hexCommand; *p;) {
            if (*p == ' ') {
                ++p;
                continue;
            }
            c.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
            p += 2;
        }
        unsigned char sad = 2;
        unsigned char response[300];
        unsigned short lenr = sizeof response;
        return CT_data(1, &dad, &sad, static_cast<unsigned short>(c.size()), c.data(), &lenr,
                       response);
    }

    std::shared_ptr<zv::platform::MemorySerialLine> line =
        std::make_shared<zv::platform::MemorySerialLine>();
    bool ok = false;

  private:
    std::string m_dir;
};

void paced(benchmark::State& state, zv::sim::Protocol protocol) {
    SerialTerminal terminal(protocol);
    if (!terminal.ok) {
        state.SkipWithError("the terminal did not come up");
        return;
    }
    // The first command starts the card's protocol: not part of the measurement.
    terminal.run("00 B0 00 00 10", 0);
    double measured = 0;
    double wire = 0;
    for (auto _ : state) {
        terminal.line->clearLog();
        const auto t0 = Clock::now();
        if (terminal.run("00 B0 00 00 10", 0) != 0) {
            state.SkipWithError("CT_data failed");
            return;
        }
        measured += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        wire += wireTimeUs(terminal.line->log(), protocol == zv::sim::Protocol::T0);
    }
    state.counters["ratio"] = measured / wire;
    state.counters["wire_ms"] = wire / 1000.0 / static_cast<double>(state.iterations());
}

void BM_HostT1OnAPacedLine(benchmark::State& state) { paced(state, zv::sim::Protocol::T1); }
void BM_HostT0OnAPacedLine(benchmark::State& state) { paced(state, zv::sim::Protocol::T0); }

BENCHMARK(BM_HostT1OnAPacedLine)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostT0OnAPacedLine)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
