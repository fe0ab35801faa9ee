// A signature through C_SmartcardReader::digital_signature against the same card commands sent
// straight through SCardTransmit, on one simulated keypad reader and signature card of a private
// pcscd: SELECT DF_SIG, MSE SET for the hash, PSO HASH, MSE SET for the signature and PSO COMPUTE
// DIGITAL SIGNATURE, the card's RSA time in both. The counter "ratio" is what the library adds
// (aim: under 1.05): its reader-direct commands (the counter query, the confirmation key, the
// counter), the card-status query before each command and its own work. The library's pauses
// (the 50 ms before a connection, the 500 ms after the confirmation) only pace the user and are
// skipped by the clock. The second argument is the card's own signing time in milliseconds: 0
// for the simulator's bare arithmetic, 100 for a card that signs about as fast as a real one.
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/PinPadReaders.h"
#include "library_against_transmit.h"
#include "reader/SessionServices.h"
#include "zv/platform/clock.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

namespace {

using zv::bnkseal::C_Bytelist;
using zvbench::Clock;

struct Bench {
    std::shared_ptr<zv::sim::KeypadReader> reader;
    std::shared_ptr<zv::sim::SignatureCard> card;
    std::string name;
};
std::map<unsigned, Bench> g_readers;

const zv::sim::SignatureAlgorithm& kSha256 = zv::sim::kSignatureAlgorithms[2];

C_Bytelist mse(std::uint8_t p2, std::uint8_t ref) {
    return {0x00, 0x22, 0x41, p2, 0x03, 0x80, 0x01, ref};
}

void BM_SignatureThroughTheLibraryAgainstSCardTransmit(benchmark::State& state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    const auto cardTime = std::chrono::milliseconds(state.range(1));
    Bench& b = g_readers.at(bits);
    b.card->setSigningTime(cardTime);
    zv::bnkseal::C_VEDAAdvanced reader(b.name);
    if (C_Bytelist init = reader.init_kt_signature_application(); init.size() < 52) {
        state.SkipWithError("initialisation failed");
        return;
    }
    const zv::sim::Bytes hash =
        zv::sim::hashOf(kSha256.hash, zv::sim::Bytes{'b', 'e', 'n', 'c', 'h'});
    C_Bytelist input = reader.initData().activationID;
    input += static_cast<std::uint8_t>(hash.size());
    input.append(hash.begin(), hash.end());
    input += std::uint8_t{8};
    input += mse(0xAA, kSha256.ht);
    input += std::uint8_t{8};
    input += mse(0xB6, kSha256.dst);
    // The first signature takes the PIN; the card has no limit, so the others need none.
    b.reader->pressKeys("E123456E");
    if (const C_Bytelist r = reader.digital_signature(input); r.size() < 3 + bits / 8) {
        state.SkipWithError(("first signature failed: " + zv::bnkseal::toHexTrace(r)).c_str());
        return;
    }

    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (SCardConnect(context, b.name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS) {
        state.SkipWithError("no connection of our own");
        return;
    }
    C_Bytelist pso = {0x00,
                      0x2A,
                      0x90,
                      0xA0,
                      static_cast<std::uint8_t>(hash.size() + 2),
                      0x90,
                      static_cast<std::uint8_t>(hash.size())};
    pso.append(hash.begin(), hash.end());
    const std::vector<C_Bytelist> commands = {
        {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01},
        mse(0xAA, kSha256.ht),
        pso,
        mse(0xB6, kSha256.dst),
        {0x00, 0x2A, 0x9E, 0x9A, 0x00, 0x00, 0x00},
    };
    std::vector<unsigned char> answer(65538);
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};

    auto throughLibrary = [&] {
        b.reader->pressKeys("E");  // the confirmation key, before the clock starts
        const auto t0 = Clock::now();
        const bool ok = reader.digital_signature(input).size() == 3 + 1 + bits / 8;
        return std::make_pair(ok, Clock::now() - t0);
    };
    auto direct = [&] {
        const auto t0 = Clock::now();
        const bool ok = zvbench::transmitAll(card, pci, commands, answer);
        return std::make_pair(ok, Clock::now() - t0);
    };
    zvbench::runRounds(state, throughLibrary, direct, "signature failed", "SCardTransmit_us");
    zvbench::addExchangeCosts(state, card, pci, commands[0], answer, "select_us");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}
BENCHMARK(BM_SignatureThroughTheLibraryAgainstSCardTransmit)
    ->Args({2048, 0})
    ->Args({3072, 0})
    ->Args({4096, 0})
    ->Args({2048, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/zv-signature-bench-XXXXXX";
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
    zv::bnkseal::setInitRecordName("ZORVA_BNKSEALAPI-bench-" + std::to_string(getpid()));
    zv::platform::SkippingClock clock;
    zv::platform::ScopedClock guard(clock);

    zv::sim::PrivatePcscd pcscd;
    std::vector<unsigned> sizes = {2048, 3072, 4096};
    for (unsigned bits : sizes) {
        auto r = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::VedaAdvanced,
                                              "ZORVA VEDA Advanced " + std::to_string(bits));
        zv::sim::SignatureCardOptions o;
        o.signatureKey = zv::sim::RsaKey::shared(bits);
        auto card = std::make_shared<zv::sim::SignatureCard>(o);
        r.reader->insertCard(card);
        pcscd.addReader(r.reader);
        g_readers[bits].reader = r.reader;
        g_readers[bits].card = card;
    }
    pcscd.start();
    for (std::size_t i = 0; i < sizes.size(); ++i) g_readers[sizes[i]].name = pcscd.readerName(i);
    zv::bnkseal::C_PCSCReader::openContext();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    zv::bnkseal::C_PCSCReader::closeContext();
    pcscd.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
