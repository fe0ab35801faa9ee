// libfakewinscard.so: pcsc-lite's WinSCard functions with pcsc-lite's types, answering from a
// script and logging every call, for the error, retry and load-order cases real pcsc-lite
// never produces. A test reaches the script and the log through the zvfake_* functions of the
// same library (dlopen of the same path gives the same instance); the C++ side is
// zv/sim/fake_winscard.h.
//
// Every call takes the next scripted result of its function, or the default when none is
// queued: success with a plausible answer. Variants of this library leave out one function
// (ZV_FAKE_OMIT_<name>), to test load failures.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
#include <winscard.h>
#pragma GCC visibility pop
#include <reader.h>

// C linkage keeps the names unmangled, as the client looks them up by plain string with dlsym.
#define ZV_FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<unsigned char>;

// One scripted answer. Each function gives the fields its own meaning: value1 is a handle, a card
// state or an event state, and value2 is the active protocol. Zero or empty asks for the
// function's default, so a script cannot deliver an explicit 0 through them.
struct Result {
    LONG result = SCARD_S_SUCCESS;
    Bytes data;
    std::string text;
    unsigned long value1 = 0;
    unsigned long value2 = 0;
};

// One logged call, with its arguments as text in the order the function lists them.
struct Call {
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;
};

// The default card: the T=1 ATR the simulated cards use.
const Bytes kDefaultAtr{0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B};
const char kDefaultReader[] = "Fake Reader 00 00";
// What pcsc-lite's SCardStatus reports for a powered card.
constexpr DWORD kPoweredState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;

// Guards the script, the log, the allocated blocks and the handle counter below.
std::mutex g_mutex;
// One queue per function name, used first in, first out. Results for different functions do not
// affect each other's order.
std::map<std::string, std::deque<Result>> g_script;
// A deque, because appending does not move its existing elements: the text pointers given out by
// zvfake_call_name stay valid while more calls are logged.
std::deque<Call> g_calls;
// Blocks handed out for SCARD_AUTOALLOCATE and not freed yet.
std::set<void*> g_allocated;
// Contexts and cards draw from the same counter, so a generated context never equals a generated
// card handle.
long g_nextHandle = 0x1000;

// Upper-case pairs separated by single spaces, the form FakeCall::bytes reads back: the bytes
// 0x00, 0xA4 become "00 A4". A null pointer gives an empty text whatever the length.
std::string hex(const unsigned char* p, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; p && i < n; ++i) {
        if (i) s.push_back(' ');
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 0x0F]);
    }
    return s;
}

std::string num(unsigned long v) { return std::to_string(v); }

// Records the call and takes its result, under g_mutex.
Result take(const char* name, std::vector<std::pair<std::string, std::string>> args) {
    // Logged before the script is consulted, so calls that are scripted to fail appear in the log
    // too.
    g_calls.push_back(Call{name, std::move(args)});
    auto it = g_script.find(name);
    if (it == g_script.end() || it->second.empty()) return Result{};
    Result r = std::move(it->second.front());
    it->second.pop_front();
    return r;
}

// A call answered by its result alone.
LONG resultOf(const char* name, std::vector<std::pair<std::string, std::string>> args) {
    // The mutex is not recursive and take() does not lock, so a function that already holds the
    // lock must call take() directly and not this helper.
    std::lock_guard lock(g_mutex);
    return take(name, std::move(args)).result;
}

// Copies an answer to a caller's buffer the pcsc-lite way: a length query (no buffer), an
// allocation for SCARD_AUTOALLOCATE, or a copy when it fits.
LONG deliver(const void* data, size_t n, void* out, DWORD* len) {
    if (!len) return SCARD_E_INVALID_PARAMETER;
    // Tested before the value is used as a capacity, since this marker is the largest DWORD. In
    // this mode out is really the address of the caller's pointer.
    if (*len == SCARD_AUTOALLOCATE) {
        if (!out) return SCARD_E_INVALID_PARAMETER;
        // malloc(0) may return null, which would look like a lack of memory, so at least one byte
        // is requested.
        void* block = std::malloc(n ? n : 1);
        if (!block) return SCARD_E_NO_MEMORY;
        if (n) std::memcpy(block, data, n);
        g_allocated.insert(block);
        *static_cast<void**>(out) = block;
        *len = static_cast<DWORD>(n);
        return SCARD_S_SUCCESS;
    }
    // The capacity is saved before the length is overwritten, because the needed size is reported
    // even when the copy fails: a 7-byte ATR for a 4-byte buffer sets the length to 7, returns the
    // insufficient-buffer error and leaves the buffer untouched.
    const DWORD room = *len;
    *len = static_cast<DWORD>(n);
    if (!out) return SCARD_S_SUCCESS;
    if (n > room) return SCARD_E_INSUFFICIENT_BUFFER;
    if (n) std::memcpy(out, data, n);
    return SCARD_S_SUCCESS;
}

