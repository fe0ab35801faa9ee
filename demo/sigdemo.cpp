/*
 * Drives the signature library through a whole card session and checks its results with
 * independent RSA and hash code. The configuration is written before the library is loaded; then
 * come open, initialisation, three signatures, authentication, decryption, and the closing calls,
 * followed by a wait for card removal. Keypad input is queued before each call that needs it. A
 * failed step skips later card operations through the shared flag, yet the closing calls still
 * run. The library is unloaded before its trace is filtered and printed.
 */
#include "sigdemo.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bnkseal/bnk_seal.h"

namespace {

using zv::sim::Bytes;

// The entry's hash and padding are used for checking, so they have to agree with the two object
// identifiers below that are sent to the library. With a mismatch, good signatures would be
// reported as invalid.
const zv::sim::SignatureAlgorithm& kSha256 = zv::sim::kSignatureAlgorithms[2];
const std::string kRsaSha256 = "1.2.840.113549.1.1.11";
const std::string kSha256Oid = "2.16.840.1.101.3.4.2.1";

// The last parameter limits the output: a 256-byte signature prints its first 16 bytes and then "
// ...".
std::string hex(const unsigned char* b, std::size_t n, std::size_t shown = 16) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < n && i < shown; ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", b[i]);
        text += byte;
    }
    if (n > shown) text += " ...";
    return text;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// A view and not a copy: the pointer is good only while the string lives unchanged.
const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The library's functions, looked up by name as an application does.
struct SignatureApi {
    void* lib = nullptr;
    __typeof__(&bnk_seal_open) open = nullptr;
    __typeof__(&bnk_seal_close) close = nullptr;
    __typeof__(&bnk_seal_get_info) getInfo = nullptr;
    __typeof__(&bnk_seal_init_signature_application) init = nullptr;
    __typeof__(&bnk_seal_fini_signature_application) fini = nullptr;
    __typeof__(&bnk_seal_digital_signature) sign = nullptr;
    __typeof__(&bnk_seal_hash) hash = nullptr;
    __typeof__(&bnk_seal_read_public_key) readPublicKey = nullptr;
    __typeof__(&bnk_seal_cs_authentication) authenticate = nullptr;
    __typeof__(&bnk_seal_decrypt) decrypt = nullptr;
    __typeof__(&bnk_seal_wait_reader_event) waitReaderEvent = nullptr;

