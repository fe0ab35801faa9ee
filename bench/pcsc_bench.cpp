// Card APDUs through CT_data on simulated readers of a private pcscd:
// - against the same APDU through SCardTransmit on one reader and one connection: the counter
//   "ratio" is what the CT-API adds (aim: under 1.02); "port_ratio" is the share of the PC/SC
//   port driver alone;
// - on 1, 2, 4 and 8 terminals at once, each on its own reader with a thread of its own:
//   "relative" is the throughput against one terminal (aim: at least 0.8 x N up to the
//   machine's cores, pcscd included), "efficiency" that divided by N.
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PCSCMisc.h"
#include "Port.h"
#include "Settings.h"
#include "ct_api.h"
#include "ct_pcsc.h"
#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_CardApduCtDataAgainstSCardTransmit(benchmark::State& state) {
    constexpr unsigned short kCtn = 1;
    if (CT_init(kCtn, 1) != 0) {
        state.SkipWithError("CT_init failed");
        return;
    }
    const int index = CTFindEntry(kCtn);
    const PortData* pd = CTContextTable[index].portData;
    unsigned char select[] = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x05, 0x01};
    unsigned char response[258];
    // The first CT_data also resets the terminal: not part of the measurement.
    unsigned char dad = 0, sad = 2;
    unsigned short lenr = sizeof(response);
    CT_data(kCtn, &dad, &sad, sizeof(select), select, &lenr, response);

    const SCARD_IO_REQUEST pci{pd->activeProtocol, sizeof(SCARD_IO_REQUEST)};
    auto throughCtApi = [&] {
        dad = 0;
        sad = 2;
        lenr = sizeof(response);
        const auto t0 = Clock::now();
        const bool ok = CT_data(kCtn, &dad, &sad, sizeof(select), select, &lenr, response) == 0;
        return std::make_pair(ok, Clock::now() - t0);
    };
    auto direct = [&] {
        DWORD length = sizeof(response);
        const auto t0 = Clock::now();
        const bool ok =
            SCardTransmit(static_cast<SCARDHANDLE>(pd->hCard), &pci, select, sizeof(select),
                          nullptr, response, &length) == SCARD_S_SUCCESS;
        return std::make_pair(ok, Clock::now() - t0);
    };
    // The port driver alone, without the entry points above it.
    CTContext* entry = &CTContextTable[index];
    auto throughPort = [&] {
        dad = 0;
        sad = 2;
        const auto t0 = Clock::now();
        const bool ok =
            PCSCTransmit(entry, &dad, &sad, select, sizeof(select), response, sizeof(response)) > 0;
        return std::make_pair(ok, Clock::now() - t0);
    };
    // Each round sends the APDU every way, starting with another one each round, so that no
    // way always finds the daemon's threads awake.
    Clock::duration totals[3]{};
    int first = 0;
    for (auto _ : state) {
        std::pair<bool, Clock::duration> taken[3];
        for (int k = 0; k < 3; ++k) {
            const int way = (first + k) % 3;
            taken[way] = way == 0 ? throughCtApi() : way == 1 ? direct() : throughPort();
        }
        first = (first + 1) % 3;
        if (!taken[0].first || !taken[1].first || !taken[2].first) {
            state.SkipWithError("transmission failed");
            break;
        }
        for (int way = 0; way < 3; ++way) totals[way] += taken[way].second;
        state.SetIterationTime(std::chrono::duration<double>(taken[0].second).count());
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && totals[1].count() > 0) {
        const double directTime = static_cast<double>(totals[1].count());
        state.counters["ratio"] = static_cast<double>(totals[0].count()) / directTime;
        state.counters["port_ratio"] = static_cast<double>(totals[2].count()) / directTime;
        state.counters["SCardTransmit_us"] =
            std::chrono::duration<double, std::micro>(totals[1]).count() / n;
    }
    CT_close(kCtn);
}
BENCHMARK(BM_CardApduCtDataAgainstSCardTransmit)->UseManualTime()->Unit(benchmark::kMicrosecond);

constexpr int kBenchReaders = 8;
constexpr unsigned short kParallelPortBase = 10;  // ports 11 to 18: readers 1 to 8
constexpr int kApdusPerRound = 200;

bool SendSelect(unsigned short ctn) {
    unsigned char select[] = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x05, 0x01};
    unsigned char response[258];
    unsigned char dad = 0, sad = 2;
    unsigned short lenr = sizeof(response);
    return CT_data(ctn, &dad, &sad, sizeof(select), select, &lenr, response) == 0 && lenr == 2 &&
           response[0] == 0x90;
}

