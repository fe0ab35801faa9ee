// A card APDU through CT_data against the same APDU through SCardTransmit, on one simulated
// reader of a private pcscd and one connection: the counter "ratio" is what the CT-API adds
// (aim: under 1.05); "port_ratio" is the share of the PC/SC port driver alone.
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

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

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/zv-pcsc-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("ZV_REGISTRY_DIR", dir, 1);

    zv::sim::PrivatePcscd pcscd;
    auto reader = pcscd.addReader({"ZORVA CCID Bench", "ZORVA", "CCID Bench", "1"});
    zv::sim::installCcidDriver(*reader, {}, zv::sim::ByteOrder::LittleEndian,
                               {{zv::sim::fromHex("20 11 00 00"), zv::sim::fromHex("90 00")}});
    reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    pcscd.start();

    const std::string port = "PCSC;" + pcscd.readerName(0) + ";3;0;bench";
    RegistrySetPortName(1, port.c_str());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    pcscd.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