// Has to run before deliver(), which replaces the caller's length with the size of the answer.
std::string lengthArg(const DWORD* len) {
    if (!len) return "null";
    return *len == SCARD_AUTOALLOCATE ? "auto" : num(*len);
}

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

#ifndef ZV_FAKE_OMIT_SCardEstablishContext
LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardEstablishContext", {{"dwScope", num(dwScope)}});
    // A non-zero value1 fixes the handle; otherwise the counter supplies a fresh one. On failure
    // the caller's variable is left as it was.
    if (r.result == SCARD_S_SUCCESS && phContext) {
        *phContext = r.value1 ? static_cast<SCARDCONTEXT>(r.value1) : g_nextHandle++;
    }
    return r.result;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardReleaseContext
// No table of live contexts is kept, so success or failure depends on the script alone and not on
// the handle passed.
LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    return resultOf("SCardReleaseContext", {{"hContext", num(hContext)}});
}
#endif

#ifndef ZV_FAKE_OMIT_SCardIsValidContext
LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    return resultOf("SCardIsValidContext", {{"hContext", num(hContext)}});
}
#endif

#ifndef ZV_FAKE_OMIT_SCardConnect
LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardConnect", {{"hContext", num(hContext)},
                                     {"szReader", szReader ? szReader : ""},
                                     {"dwShareMode", num(dwShareMode)},
                                     {"dwPreferredProtocols", num(dwPreferredProtocols)}});
    if (r.result == SCARD_S_SUCCESS) {
        // Both outputs are optional and are written only on success. The protocol is value2 if
        // scripted, then 0 for a direct connection, then T=1; the preferred protocols are logged
        // but do not influence it.
        if (phCard) *phCard = r.value1 ? static_cast<SCARDHANDLE>(r.value1) : g_nextHandle++;
        if (pdwActiveProtocol) {
            // A direct connection has no protocol.
            *pdwActiveProtocol = r.value2                            ? r.value2
                                 : dwShareMode == SCARD_SHARE_DIRECT ? 0
                                                                     : SCARD_PROTOCOL_T1;
        }
    }
    return r.result;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardReconnect
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardReconnect", {{"hCard", num(hCard)},
                                       {"dwShareMode", num(dwShareMode)},
                                       {"dwPreferredProtocols", num(dwPreferredProtocols)},
                                       {"dwInitialization", num(dwInitialization)}});
    // The card handle stays the same, so only value2 matters here.
    if (r.result == SCARD_S_SUCCESS && pdwActiveProtocol) {
        *pdwActiveProtocol = r.value2 ? r.value2 : SCARD_PROTOCOL_T1;
    }
    return r.result;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardDisconnect
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    return resultOf("SCardDisconnect",
                    {{"hCard", num(hCard)}, {"dwDisposition", num(dwDisposition)}});
}
#endif

#ifndef ZV_FAKE_OMIT_SCardBeginTransaction
// Only logged: no transaction state is kept, and a second caller is not blocked.
LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    return resultOf("SCardBeginTransaction", {{"hCard", num(hCard)}});
}
#endif

#ifndef ZV_FAKE_OMIT_SCardEndTransaction
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
    return resultOf("SCardEndTransaction",
                    {{"hCard", num(hCard)}, {"dwDisposition", num(dwDisposition)}});
}
#endif

