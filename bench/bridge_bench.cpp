// APDU round trips through pcscd and the bridge to a reader of the driver host against the same
// card on another road in one private pcscd, the two taken in turn:
// - zorvdusb.so on the simulated converter and native reader, beside the simulator's IFD handler;
// - zorccid.so on the simulated CCID reader at TPDU level, beside Debian's serial CCID driver
//   (libccidtwin) on the same reader model's serial front.
// A T=1 demo card at byte level throughout. The counter "ratio" is the median round trip over
// the host against the median beside it; "pair_ratio" the median of the ratios of the two round
// trips taken one after the other (each pair sees the same load). Against the CCID driver the
// label says whether the ratio meets its target (at most 1.5).
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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

// The APDU mix: select the application, an EF in it, read it.
const std::vector<std::vector<BYTE>> kMix = {
    {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x05, 0x01},
    {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01},
    {0x00, 0xB0, 0x00, 0x00, 0x10},
};

// Runs the mix on the host's reader (entry 0) and on entry 1 in turn; addBeside adds entry 1.
template <class AddBeside>
void compare(benchmark::State& state, const HostSide::Options& options, const char* besideName,
             std::optional<double> target, AddBeside addBeside) {
    char tmpl[] = "/tmp/zv-bridge-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no folder");
        return;
    }
    const std::string dir = tmpl;
    {
        HostSide host(dir, options);
        if (!host.ok()) {
            state.SkipWithError("driver host did not start");
            return;
        }
        host.insertCard();
        zv::sim::PrivatePcscd pcscd;
        pcscd.addHostReaders(host.socketPath());
        auto keep = addBeside(pcscd);
        pcscd.start();
        for (std::size_t i = 0; i < 2; ++i) {
            if (!pcscd.waitForCard(i, true, std::chrono::seconds(30))) {
                state.SkipWithError("no card on a reader");
                return;
            }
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
        std::size_t next = 0;
        auto roundTrip = [&](SCARDHANDLE h, const std::vector<BYTE>& apdu) {
            BYTE rx[258];
            DWORD n = sizeof rx;
            const auto t0 = Clock::now();
            const LONG rv = SCardTransmit(h, SCARD_PCI_T1, apdu.data(),
                                          static_cast<DWORD>(apdu.size()), nullptr, rx, &n);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            return rv == SCARD_S_SUCCESS && n >= 2 && rx[n - 2] == 0x90 ? us : -1.0;
        };
        std::vector<double> bridge, beside, pairs;
        for (auto _ : state) {
            const auto& apdu = kMix[next++ % kMix.size()];
            const double a = roundTrip(handles[0], apdu);
            const double b = roundTrip(handles[1], apdu);
            if (a < 0 || b < 0) {
                state.SkipWithError("transmit failed");
                break;
            }
            bridge.push_back(a);
            beside.push_back(b);
            if (b > 0) pairs.push_back(a / b);
        }
        const double mb = median(bridge), ms = median(beside);
        const double ratio = ms > 0 ? mb / ms : 0;
        state.counters["bridge_us"] = mb;
        state.counters[besideName] = ms;
        state.counters["ratio"] = ratio;
        state.counters["pair_ratio"] = median(pairs);
        if (target && !bridge.empty()) {
            char label[96];
            std::snprintf(label, sizeof label, "median ratio %.2f, target at most %.1f: %s", ratio,
                          *target, ratio <= *target ? "met" : "NOT met");
            state.SetLabel(label);
        }
        for (SCARDHANDLE h : handles) SCardDisconnect(h, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
    }
    std::filesystem::remove_all(dir);
}

void BM_ApduThroughTheBridgeAndZorvdusbAgainstTheSimulatorHandler(benchmark::State& state) {
    // A 1-ms kernel tick, as a multimedia timer gives Windows: the driver's waits would
    // otherwise round every exchange up to the default 15.6-ms ticks.
    HostSide::Options o;
    o.timeIncrement = 10000;
    compare(state, o, "simulator_us", std::nullopt, [](zv::sim::PrivatePcscd& pcscd) {
        auto sim = pcscd.addReader({"ZORVA Bench Sim", "ZORVA", "Sim", "0001"});
        sim->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
        return sim;
    });
}
BENCHMARK(BM_ApduThroughTheBridgeAndZorvdusbAgainstTheSimulatorHandler)
    ->Iterations(200)
    ->UseRealTime();

constexpr char kSerialCcidDriver[] = "/usr/lib/pcsc/drivers/serial/libccidtwin.so";

void BM_ApduThroughTheBridgeAndZorccidAgainstLibccid(benchmark::State& state) {
    if (!std::filesystem::exists(kSerialCcidDriver)) {
        state.SkipWithError("libccid's serial driver is not installed");
        return;
    }
    HostSide::Options o;
    o.reader = HostSide::Reader::Ccid;
    o.level = HostSide::CcidLevel::Tpdu;
    o.timeIncrement = 10000;
    compare(state, o, "libccid_us", 1.5, [](zv::sim::PrivatePcscd& pcscd) {
        auto front = std::make_shared<SerialCcidReader>();
        pcscd.addDriverReader("ZORVA Bench Serial CCID", front->devicePath(), kSerialCcidDriver);
        return front;
    });
}
// More pairs than above: the two roads are fast, and a loaded machine spreads single trips widely.
BENCHMARK(BM_ApduThroughTheBridgeAndZorccidAgainstLibccid)->Iterations(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
