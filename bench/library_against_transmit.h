// The harness of the benchmarks that set a call of one of our libraries against the same card
// commands sent straight through SCardTransmit: the two ways take turns, each starting first
// every other round; the counter "ratio" is the library's time over the direct one, and the
// costs of the single exchanges the library adds are measured beside them for reading it.
#pragma once

#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zvbench {

using Clock = std::chrono::steady_clock;
// Whether a way succeeded, and its time.
using Taken = std::pair<bool, Clock::duration>;

// Sends every command; true when each was answered with 9x xx.
template <typename Commands>
bool transmitAll(SCARDHANDLE card, const SCARD_IO_REQUEST& pci, const Commands& commands,
                 std::vector<unsigned char>& answer) {
    bool ok = true;
    for (const auto& c : commands) {
        DWORD length = static_cast<DWORD>(answer.size());
        ok &= SCardTransmit(card, &pci, c.data(), static_cast<DWORD>(c.size()), nullptr,
                            answer.data(), &length) == SCARD_S_SUCCESS &&
              length >= 2 && answer[length - 2] == 0x90;
    }
    return ok;
}

// The rounds of the benchmark: the library's way (its time is the iteration's) and the direct
// one; directCounter names the counter of the direct way's time per round, in microseconds.
template <typename Library, typename Direct>
void runRounds(benchmark::State& state, Library library, Direct direct, const char* failure,
               const std::string& directCounter) {
    Clock::duration totals[2]{};
    int first = 0;
    for (auto _ : state) {
        Taken taken[2];
        for (int k = 0; k < 2; ++k) {
            const int way = (first + k) % 2;
            taken[way] = way == 0 ? library() : direct();
        }
        first ^= 1;
        if (!taken[0].first || !taken[1].first) {
            state.SkipWithError(failure);
            return;
        }
        totals[0] += taken[0].second;
        totals[1] += taken[1].second;
        state.SetIterationTime(std::chrono::duration<double>(taken[0].second).count());
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && totals[1].count() > 0) {
        state.counters["ratio"] =
            static_cast<double>(totals[0].count()) / static_cast<double>(totals[1].count());
        state.counters[directCounter] =
            std::chrono::duration<double, std::micro>(totals[1]).count() / n;
    }
}

// What one SCardStatus, one reader-direct SCardControl and one SCardTransmit of command cost on
// this machine; the last under the counter transmitCounter.
template <typename Command>
void addExchangeCosts(benchmark::State& state, SCARDHANDLE card, const SCARD_IO_REQUEST& pci,
                      const Command& command, std::vector<unsigned char>& answer,
                      const std::string& transmitCounter, int rounds = 50) {
    auto average = [rounds](auto call) {
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) call();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    };
    state.counters["SCardStatus_us"] = average([&] {
        char name[200];
        DWORD nameLength = sizeof name;
        DWORD st = 0, proto = 0, atrLength = 33;
        unsigned char atr[33];
        SCardStatus(card, name, &nameLength, &st, &proto, atr, &atrLength);
    });
    state.counters["SCardControl_us"] = average([&] {
        const unsigned char query[] = {0x20, 0x13, 0x00, 0x81, 0x00};
        DWORD length = 0;
        SCardControl(card, 0x00223004, query, sizeof query, answer.data(), 258, &length);
    });
    state.counters[transmitCounter] = average([&] {
        DWORD length = static_cast<DWORD>(answer.size());
        SCardTransmit(card, &pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                      answer.data(), &length);
    });
}

}  // namespace zvbench