#ifndef ZV_FAKE_OMIT_SCardStatus
LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardStatus", {{"hCard", num(hCard)},
                                    {"pcchReaderLen", lengthArg(pcchReaderLen)},
                                    {"pcbAtrLen", lengthArg(pcbAtrLen)}});
    if (r.result != SCARD_S_SUCCESS) return r.result;
    std::string name = r.text.empty() ? kDefaultReader : r.text;
    // The reported length counts the terminating NUL: the 17 characters of the default reader name
    // give 18.
    name.push_back('\0');
    const DWORD state = r.value1 ? r.value1 : kPoweredState;
    // Without a card pcsc-lite reports no ATR.
    const Bytes atr = r.data.empty() && !(state & SCARD_ABSENT) ? kDefaultAtr : r.data;
    // State and protocol are written before the buffers are handled, so a caller whose name buffer
    // is too small still receives them.
    if (pdwState) *pdwState = state;
    if (pdwProtocol) *pdwProtocol = r.value2 ? r.value2 : SCARD_PROTOCOL_T1;
    // A null length means the caller does not want that item; deliver() would call it an error. If
    // the name does not fit, the function returns before the ATR and its length are touched.
    if (pcchReaderLen) {
        const LONG rv = deliver(name.data(), name.size(), szReaderName, pcchReaderLen);
        if (rv != SCARD_S_SUCCESS) return rv;
    }
    if (pcbAtrLen) return deliver(atr.data(), atr.size(), pbAtr, pcbAtrLen);
    return SCARD_S_SUCCESS;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardGetStatusChange
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    std::lock_guard lock(g_mutex);
    std::string names, states;
    // The readers are joined into one argument each for names and states, in the same order:
    // readers A and B with states 16 and 0 are logged as "A;B" and "16;0". A null array logs empty
    // texts.
    for (DWORD i = 0; rgReaderStates && i < cReaders; ++i) {
        if (i) {
            names += ";";
            states += ";";
        }
        names += rgReaderStates[i].szReader ? rgReaderStates[i].szReader : "";
        states += num(rgReaderStates[i].dwCurrentState);
    }
    Result r = take("SCardGetStatusChange", {{"hContext", num(hContext)},
                                             {"dwTimeout", num(dwTimeout)},
                                             {"szReader", names},
                                             {"dwCurrentState", states}});
    if (r.result != SCARD_S_SUCCESS) return r.result;
    // One scripted result serves the whole array, so each reader gets the same event state and
    // ATR. The time-out is logged but not waited for; the call returns at once.
    const DWORD event = r.value1 ? r.value1 : (SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    const Bytes atr = r.data.empty() && (event & SCARD_STATE_PRESENT) ? kDefaultAtr : r.data;
    for (DWORD i = 0; rgReaderStates && i < cReaders; ++i) {
        rgReaderStates[i].dwEventState = event;
        // rgbAtr is a fixed array inside the structure, so a longer scripted ATR is cut to its
        // size.
        const size_t n = atr.size() < MAX_ATR_SIZE ? atr.size() : MAX_ATR_SIZE;
        if (n) std::memcpy(rgReaderStates[i].rgbAtr, atr.data(), n);
        rgReaderStates[i].cbAtr = static_cast<DWORD>(n);
    }
    return SCARD_S_SUCCESS;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardControl
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                  LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
    std::lock_guard lock(g_mutex);
    Result r =
        take("SCardControl",
             {{"hCard", num(hCard)},
              {"dwControlCode", num(dwControlCode)},
              {"pbSendBuffer", hex(static_cast<const unsigned char*>(pbSendBuffer), cbSendLength)},
              {"cbRecvLength", num(cbRecvLength)}});
    // Cleared before any check, so each error below also reports zero bytes.
    if (lpBytesReturned) *lpBytesReturned = 0;
    if (r.result != SCARD_S_SUCCESS) return r.result;
    // An oversized answer is refused whole, not truncated. There is no default answer here:
    // without scripted data the call succeeds with zero bytes.
    if (r.data.size() > cbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!r.data.empty()) {
        if (!pbRecvBuffer) return SCARD_E_INVALID_PARAMETER;
        std::memcpy(pbRecvBuffer, r.data.data(), r.data.size());
    }
    if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(r.data.size());
    return SCARD_S_SUCCESS;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardTransmit
LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardTransmit", {{"hCard", num(hCard)},
                                      {"dwProtocol", pioSendPci ? num(pioSendPci->dwProtocol) : ""},
                                      {"pbSendBuffer", hex(pbSendBuffer, cbSendLength)},
                                      {"pcbRecvLength", lengthArg(pcbRecvLength)}});
    if (r.result != SCARD_S_SUCCESS) {
        // A failed exchange reports an empty answer; otherwise the length would still hold the
        // buffer's capacity.
        if (pcbRecvLength) *pcbRecvLength = 0;
        return r.result;
    }
    if (pioRecvPci && pioSendPci) *pioRecvPci = *pioSendPci;
    // Without scripted data the card answers with only the ISO 7816 success status, 90 00. A
    // script that gives data has to include the status bytes itself.
    const Bytes answer = r.data.empty() ? Bytes{0x90, 0x00} : r.data;
    // Automatic allocation is refused here, before deliver() would carry it out. A null receive
    // buffer with an ordinary length still passes and acts as a length query.
    if (!pcbRecvLength || *pcbRecvLength == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
    return deliver(answer.data(), answer.size(), pbRecvBuffer, pcbRecvLength);
}
#endif

