// bnk_seal_hash over 64 KiB against the same card commands sent straight through SCardTransmit,
// on one simulated keypad reader and signature card of a private pcscd: SELECT DF_SIG, MSE SET
// for the hash, the first chained PSO HASH and 342 data blocks of 192 bytes. The counter "ratio"
// is what the library adds (aim: under 1.05): the export and session frame, the check before
// each transparent command that the reader's signature application is still active (a
// reader-direct command), the card-status query before each exchange, and the trace (off here,
// as in a normal installation). The library's pauses (the 50 ms before a connection) only pace
// the user and are skipped by the clock.
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bnkseal/bnk_seal.h"
#include "library_against_transmit.h"
#include "reader/SessionServices.h"
#include "session/BnkSeal.h"
#include "session/SessionLocks.h"
#include "zv/platform/clock.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

namespace {

using zvbench::Clock;
using Bytes = std::vector<unsigned char>;

const std::string kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::size_t kDataSize = 64 * 1024;
constexpr std::size_t kBlock = 192;

std::string g_readerName;
int g_card = 0;

Bytes hashCommand(bool more, std::uint8_t tag, const Bytes& value) {
    Bytes object{tag};
    if (value.size() >= 128) object.push_back(0x81);
    object.push_back(static_cast<unsigned char>(value.size()));
    object.insert(object.end(), value.begin(), value.end());
    Bytes apdu{static_cast<unsigned char>(more ? 0x10 : 0x00), 0x2A, 0x90, 0xA0,
               static_cast<unsigned char>(object.size())};
    apdu.insert(apdu.end(), object.begin(), object.end());
    apdu.push_back(0x00);
    return apdu;
}

void BM_HashThroughTheLibraryAgainstSCardTransmit(benchmark::State& state) {
    const Bytes data(kDataSize, 0x5A);
    std::vector<Bytes> commands = {
        {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01},
        {0x00, 0x22, 0x41, 0xAA, 0x03, 0x80, 0x01, 0x40},
        hashCommand(true, 0x90, {}),
    };
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, data.size() - at);
        commands.push_back(hashCommand(at + n < data.size(), 0x80,
                                       Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                             data.begin() + static_cast<std::ptrdiff_t>(at + n))));
    }

    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (SCardConnect(context, g_readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS) {
        state.SkipWithError("no connection of our own");
        return;
    }
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    std::vector<unsigned char> answer(258);

    auto throughLibrary = [&] {
        unsigned char value[32];
        std::uint32_t length = sizeof value;
        unsigned char scec[6];
        std::uint32_t lengthScec = sizeof scec;
        const auto t0 = Clock::now();
        const int rc = bnk_seal_hash(g_card, static_cast<int>(kSha256.size()),
                                     reinterpret_cast<const unsigned char*>(kSha256.data()),
                                     static_cast<int>(data.size()), data.data(), 0, nullptr,
                                     nullptr, &length, value, &lengthScec, scec);
        return std::make_pair(rc == 0 && length == 32, Clock::now() - t0);
    };
    auto direct = [&] {
        const auto t0 = Clock::now();
        const bool ok = zvbench::transmitAll(card, pci, commands, answer);
        return std::make_pair(ok, Clock::now() - t0);
    };
    zvbench::runRounds(state, throughLibrary, direct, "hash failed", "direct_us");
    state.counters["commands"] = static_cast<double>(commands.size());
    // The library adds two status queries and one reader-direct command to each card command.
    zvbench::addExchangeCosts(state, card, pci, commands[0], answer, "SCardTransmit_us", 200);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}
BENCHMARK(BM_HashThroughTheLibraryAgainstSCardTransmit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/zv-sigapi-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string runtime = std::string(dir) + "/runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("HOME", dir, 1);
    setenv("USERPROFILE", dir, 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("BNK_SEAL_HOME");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    // The installed default: no trace.
    std::ofstream(std::string(dir) + "/bnk_seal.conf") << "[SIGAPI]\nAPI_LOG_LEVEL=0\n";
    zv::bnkseal::setInitRecordName("ZORVA_BNKSEALAPI-bench-" + std::to_string(getpid()));
    zv::platform::SkippingClock clock;
    zv::platform::ScopedClock guard(clock);

    zv::sim::PrivatePcscd pcscd;
    auto r = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::VedaAdvanced);
    zv::sim::SignatureCardOptions o;
    o.signatureKey = zv::sim::RsaKey::shared(2048);
    r.reader->insertCard(std::make_shared<zv::sim::SignatureCard>(o));
    pcscd.addReader(r.reader);
    pcscd.start();
    g_readerName = pcscd.readerName(0);

    // The library as it starts at load, then a session as an application opens one.
    zv::bnkseal::initSessionStatics();
    zv::bnkseal::openApiMutex();
    int ct = 0;
    char name[80] = {}, api[20], version[20], vendor[80];
    unsigned char scec[6], efId[24], efGdo[12], keyFlag = 0;
    std::uint32_t lengthScec = sizeof scec;
    if (bnk_seal_open(&ct, name, api, version, vendor, &lengthScec, scec) != 0 ||
        bnk_seal_init_signature_application(ct, &g_card, efId, efGdo, &keyFlag, &lengthScec,
                                            scec) != 0) {
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bnk_seal_fini_signature_application(g_card, &lengthScec, scec);
    bnk_seal_close(ct, &lengthScec, scec);
    zv::bnkseal::C_BnkSeal::clear();
    pcscd.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