    // The chain stops at the first name that is missing and returns false. Pointers after it stay
    // null, so nothing may be called unless load() gave true.
    bool load() {
        lib = dlopen(ZV_BNKSEALAPI_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::printf("  dlopen: %s\n", dlerror());
            return false;
        }
        auto find = [this](auto& fn, const char* name) {
            // fn is a reference to one of the pointers above, so its type has to be stripped of
            // the reference before the cast. This lets one lambda serve functions of different
            // signatures.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        return find(open, "bnk_seal_open") && find(close, "bnk_seal_close") &&
               find(getInfo, "bnk_seal_get_info") &&
               find(init, "bnk_seal_init_signature_application") &&
               find(fini, "bnk_seal_fini_signature_application") &&
               find(sign, "bnk_seal_digital_signature") && find(hash, "bnk_seal_hash") &&
               find(readPublicKey, "bnk_seal_read_public_key") &&
               find(authenticate, "bnk_seal_cs_authentication") &&
               find(decrypt, "bnk_seal_decrypt") &&
               find(waitReaderEvent, "bnk_seal_wait_reader_event");
    }
    // Unloading makes the function pointers invalid. Helpers take this struct by reference, since
    // a copy would close the same handle a second time.
    ~SignatureApi() {
        if (lib) dlclose(lib);
    }
};

struct Errors {
    unsigned char scec[BNK_SEAL_SCEC_SIZE] = {};
    std::uint32_t length = BNK_SEAL_SCEC_SIZE;
    std::string text() const { return hex(scec, length); }
};

// Takes the errors by reference, so the call may be made within the argument list: their text is
// built only here, after the call has filled them. The detail text is different, as it is built by
// the caller.
bool report(const char* call, int rc, const Errors& e, const std::string& detail = "") {
    std::printf("  %-38s = %d%s%s\n", call, rc, rc ? ("  error " + e.text()).c_str() : "",
                detail.c_str());
    return rc == 0;
}

bool verified(const SimTerminal& terminal, const Bytes& hash, const unsigned char* signature,
              std::size_t length) {
    // The key comes directly from the simulated card and not through the library, so a wrong
    // answer from the library cannot confirm itself.
    const bool ok =
        zv::sim::verifyRsaSignature(terminal.signatureCard().publicKeyDer(), kSha256.hash,
                                    kSha256.padding, hash, Bytes(signature, signature + length));
    std::printf("    checked with the card's public key: %s\n\n", ok ? "valid" : "INVALID");
    return ok;
}

// The key of a public-key file: its modulus (81) and exponent (82) objects; nothing when the file
// holds no such pair.
std::optional<Bytes> keyOfFile(const unsigned char* file, std::size_t n) {
    // Filled by position: the first object is taken as the modulus and the second as the exponent.
    // The tag bytes are stepped over without being compared.
    Bytes parts[2];
    std::size_t at = 0;
    for (Bytes& part : parts) {
        // at never passes n, so the subtraction cannot wrap. A tag and one length byte are the
        // least an object needs.
        if (n - at < 2) return std::nullopt;
        std::size_t length = file[at + 1], head = 2;
        if (length == 0x81 || length == 0x82) {
            // The low digit counts the length bytes that follow: 0x81 gives a head of 3 and 0x82 a
            // head of 4. For 81 82 01 00 the length is 1 << 8 | 0 = 256, and the next object
            // starts at 260.
            head = 2 + (length & 0x0F);
            if (n - at < head) return std::nullopt;
            length = length == 0x81 ? file[at + 2] : std::size_t{file[at + 2]} << 8 | file[at + 3];
        }
        // The checks above ensure that head fits in what is left, so this cannot wrap either. An
        // object cut short gives nothing and not a partial key.
        if (n - at - head < length) return std::nullopt;
        part.assign(file + at + head, file + at + head + length);
        at += head + length;
    }
    // Bytes after the second object are ignored.
    return zv::sim::rsaPublicKeyDer(parts[0], parts[1]);
}

// What the signature card does beside signing, each checked with the public key the card gives
// out: an authentication (the card asks for the CSA password on the keypad first) and the
// decryption of a session key enciphered for it.
bool authenticateAndDecrypt(const SignatureApi& api, int card, const SimTerminal& terminal) {
    Errors e;
    unsigned char file[1024];
    std::uint32_t fileLength = sizeof file;
    // The call has its own statement because the detail text below reads fileLength. C++ does not
    // fix the order in which arguments are evaluated, so the text could otherwise be built before
    // the call.
    const int read = api.readPublicKey(card, 2, &fileLength, file, &e.length, e.scec);
    if (!report("bnk_seal_read_public_key (SK.CH.AUT)", read, e,
                "   " + std::to_string(fileLength) + " bytes, modulus and exponent")) {
        return false;
    }
    const auto key = keyOfFile(file, fileLength);
    if (!key) return false;
    const std::string challenge = "server challenge 4711";
    // Queued before the call, which does not return until the card has its password: six digits
    // and the E key.
    terminal.pressSignatureKeys("246810E");
    std::printf("  user at the reader: the CSA password (6 keys), when the card asks for it\n");
    // 512 bytes hold the result of an RSA key of up to 4096 bits.
    unsigned char token[512];
    std::uint32_t tokenLength = sizeof token;
    if (!report("bnk_seal_cs_authentication",
                api.authenticate(card, static_cast<int>(challenge.size()), bytesOf(challenge),
                                 &tokenLength, token, &e.length, e.scec),
                e)) {
        return false;
    }
    // The public key undoes what the card did with its private key, so the exact challenge has to
    // come out.
    const auto opened = zv::sim::recoverRsaSigned(*key, Bytes(token, token + tokenLength));
    const bool authentic = opened == Bytes(challenge.begin(), challenge.end());
    std::printf("    token %u bytes, opened with the read public key: %s\n", tokenLength,
                authentic ? "the challenge" : "WRONG");
    const std::string sessionKey = "session key 0123456789";
    const auto cryptogram = zv::sim::encryptRsa(*key, Bytes(sessionKey.begin(), sessionKey.end()));
    // Without a proven token or a cryptogram there is nothing to decrypt, and the pointer must not
    // be read when it is empty.
    if (!authentic || !cryptogram) return false;
    unsigned char plain[512];
    std::uint32_t plainLength = sizeof plain;
    if (!report("bnk_seal_decrypt",
                api.decrypt(card, static_cast<std::uint32_t>(cryptogram->size()),
                            cryptogram->data(), &plainLength, plain, &e.length, e.scec),
                e)) {
        return false;
    }
    // Built with the returned length, as the buffer is not taken to end in a zero; a result of
    // another length also counts as wrong.
    const bool same = std::string(reinterpret_cast<const char*>(plain), plainLength) == sessionKey;
    std::printf("    %zu-byte cryptogram deciphered: %s\n\n", cryptogram->size(),
                same ? "the session key" : "WRONG");
    return same;
}

// The card taken out of the reader and put back while the application waits for each.
bool waitForRemoval(const SignatureApi& api, const SimTerminal& terminal) {
    Errors e;
    const std::string& name = terminal.signatureReaderName();
    // The removal runs in a second thread because the wait blocks this one. The delay gives the
    // wait time to begin first.
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        terminal.removeSignatureCard();
    });
    // State 0: a card is in; the wait ends when that is no longer so (at once if it already is
    // not), reporting 1.
    std::uint32_t state = 0;
    const int removed = api.waitReaderEvent(name.c_str(), 20000, &state, &e.length, e.scec);
    // The thread uses locals by reference and must be joined before they go. It also has to finish
    // before the card is put back, or the removal could come after the insertion.
    user.join();
    bool ok = report("bnk_seal_wait_reader_event", removed, e,
                     "   card " + std::string(state == 1 ? "removed" : "STILL IN"));
    terminal.insertSignatureCard();
    // state still holds the 1 from the first wait, so this one waits for the card to be present.
    // Since the card is already back, it can end at once with 0.
    const int inserted = api.waitReaderEvent(name.c_str(), 20000, &state, &e.length, e.scec);
    ok = report("bnk_seal_wait_reader_event", inserted, e,
                "   card " + std::string(state == 0 ? "back in" : "STILL OUT")) &&
         ok;
    std::printf("\n");
    return ok && state == 0;
}

}  // namespace