#ifndef ZV_FAKE_OMIT_SCardListReaderGroups
LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardListReaderGroups",
                    {{"hContext", num(hContext)}, {"pcchGroups", lengthArg(pcchGroups)}});
    if (r.result != SCARD_S_SUCCESS) return r.result;
    // The written NUL ends the string and the literal's implicit one ends the list; sizeof counts
    // both.
    static const char kGroups[] = "SCard$DefaultReaders\0";
    // Scripted text is delivered unchanged, so it needs both closing NULs, unlike the text for
    // SCardListReaders.
    if (!r.text.empty()) return deliver(r.text.data(), r.text.size(), mszGroups, pcchGroups);
    return deliver(kGroups, sizeof kGroups, mszGroups, pcchGroups);
}
#endif

#ifndef ZV_FAKE_OMIT_SCardListReaders
LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                      LPDWORD pcchReaders) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardListReaders", {{"hContext", num(hContext)},
                                         {"mszGroups", mszGroups ? mszGroups : ""},
                                         {"pcchReaders", lengthArg(pcchReaders)}});
    if (r.result != SCARD_S_SUCCESS) return r.result;
    // The script gives the multi-string with its inner NULs; the final one is added here.
    std::string list = r.text.empty() ? std::string(kDefaultReader, sizeof kDefaultReader) : r.text;
    // The default list is the 18 bytes of the name with its NUL plus this one, 19 in all. A script
    // for two readers gives "A", NUL, "B", NUL.
    list.push_back('\0');
    return deliver(list.data(), list.size(), mszReaders, pcchReaders);
}
#endif

#ifndef ZV_FAKE_OMIT_SCardFreeMemory
LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardFreeMemory", {{"hContext", num(hContext)}});
    // A known block is freed even when the script makes the call fail, so a test of that error
    // does not leak. The entry is removed with it, so freeing the same pointer again is no longer
    // recognised.
    auto it = g_allocated.find(const_cast<void*>(pvMem));
    if (it != g_allocated.end()) {
        std::free(*it);
        g_allocated.erase(it);
    } else if (r.result == SCARD_S_SUCCESS) {
        // Freeing what we did not hand out is the caller's fault; say so.
        return SCARD_E_INVALID_PARAMETER;
    }
    return r.result;
}
#endif

#ifndef ZV_FAKE_OMIT_SCardCancel
// Nothing has to be woken, as SCardGetStatusChange never waits.
LONG SCardCancel(SCARDCONTEXT hContext) {
    return resultOf("SCardCancel", {{"hContext", num(hContext)}});
}
#endif

