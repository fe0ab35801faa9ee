#include "sigdemo.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "access/PinPadReaders.h"
#include "reader/SessionServices.h"
#include "zv/platform/clock.h"

namespace {

using zv::bnkseal::C_Bytelist;
using zv::bnkseal::C_KtResult;

const zv::sim::SignatureAlgorithm& kSha256 = zv::sim::kSignatureAlgorithms[2];

std::string hex(const C_Bytelist& b, std::size_t shown = 16) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < b.size() && i < shown; ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", b[i]);
        text += byte;
    }
    if (b.size() > shown) text += " ...";
    return text;
}

// The input the session layer gives the reader layer: activation ID, hash, the MSE SET for the
// hash and the one for the signature, each with its length.
C_Bytelist signatureInput(const C_Bytelist& id, const zv::sim::Bytes& hash) {
    C_Bytelist in = id;
    in += static_cast<std::uint8_t>(hash.size());
    in.append(hash.begin(), hash.end());
    in += zv::bnkseal::bytes({0x08, 0x00, 0x22, 0x41, 0xAA, 0x03, 0x80, 0x01, kSha256.ht});
    in += zv::bnkseal::bytes({0x08, 0x00, 0x22, 0x41, 0xB6, 0x03, 0x80, 0x01, kSha256.dst});
    return in;
}

bool signOnce(zv::bnkseal::C_SmartcardReader& reader, const SimTerminal& terminal,
              const std::string& document, const char* keys, const char* what) {
    const zv::sim::Bytes hash =
        zv::sim::hashOf(kSha256.hash, zv::sim::Bytes(document.begin(), document.end()));
    std::printf("  document \"%s\", SHA-256 %s\n", document.c_str(),
                hex(C_Bytelist(hash.begin(), hash.end())).c_str());
    terminal.pressSignatureKeys(keys);
    std::printf("  user at the reader: %s\n", what);
    const C_KtResult r(
        reader.digital_signature(signatureInput(reader.initData().activationID, hash)));
    if (r.haserror() || r.data.size() < 2) {
        std::printf("  digital_signature: error %s\n", hex(r.error).c_str());
        return false;
    }
    const C_Bytelist signature = r.data.substr(1);
    const zv::sim::Bytes der = terminal.signatureCard().publicKeyDer();
    const bool verified =
        zv::sim::verifyRsaSignature(der, kSha256.hash, kSha256.padding, hash,
                                    zv::sim::Bytes(signature.begin(), signature.end()));
    std::printf("  digital_signature: %zu bytes %s\n", signature.size(), hex(signature).c_str());
    std::printf("  checked with the card's public key: %s\n\n", verified ? "valid" : "INVALID");
    return verified;
}

}  // namespace

bool runSignature(const SimTerminal& terminal, const std::string& folder) {
    namespace bs = zv::bnkseal;
    // The signature library's configuration and trace in the demo's folder: reader and card
    // commands traced.
    setenv("USERPROFILE", folder.c_str(), 1);
    unsetenv("BNK_SEAL_HOME");
    {
        std::ofstream conf(folder + "/bnk_seal.conf");
        conf << "[SIGAPI]\nAPI_LOG_LEVEL=3\nAPI_LOG_FILE=bnksealapi.log\n"
                "API_LOG_ENVIRONMENT_FOR_USER=USERPROFILE\n";
    }
    bs::initSessionServices();
    // The library's pauses for the user (the messages it shows for 2.5 s, the half second after
    // a key) would only make the demo slow.
    zv::platform::SkippingClock clock;
    zv::platform::ScopedClock guard(clock);

    std::printf("== Signature with the signature library's reader classes on \"%s\"\n",
                terminal.signatureReaderName().c_str());
    bool ok = bs::C_PCSCReader::openContext() == bs::bytes({0, 0, 0});
    try {
        bs::C_VEDAAdvanced reader(terminal.signatureReaderName());
        std::printf("  reader firmware %s\n", reader.firmwareVersion().c_str());
        const C_KtResult init(reader.init_kt_signature_application());
        if (init.haserror() || init.data.size() < 49) {
            std::printf("  init_kt_signature_application: error %s\n", hex(init.error).c_str());
            ok = false;
        } else {
            reader.setChipcardOSVersion(init.data[4 + 23]);
            std::printf(
                "  init_kt_signature_application: activation ID (kept off the trace), "
                "SK.CH.DS %u bytes, EF_SSD %zu bytes\n\n",
                init.data[40] << 8 | init.data[41], init.data.size() - 49);
            ok = signOnce(reader, terminal, "Überweisung 125,00 EUR an Max Mustermann", "E123456E",
                          "the green key, then the signature PIN (6 keys)") &&
                 ok;
            ok = signOnce(reader, terminal, "Kontoauszug Nr. 7", "E",
                          "the green key (the PIN holds for this card's signatures)") &&
                 ok;
        }
        reader.fini_signature_application();
    } catch (const std::exception& e) {
        std::printf("  %s\n", e.what());
        ok = false;
    }
    bs::C_PCSCReader::closeContext();

    const std::string trace = bs::g_traceLog().path();
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    std::printf("== Signature trace %s (no PIN, no activation ID)\n", trace.c_str());
    std::string line;
    while (std::getline(text, line)) {
        // The card commands and what the card answered.
        if (line.find("ICC Command") != std::string::npos ||
            line.find("ICC Response") != std::string::npos) {
            std::string shown = line.substr(line.find("] : ") + 4);
            if (shown.size() > 100) shown = shown.substr(0, 96) + " ...";
            std::printf("  %s\n", shown.c_str());
        }
    }
    std::printf("\n");
    return ok;
}