// Rounds of kApdusPerRound APDUs on n lanes at once, one thread per lane; send(lane) sends one
// APDU. Reports the throughput, and against the one-lane run of the same kind (*oneLane).
template <class Send>
void RunParallelRounds(benchmark::State& state, int n, double* oneLane, Send send) {
    std::atomic<bool> failed{false};
    Clock::duration total{};
    for (auto _ : state) {
        std::barrier start(n + 1);
        std::vector<std::thread> threads;
        for (int lane = 0; lane < n; ++lane) {
            threads.emplace_back([&, lane] {
                start.arrive_and_wait();
                for (int k = 0; k < kApdusPerRound; ++k) {
                    if (!send(lane)) failed = true;
                }
            });
        }
        const auto t0 = Clock::now();
        start.arrive_and_wait();
        for (auto& t : threads) t.join();
        const auto taken = Clock::now() - t0;
        total += taken;
        state.SetIterationTime(std::chrono::duration<double>(taken).count());
        if (failed) {
            state.SkipWithError("transmission failed");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(total).count();
    if (seconds <= 0) return;
    const double throughput =
        static_cast<double>(state.iterations()) * n * kApdusPerRound / seconds;
    if (n == 1) *oneLane = throughput;
    state.counters["apdus_per_s"] = throughput;
    if (*oneLane > 0) {
        state.counters["relative"] = throughput / *oneLane;
        state.counters["efficiency"] = throughput / *oneLane / n;
    }
}

void BM_CardApdusOnParallelTerminals(benchmark::State& state) {
    static double s_oneTerminal = 0;  // APDUs per second of the 1-terminal run
    const int n = static_cast<int>(state.range(0));
    for (int i = 1; i <= n; ++i) {
        const auto ctn = static_cast<unsigned short>(kParallelPortBase + i);
        // The first CT_data also resets the terminal: not part of the measurement.
        if (CT_init(ctn, ctn) != 0 || !SendSelect(ctn)) {
            state.SkipWithError("terminal did not open");
            for (int k = 1; k <= i; ++k)
                CT_close(static_cast<unsigned short>(kParallelPortBase + k));
            return;
        }
    }
    RunParallelRounds(state, n, &s_oneTerminal, [](int lane) {
        return SendSelect(static_cast<unsigned short>(kParallelPortBase + 1 + lane));
    });
    for (int i = 1; i <= n; ++i) CT_close(static_cast<unsigned short>(kParallelPortBase + i));
}
BENCHMARK(BM_CardApdusOnParallelTerminals)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same load straight through SCardTransmit, one context and connection per reader: what the
// daemon and the simulated readers give on this machine, for comparing the CT-API's scaling.
std::vector<std::string> g_readerNames;

void BM_SCardTransmitOnParallelReaders(benchmark::State& state) {
    static double s_oneReader = 0;
    const int n = static_cast<int>(state.range(0));
    struct Connection {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
    };
    std::vector<Connection> connections(static_cast<size_t>(n));
    bool connected = true;
    for (int i = 0; i < n; ++i) {
        Connection& c = connections[static_cast<size_t>(i)];
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c.context) !=
                SCARD_S_SUCCESS ||
            SCardConnect(c.context, g_readerNames[static_cast<size_t>(i)].c_str(),
                         SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &c.card,
                         &c.protocol) != SCARD_S_SUCCESS) {
            connected = false;
        }
    }
    if (!connected) state.SkipWithError("reader did not connect");
    if (connected) {
        RunParallelRounds(state, n, &s_oneReader, [&](int lane) {
            const Connection& c = connections[static_cast<size_t>(lane)];
            unsigned char select[] = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2,
                                      0x76, 0x00, 0x00, 0x05, 0x01};
            unsigned char response[258];
            const SCARD_IO_REQUEST pci{c.protocol, sizeof(SCARD_IO_REQUEST)};
            DWORD length = sizeof(response);
            return SCardTransmit(c.card, &pci, select, sizeof(select), nullptr, response,
                                 &length) == SCARD_S_SUCCESS;
        });
    }
    for (const Connection& c : connections) {
        if (c.card) SCardDisconnect(c.card, SCARD_LEAVE_CARD);
        if (c.context) SCardReleaseContext(c.context);
    }
}
BENCHMARK(BM_SCardTransmitOnParallelReaders)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/zv-pcsc-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("ZV_REGISTRY_DIR", dir, 1);

    zv::sim::PrivatePcscd pcscd;
    for (int i = 1; i <= kBenchReaders; ++i) {
        const std::string serial = std::to_string(i);
        auto reader =
            pcscd.addReader({"ZORVA CCID Bench " + serial, "ZORVA", "CCID Bench", serial});
        zv::sim::installCcidDriver(*reader, {}, zv::sim::ByteOrder::LittleEndian,
                                   {{zv::sim::fromHex("20 11 00 00"), zv::sim::fromHex("90 00")}});
        reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    }
    pcscd.start();
    for (int i = 0; i < kBenchReaders; ++i) g_readerNames.push_back(pcscd.readerName(i));

    const std::string port = "PCSC;" + pcscd.readerName(0) + ";3;0;bench";
    RegistrySetPortName(1, port.c_str());
    for (int i = 1; i <= kBenchReaders; ++i) {
        const std::string name = "PCSC;" + pcscd.readerName(i - 1) + ";3;0;bench";
        RegistrySetPortName(kParallelPortBase + i, name.c_str());
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    pcscd.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