#ifndef ZV_FAKE_OMIT_SCardGetAttrib
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
    std::lock_guard lock(g_mutex);
    Result r = take("SCardGetAttrib", {{"hCard", num(hCard)},
                                       {"dwAttrId", num(dwAttrId)},
                                       {"pcbAttrLen", lengthArg(pcbAttrLen)}});
    if (r.result != SCARD_S_SUCCESS) return r.result;
    // Scripted data is returned for any attribute id. The defaults below apply only without it,
    // and ids that have none report an unsupported feature.
    Bytes value = r.data;
    if (value.empty()) {
        // Includes the terminating NUL, so "Fake Reader" is 12 bytes long; the ATR is binary and
        // gets none.
        const auto text = [](const char* s) { return Bytes(s, s + std::strlen(s) + 1); };
        switch (dwAttrId) {
            case SCARD_ATTR_ATR_STRING:
                value = kDefaultAtr;
                break;
            case SCARD_ATTR_VENDOR_NAME:
                value = text("ZORVA");
                break;
            case SCARD_ATTR_VENDOR_IFD_TYPE:
                value = text("Fake Reader");
                break;
            case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
                value = text("FAKE0001");
                break;
            default:
                return SCARD_E_UNSUPPORTED_FEATURE;
        }
    }
    return deliver(value.data(), value.size(), pbAttr, pcbAttrLen);
}
#endif

#ifndef ZV_FAKE_OMIT_SCardSetAttrib
// The value is logged but not stored, so a later SCardGetAttrib does not return it.
LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr, DWORD cbAttrLen) {
    return resultOf(
        "SCardSetAttrib",
        {{"hCard", num(hCard)}, {"dwAttrId", num(dwAttrId)}, {"pbAttr", hex(pbAttr, cbAttrLen)}});
}
#endif

// The same text for each code, and neither logged nor scripted. It is a literal, so the pointer
// needs no lock and stays valid across a reset.
const char* pcsc_stringify_error(const LONG) { return "fake WinSCard result"; }

}  // extern "C"

// The script and the log.

ZV_FAKE_API void zvfake_reset() {
    std::lock_guard lock(g_mutex);
    // Allocated blocks and the handle counter are left alone: memory handed out earlier can still
    // be freed after a reset, and handles are not repeated between tests.
    g_script.clear();
    g_calls.clear();
}

ZV_FAKE_API void zvfake_push(const char* function, long result, const unsigned char* data,
                             size_t dataLength, const char* text, size_t textLength,
                             unsigned long value1, unsigned long value2) {
    // A null name could not be used as a map key, so the push is dropped.
    if (!function) return;
    std::lock_guard lock(g_mutex);
    Result r;
    r.result = result;
    // Data and text are copied with explicit lengths, so the caller may release its buffers at
    // once and a text may contain NULs, as reader lists do.
    if (data) r.data.assign(data, data + dataLength);
    if (text) r.text.assign(text, textLength);
    r.value1 = value1;
    r.value2 = value2;
    g_script[function].push_back(std::move(r));
}

ZV_FAKE_API size_t zvfake_pending(const char* function) {
    std::lock_guard lock(g_mutex);
    // Uses find and not the index operator, so asking about a function does not create an empty
    // queue for it. A count above zero after a test means that scripted results were not consumed.
    auto it = g_script.find(function ? function : "");
    return it == g_script.end() ? 0 : it->second.size();
}

ZV_FAKE_API size_t zvfake_call_count() {
    std::lock_guard lock(g_mutex);
    return g_calls.size();
}

// The texts stay valid until zvfake_reset.
ZV_FAKE_API const char* zvfake_call_name(size_t i) {
    std::lock_guard lock(g_mutex);
    return i < g_calls.size() ? g_calls[i].name.c_str() : nullptr;
}

ZV_FAKE_API size_t zvfake_call_arg_count(size_t i) {
    std::lock_guard lock(g_mutex);
    // An index past the end gives 0, so a loop over the arguments simply does not run.
    return i < g_calls.size() ? g_calls[i].args.size() : 0;
}

ZV_FAKE_API const char* zvfake_call_arg_name(size_t i, size_t j) {
    std::lock_guard lock(g_mutex);
    // Both indexes are checked under the lock, and either one out of range gives null. The same
    // pair of indexes addresses the matching text in zvfake_call_arg_value.
    if (i >= g_calls.size() || j >= g_calls[i].args.size()) return nullptr;
    return g_calls[i].args[j].first.c_str();
}

ZV_FAKE_API const char* zvfake_call_arg_value(size_t i, size_t j) {
    std::lock_guard lock(g_mutex);
    if (i >= g_calls.size() || j >= g_calls[i].args.size()) return nullptr;
    // The pointer refers to the log's own string, so it ends with zvfake_reset, and a caller that
    // needs the text longer must copy it.
    return g_calls[i].args[j].second.c_str();
}
