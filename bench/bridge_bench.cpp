// One APDU round trip through pcscd and the bridge to a reader of the driver host (zorvdusb.so on
// the simulated converter, native reader, byte-level demo card) against the same card behind
// the simulator's IFD handler, in one private pcscd, the two taken in turn. The counter "ratio"
// is the median round trip over the host against the median beside it (aim: at most 1.5).
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_side.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ApduThroughTheBridgeAgainstTheSimulatorHandler(benchmark::State& state) {
    char tmpl[] = "/tmp/zv-bridge-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no folder");
        return;
    }
    const std::string dir = tmpl;
    {
        // A 1-ms kernel tick, as a multimedia timer gives Windows: the driver's waits would
        // otherwise round every exchange up to the default 15.6-ms ticks.
        HostSide host(dir, 10000);
        if (!host.ok()) {
            state.SkipWithError("driver host did not start");
            return;
        }
        host.insertCard();
        zv::sim::PrivatePcscd pcscd;
        pcscd.addHostReaders(host.socketPath());
        auto sim = pcscd.addReader({"ZORVA Bench Sim", "ZORVA", "Sim", "0001"});
        sim->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
        pcscd.start();
        if (!pcscd.waitForCard(0, true, std::chrono::seconds(30))) {
            state.SkipWithError("no card on the host's reader");
            return;
        }
        SCARDCONTEXT ctx = 0;
        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        SCARDHANDLE handles[2] = {};
        DWORD protocol = 0;
        for (int i = 0; i < 2; ++i) {
            if (SCardConnect(ctx, pcscd.readerName(i).c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T1, &handles[i], &protocol) != SCARD_S_SUCCESS) {
                state.SkipWithError("connect failed");
                SCardReleaseContext(ctx);
                return;
            }
        }
        const BYTE select[] = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x05, 0x01};
        auto roundTrip = [&](SCARDHANDLE h) {
            BYTE rx[258];
            DWORD n = sizeof rx;
            const auto t0 = Clock::now();
            const LONG rv = SCardTransmit(h, SCARD_PCI_T1, select, sizeof select, nullptr, rx, &n);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            return rv == SCARD_S_SUCCESS ? us : -1.0;
        };
        std::vector<double> bridge, beside;
        for (auto _ : state) {
            const double a = roundTrip(handles[0]);
            const double b = roundTrip(handles[1]);
            if (a < 0 || b < 0) {
                state.SkipWithError("transmit failed");
                break;
            }
            bridge.push_back(a);
            beside.push_back(b);
        }
        const double mb = median(bridge), ms = median(beside);
        state.counters["bridge_us"] = mb;
        state.counters["simulator_us"] = ms;
        state.counters["ratio"] = ms > 0 ? mb / ms : 0;
        for (SCARDHANDLE h : handles) SCardDisconnect(h, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApduThroughTheBridgeAgainstTheSimulatorHandler)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
