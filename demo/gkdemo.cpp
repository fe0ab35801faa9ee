/*
 * Takes one debit through the purse library from start to end and checks it from two sides. The
 * log path goes into the registry first, then the library is bound by name and called in a fixed
 * order: init, read, initiate, debit, fini, close. Each return code and reply is printed and
 * folded into one flag. The balance is read directly from the simulated card before and after, so
 * the final check does not rest on the library's own answers. The log file is printed last.
 */
#include "gkdemo.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pursecard/gk_api.h"
#include "zv/platform/registry.h"

namespace {

namespace reg = zv::platform;

constexpr uint32_t kAmount = 250;  // 2.50

// The pointer types come from the header's declarations, so a changed signature there shows up at
// the calls at compile time. An object from load() has each pointer set, because load() throws
// otherwise.
struct GkApi {
    decltype(&gk_api_init) init;
    decltype(&gk_api_close) close;
    decltype(&gk_api_read_card_data) read;
    decltype(&gk_api_abbuchen_einleiten) initiate;
    decltype(&gk_api_abbuchen) debit;
    decltype(&gk_api_fini) fini;

    // As a payment application binds the library: by name.
    static GkApi load() {
        // RTLD_NOW resolves the library's symbols here, so an unresolved function fails at the
        // load and not in the middle of a debit. The handle is not closed, which keeps the
        // pointers valid after load() returns.
        void* lib = dlopen(ZV_PURSECARD_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw std::runtime_error(dlerror());
        GkApi api{};
        api.init = reinterpret_cast<decltype(api.init)>(dlsym(lib, "gk_api_init"));
        api.close = reinterpret_cast<decltype(api.close)>(dlsym(lib, "gk_api_close"));
        api.read = reinterpret_cast<decltype(api.read)>(dlsym(lib, "gk_api_read_card_data"));
        api.initiate =
            reinterpret_cast<decltype(api.initiate)>(dlsym(lib, "gk_api_abbuchen_einleiten"));
        api.debit = reinterpret_cast<decltype(api.debit)>(dlsym(lib, "gk_api_abbuchen"));
        api.fini = reinterpret_cast<decltype(api.fini)>(dlsym(lib, "gk_api_fini"));
        if (!api.init || !api.close || !api.read || !api.initiate || !api.debit || !api.fini) {
            throw std::runtime_error("GeldKarte functions not exported");
        }
        return api;
    }
};

std::string euros(uint32_t cents) {
    // Whole euros and a two-digit remainder: 250 gives "2.50 EUR" and 5 gives "0.05 EUR".
    char text[32];
    std::snprintf(text, sizeof text, "%u.%02u EUR", cents / 100, cents % 100);
    return text;
}

std::string hex(const unsigned char* bytes, uint32_t n) {
    std::string text;
    // Room for a separating space, two digits and the terminating zero.
    char byte[4];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", bytes[i]);
        text += byte;
    }
    return text;
}

void putLogfileName(const std::string& path) {
    reg::HKEY key{};
    // The || stops at the first failure, so the value is written only through a key that was
    // opened. The size counts the terminating zero, as REG_SZ data does.
    if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\GK_API",
                          reg::KEY_ALL_ACCESS, &key) != reg::ERROR_SUCCESS ||
        reg::regSetValue(key, "LogfileName", reg::REG_SZ,
                         reinterpret_cast<const uint8_t*>(path.c_str()),
                         static_cast<uint32_t>(path.size() + 1)) != reg::ERROR_SUCCESS) {
        throw std::runtime_error("cannot write the GeldKarte log setting");
    }
    reg::regCloseKey(key);
}

// The log as a terminal shows it: Windows-1252 as UTF-8 (its few letters are Latin-1), CR LF as
// line ends.
std::string shown(const std::string& log) {
    std::string out;
    for (const char c : log) {
        // Plain char may be signed, and a negative value would never reach the 0xA0 test below.
        const auto b = static_cast<unsigned char>(c);
        if (b == '\r') continue;
        if (b >= 0xA0) {
            // From 0xA0 up the byte is also its code point, which takes two bytes in UTF-8: 0xFC
            // becomes 0xC3 (0xC0 | 3) and 0xBC (0x80 | 0x3C).
            out += static_cast<char>(0xC0 | b >> 6);
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else {
            out += c;
        }
    }
    return out;
}

// One call and its outputs on a line.
bool show(const char* what, int rc, const gk_api_result* out) {
    std::printf("  %-28s = %d", what, rc);
    if (out && out->data_length)
        std::printf("   data %s", hex(out->data, out->data_length).c_str());
    if (out && out->error_length) {
        std::printf("   error %s", hex(out->error, out->error_length).c_str());
    }
    std::printf("\n");
    // A call passes only with a good code and no error bytes in its reply; calls without a reply
    // pass null for out.
    return rc == GK_API_OK && (!out || out->error_length == 0);
}

}  // namespace

bool runGeldKarte(SimTerminal& terminal, const std::string& folder) {
    terminal.insertGeldKarte();
    const std::string log = folder + "/geldkarte/geldkarte.log";
    putLogfileName(log);
    const uint32_t before = terminal.geldKarte().balance();
    std::printf("== GeldKarte through %s on the keypad terminal (port 2)\n", ZV_PURSECARD_SO);
    std::printf("  purse card %s, balance %s, debit of %s\n",
                terminal.geldKarte().options().cardNumber.c_str(), euros(before).c_str(),
                euros(kAmount).c_str());

    const GkApi api = GkApi::load();
    gk_api_info* info = nullptr;
    bool ok = show("gk_api_init(\"1.0.0\")", api.init(GK_API_VERSION, &info), nullptr);
    if (info) std::printf("  %-28s   %s %s\n", "", info->manufacturer, info->version);
    const gk_api_data none{0, nullptr};
    // The amount in three bytes, high byte first: 250 becomes 00 00 FA. With the first byte fixed
    // at 0, the constant can go up to 65535; a larger one would not compile, since braces forbid
    // narrowing.
    const unsigned char amount[3] = {0, kAmount >> 8, kAmount & 0xFF};
    const gk_api_data debit{3, amount};
    gk_api_result* out = nullptr;
    // Each output is shown before the next call, which frees the reply it points into.
    int rc = api.read(&none, &out);
    // show() stands before "&& ok" so that its line is printed even after an earlier failure.
    ok = show("gk_api_read_card_data", rc, out) && ok;
    rc = api.initiate(&debit, &out);
    ok = show("gk_api_abbuchen_einleiten", rc, out) && ok;
    rc = api.debit(&none, &out);
    ok = show("gk_api_abbuchen", rc, out) && ok;
    rc = api.fini(&none, &out);
    ok = show("gk_api_fini", rc, out) && ok;
    ok = show("gk_api_close", api.close(), nullptr) && ok;
    const uint32_t after = terminal.geldKarte().balance();
    std::printf("  balance on the card: %s -> %s\n\n", euros(before).c_str(), euros(after).c_str());

    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::printf("== GeldKarte transaction log %s\n%s\n", log.c_str(), shown(text.str()).c_str());
    // Adding to the new balance avoids the unsigned wrap that before - kAmount would give on a
    // card holding less than the amount.
    return ok && after + kAmount == before;
}
