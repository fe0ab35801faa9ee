// The reader classes of the signature library on the reader's answers: the feature list, the
// firmware text, the answers of the reader's signature application (20 30 to 20 33), the key
// values of 20 16, the part-10 PIN entry with its key polling, and the CT-BCS PIN commands of
// the VEDA Advanced RS232 and the VEDA Professional (with the caller's template), all from a
// scripted WinSCard library. Whatever the reader answers, a reader object is made or refused with
// C_OpenReaderException, each call ends (PIN polling included) with a value or a
// C_ReaderException, key values are digits or 252 to 255, the firmware text has at most six
// characters, a started application has a 4-byte activation ID, and a CT-BCS command that goes
// out has its Lc right and fits one command.
//
// Input: the reader model (1 byte: part-10 or class-3, CT-BCS serial or with a display), the
// feature list, the firmware select and read answers and the driver information
// (length-prefixed), then up to 16 calls: the call (1 byte), its result (1 byte, an index into a
// table), its answer (length-prefixed), and for a PIN entry the key bytes the reader reports and
// the finish answer (length-prefixed; a CT-BCS change takes its template from them instead).
#include <dlfcn.h>
#include <reader.h>
#include <winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/CtbcsPinReaders.h"
#include "access/PinPadReaders.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "zv/sim/fake_winscard.h"

using namespace zv::bnkseal;

namespace {

const long kResults[] = {SCARD_S_SUCCESS,
                         SCARD_S_SUCCESS,
                         SCARD_S_SUCCESS,
                         SCARD_W_REMOVED_CARD,
                         SCARD_E_COMM_DATA_LOST,
                         SCARD_E_NOT_TRANSACTED,
                         SCARD_E_INSUFFICIENT_BUFFER,
                         SCARD_E_TIMEOUT};

zv::sim::FakeWinscard* g_fake = nullptr;
zv::platform::pcsc::EntryPoints g_calls{};

void queue(const std::vector<std::uint8_t>& answer, long result = SCARD_S_SUCCESS) {
    g_fake->push("SCardControl", {.result = result, .data = answer});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    static zv::sim::FakeWinscard fake;
    g_fake = &fake;
    void* library = dlopen(zv::sim::fakeWinscardPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    zv::platform::pcsc::resolveEntryPoints(
        [](void* lib, const char* name) { return dlsym(lib, name); }, library, &g_calls);
    setPcscCalls(&g_calls);
    C_PCSCReader::openContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    g_fake->reset();
    const int model = in.byte() % 4;
    const bool part10 = model < 2;
    queue(in.piece());  // the feature list
    queue(in.piece());  // select of the firmware file
    queue(in.piece());  // its text
    const auto driverInfo = in.piece();
    if (part10) queue(driverInfo);  // only the part-10 models ask for it
    std::unique_ptr<C_MKTDirectReader> reader;
    try {
        switch (model) {
            case 0:
                reader = std::make_unique<C_VEDAAdvanced>("ZORVA VEDA Advanced 00 00");
                break;
            case 1:
                reader = std::make_unique<C_EMVOmnix>("ZORVA LumiVEX Reader III 00 00");
                break;
            case 2:
                reader = std::make_unique<C_VEDAAdvanced_RS232>("ZORVA VEDA Advanced RS232 00 00");
                break;
            default:
                reader = std::make_unique<C_VEDAPro>("ZORVA Q7 Pro 00 00");
                break;
        }
    } catch (const C_OpenReaderException&) {
        return 0;
    }
    // The last command sent over the reader-direct channel, when it is a CT-BCS PIN command.
    auto checkLastPinCommand = [] {
        const auto calls = g_fake->calls();
        for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
            if (c->name != "SCardControl") continue;
            // The log keeps the bytes as hex pairs, one blank between them.
            const std::string hexText = c->arg("pbSendBuffer");
            std::vector<std::uint8_t> sent;
            for (std::size_t at = 0; at + 1 < hexText.size(); at += 3) {
                sent.push_back(
                    static_cast<std::uint8_t>(std::stoul(hexText.substr(at, 2), nullptr, 16)));
            }
            if (sent.size() >= 5 && sent[0] == 0x20 && (sent[1] == 0x18 || sent[1] == 0x19)) {
                ZV_FUZZ_CHECK(sent.size() <= 5 + 255);
                ZV_FUZZ_CHECK(sent[4] == sent.size() - 5);
            }
            return;
        }
    };
    ZV_FUZZ_CHECK(reader->firmwareVersion().size() <= 6);
    KeyPromptTexts keyTexts{};
    PinVerifyTexts pinTexts{};
    PinChangeTexts changeTexts{};
    const C_Bytelist verifyTemplate = {0x00, 0x20, 0x00, 0x81, 0x08, 0x20, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int call = 0; call < 16 && !in.empty(); ++call) {
        const std::uint8_t what = in.byte();
        const long result = kResults[in.byte() % std::size(kResults)];
        queue(in.piece(), result);
        try {
            std::uint8_t step = 20;
            switch (what % 7) {
                case 0: {
                    const std::uint8_t key = reader->rs_getKeyPadValue(keyTexts);
                    ZV_FUZZ_CHECK(key <= 9 || key >= 252);
                    break;
                }
                case 1:
                    reader->rs_application_active();
                    break;
                case 2:
                    reader->rs_init_signature_application();
                    ZV_FUZZ_CHECK(reader->initData().activationID.size() == 4);
                    break;
                case 3:
                    reader->rs_set_sigcounter();
                    break;
                case 4:
                    reader->rs_fini_signature_application();
                    break;
                case 5: {
                    // The start's answer was queued above; the keys and the finish follow.
                    const auto keys = in.piece();
                    const auto finish = in.piece();
                    if (part10) {
                        for (std::uint8_t k : keys) queue({k});
                        queue(finish);
                    }
                    reader->rs_verifyPin(1, 1, 1, 4, 14, 0x47, verifyTemplate, pinTexts, step);
                    break;
                }
                default: {
                    const auto keys = in.piece();
                    const auto finish = in.piece();
                    if (part10) {
                        for (std::uint8_t k : keys) queue({k});
                        queue(finish);
                        reader->rs_modifyPin(1, 1, 1, C_Bytelist(21, 0x20), 4, 12, 9, changeTexts,
                                             step);
                    } else {
                        // The caller's template, and the old password's place in it.
                        const C_Bytelist apdu(finish.begin(), finish.end());
                        reader->rs_modifyPinAlphanum(1, 0, keys.empty() ? 2 : keys[0] % 4, apdu, 4,
                                                     8, keys.size(), changeTexts, step);
                    }
                    break;
                }
            }
        } catch (const C_ReaderException&) {
            // a refusal or a failed exchange: a result the card operation maps
        }
        if (!part10) checkLastPinCommand();
    }
    return 0;
}