bool runSignature(const SimTerminal& terminal, const std::string& folder) {
    // The signature library's configuration and trace in the demo's folder: API calls and
    // reader and card commands traced. It reads them when it is loaded.
    setenv("USERPROFILE", folder.c_str(), 1);
    // Cleared so that a value inherited from the caller's environment plays no part in the run.
    unsetenv("BNK_SEAL_HOME");
    {
        // The block closes the file, so the settings are on disk before load() opens the library.
        std::ofstream conf(folder + "/bnk_seal.conf");
        conf << "[SIGAPI]\nAPI_LOG_LEVEL=3\nAPI_LOG_FILE=bnksealapi.log\n"
                "API_LOG_ENVIRONMENT_FOR_USER=USERPROFILE\n";
    }
    std::printf("== Signature API libbnksealapi.so on \"%s\"\n",
                terminal.signatureReaderName().c_str());
    bool ok = false;
    {
        // This block sets the library's lifetime: at its end the destructor unloads it, before the
        // trace is read.
        SignatureApi api;
        if (!api.load()) return false;
        Errors e;
        int ct = 0;
        char name[BNK_SEAL_READER_NAME_SIZE] = {}, version[BNK_SEAL_VERSION_SIZE],
             readerVersion[BNK_SEAL_VERSION_SIZE], vendor[BNK_SEAL_VENDOR_SIZE];
        const int opened = api.open(&ct, name, version, readerVersion, vendor, &e.length, e.scec);
        ok = report("bnk_seal_open", opened, e,
                    "   terminal " + std::to_string(ct) + ", API " + version + ", firmware " +
                        readerVersion);
        char info[1024];
        std::uint32_t infoLength = sizeof info;
        // The information is only shown: a failure here is printed but leaves ok as it was, and
        // the session goes on.
        if (ok &&
            report("bnk_seal_get_info", api.getInfo(ct, &infoLength, info, &e.length, e.scec), e)) {
            std::istringstream lines(info);
            for (std::string line; std::getline(lines, line);) {
                // getline splits at LF and leaves the CR of a CR LF pair, which would send a
                // terminal's cursor back to the line's start.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::printf("    %s\n", line.c_str());
            }
        }
        int card = 0;
        unsigned char efId[BNK_SEAL_EF_ID_SIZE], efGdo[BNK_SEAL_EF_GDO_SIZE], keyFlag = 0;
        // After a failed open there is no terminal to use. The -1 is then only a filler, because
        // the && below stops before it is reported.
        const int initialised =
            ok ? api.init(ct, &card, efId, efGdo, &keyFlag, &e.length, e.scec) : -1;
        ok = ok && report("bnk_seal_init_signature_application", initialised, e,
                          "   card handle " + std::to_string(card) + ", EF_ID " +
                              hex(efId, sizeof efId, 12) + ", key flag " + std::to_string(keyFlag));
        std::printf("\n");

        // A signature of a hash (none: the card's own last hash), checked against the hash the
        // document has.
        auto signAndCheck = [&](const Bytes& hash, const Bytes& documentHash, const char* keys,
                                const char* what) {
            terminal.pressSignatureKeys(keys);
            std::printf("  user at the reader: %s\n", what);
            unsigned char signature[512];
            std::uint32_t length = sizeof signature;
            // An empty hash gives a length of 0, which asks for a signature of the hash last
            // computed on the card.
            const int rc = api.sign(card, static_cast<int>(kRsaSha256.size()), bytesOf(kRsaSha256),
                                    static_cast<int>(hash.size()), hash.data(), &length, signature,
                                    &e.length, e.scec);
            if (!report("bnk_seal_digital_signature", rc, e)) return false;
            std::printf("    signature %u bytes %s\n", length, hex(signature, length).c_str());
            // Checked against documentHash, because hash is empty when the card signs its own.
            return verified(terminal, documentHash, signature, length);
        };
        auto document = [](const std::string& text) {
            const Bytes hash = zv::sim::hashOf(kSha256.hash, Bytes(text.begin(), text.end()));
            std::printf("  document \"%s\", SHA-256 %s\n", text.c_str(), hex(hash).c_str());
            return hash;
        };
        const Bytes transfer = document("Überweisung 125,00 EUR an Max Mustermann");
        // ok stands first here, unlike in the closing calls, so a failed step keeps the keys from
        // being queued and the card from being asked.
        ok = ok && signAndCheck(transfer, transfer, "E123456E",
                                "the green key, then the signature PIN (6 keys)");
        const Bytes statement = document("Kontoauszug Nr. 7");
        // Relies on the first signature, which supplied the PIN: only the green key is queued this
        // time.
        ok = ok && signAndCheck(statement, statement, "E",
                                "the green key (the PIN holds for this card's signatures)");

        // The card hashes a document itself, and signs the hash it computed.
        const std::string long_text(1000, 'D');
        // SHA-256 gives 32 bytes.
        unsigned char value[32];
        std::uint32_t valueLength = sizeof value;
        ok = ok && report("bnk_seal_hash (1000 bytes, SHA-256)",
                          api.hash(card, static_cast<int>(kSha256Oid.size()), bytesOf(kSha256Oid),
                                   static_cast<int>(long_text.size()), bytesOf(long_text), 0,
                                   nullptr, nullptr, &valueLength, value, &e.length, e.scec),
                          e);
        if (ok) {
            const Bytes ours =
                zv::sim::hashOf(kSha256.hash, Bytes(long_text.begin(), long_text.end()));
            const bool same = Bytes(value, value + valueLength) == ours;
            std::printf("    the card's hash %s: %s ours\n", hex(value, valueLength).c_str(),
                        same ? "equals" : "DIFFERS FROM");
            // Has to follow the hash call directly, since another hash on the card would replace
            // the one to be signed. The locally computed hash serves for the check, and differing
            // hashes skip the signature.
            ok = same && signAndCheck({}, ours, "E",
                                      "the green key, for a signature of the card's own hash");
        }
        ok = ok && authenticateAndDecrypt(api, card, terminal);
        // Called before "&& ok", so the application and then the terminal are closed even when an
        // earlier step failed.
        ok = report("bnk_seal_fini_signature_application", api.fini(card, &e.length, e.scec), e) &&
             ok;
        ok = report("bnk_seal_close", api.close(ct, &e.length, e.scec), e) && ok;
        // Works by reader name and not by handle, so it can follow the close, but it still needs
        // the loaded library and stays inside the block.
        ok = ok && waitForRemoval(api, terminal);
    }

    const std::string trace = folder + "/bnksealapi.log";
    std::ifstream in(trace);
    std::printf(
        "\n== Signature API trace %s (API calls and card commands; no PIN, no activation "
        "ID)\n",
        trace.c_str());
    // A trace that cannot be opened yields no lines and does not change the result.
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("] : ");
        if (at == std::string::npos) continue;
        // Skips the four characters of the separator, so the prefix before the message is not
        // shown. Below, rfind with position 0 tests only the start of the text.
        std::string shown = line.substr(at + 4);
        // The library's banner, its exports and the card commands with their answers.
        if (shown.rfind("BNKSEAL", 0) != 0 && shown.find("ICC Command") == std::string::npos &&
            shown.find("ICC Response") == std::string::npos &&
            shown.find("transparent_cmd") == std::string::npos) {
            continue;
        }
        // 106 characters and the 4 of " ..." make 110, so a shortened line is no longer than the
        // longest one left whole.
        if (shown.size() > 110) shown = shown.substr(0, 106) + " ...";
        std::printf("  %s\n", shown.c_str());
    }
    std::printf("\n");
    return ok;
}
