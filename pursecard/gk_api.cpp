// The GeldKarte functions: one terminal command per call, sent with CT_data, its reply checked
// and split by tags, the transaction records logged.
#include "pursecard/gk_api.h"

#include <cstring>
#include <memory>
#include <new>

#include "gk_ctapi.h"
#include "gk_library.h"
#include "gk_log.h"
#include "gk_reply.h"

namespace gk {
namespace {

// Terminal number given to each CT-API call; gk_api_init opens it and gk_api_close closes it, so
// all of them have to use the same one.
constexpr unsigned short kCtn = 1;
constexpr unsigned char kTerminal = 1;
constexpr unsigned char kHost = 2;
constexpr size_t kReplySize = 4096;
// Seven bytes stand before the data and two after it, so the data may take at most 291 bytes.
// GK_API_MAX_DATA must stay within that, since transaction checks only against that limit before
// it copies.
constexpr size_t kCommandSize = 300;  // the header, 00, Lc (2), data, Le (2)
constexpr unsigned short kResetAnswerSize = 100;
// Tried in this order by gk_api_init; the first port whose terminal answers the reset stays open.
constexpr unsigned short kPorts[] = {2, 1};

// Instruction bytes of the terminal's GeldKarte application.
enum Instruction : uint8_t {
    kReadCardData = 0x20,
    kInitiateDebit = 0x21,
    kDebit = 0x22,
    kDebitIe = 0x23,
    kDebitIw = 0x24,
    kFinish = 0x25,
    kFinishI = 0x26,
    kReportError = 0x27,
};
constexpr uint8_t kFast = 0x01;

// Borrowed, so the table must live as long as calls are made. SetCtApi writes it without taking
// the state's lock, so it belongs before the first call.
const CtApi* g_ctApi = nullptr;

// The one state behind the exports. The pointers in result and error lead into reply, so both
// kinds of output end when the buffer is renewed. The lock is recursive because the Java methods
// hold it through CallLock while the export they call takes it again.
struct State {
    std::recursive_mutex lock;
    bool usable = false;
    std::unique_ptr<uint8_t[]> reply;
    gk_api_result result{};
    gk_api_error_result error{};
    gk_api_info info{};
};
State& state() {
    static State s;
    return s;
}

// A new reply buffer; the old one, which earlier outputs point into, goes.
bool renewReply(State& s) {
    // Freed before the new one is allocated, so the two never exist together. When the allocation
    // fails the buffer stays null and the callers answer 1 without sending anything.
    s.reply.reset();
    s.reply.reset(new (std::nothrow) uint8_t[kReplySize]);
    return s.reply != nullptr;
}

// 1 when the terminal did not answer; 3 when the reply is too short for its status word or its
// body is malformed; else 0 with the reply split.
int exchange(State& s, const uint8_t* command, size_t length, size_t* bodyLength, Reply* reply) {
    const CtApi* api = g_ctApi;
    if (!api || !api->data) return GK_API_TERMINAL_FAILED;
    unsigned char dad = kTerminal;
    unsigned char sad = kHost;
    // Goes in as the room in the buffer and comes back as the number of bytes received.
    unsigned short lenr = kReplySize;
    const char rc = api->data(kCtn, &dad, &sad, static_cast<unsigned short>(length),
                              const_cast<uint8_t*>(command), &lenr, s.reply.get());
    // Only a negative code counts as no answer; with any other the length decides.
    if (rc < 0) return GK_API_TERMINAL_FAILED;
    // The length includes the two status bytes. A reply of exactly 2 is valid with an empty body,
    // while 1 would make the subtraction below wrap round.
    if (lenr < 2 || lenr > kReplySize) return GK_API_MALFORMED;
    *bodyLength = lenr - 2u;
    // Only the body is split. The status word stays behind it in the buffer, at bodyLength and
    // bodyLength + 1, where the callers read it.
    return ParseReply(s.reply.get(), *bodyLength, reply) ? GK_API_OK : GK_API_MALFORMED;
}

// Status words 64 xx to 6F xx: the terminal refused the command.
bool refused(uint8_t sw1) { return sw1 >= 0x64 && sw1 <= 0x6F; }

// Common path of the transaction functions. The output is set and emptied before the first check,
// so a caller who passed out finds an empty result after an early failure, not the values of the
// call before.
int transaction(uint8_t ins, uint8_t p2, const gk_api_data* in, gk_api_result** out) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (out) *out = &s.result;
    s.result = {};
    if (!s.usable) return GK_API_TERMINAL_FAILED;
    if (!renewReply(s)) return GK_API_TERMINAL_FAILED;
    // A null data pointer is accepted only with length 0. The old reply is already gone here, so
    // even a call refused for its arguments ends the life of earlier outputs.
    if (!out || !in || (in->length > 0 && !in->data)) return GK_API_MALFORMED;
    if (in->length > GK_API_MAX_DATA) return GK_API_MALFORMED;

    uint8_t command[kCommandSize];
    size_t n = 0;
    command[n++] = 0x20;
    command[n++] = ins;
    command[n++] = 0x00;
    command[n++] = p2;
    // A zero byte, then the length in two bytes, high byte first. Data of 258 bytes gives 00 01
    // 02, and the whole command is 7 + 258 + 2 = 267 bytes long.
    command[n++] = 0x00;
    command[n++] = static_cast<uint8_t>(in->length >> 8);
    command[n++] = static_cast<uint8_t>(in->length);
    if (in->length > 0) std::memcpy(command + n, in->data, in->length);
    n += in->length;
    command[n++] = 0x00;
    command[n++] = 0x00;

    size_t bodyLength = 0;
    Reply reply;
    if (const int r = exchange(s, command, n, &bodyLength, &reply); r != GK_API_OK) return r;
    const uint8_t* body = s.reply.get();
    const uint8_t sw1 = body[bodyLength];
    const uint8_t sw2 = body[bodyLength + 1];

    LogRecord record;
    // Logged before the outputs are judged, so that records in a reply later found malformed still
    // reach the file.
    const bool ended = RecordReply(&record, ins, body, reply, sw1, sw2, true);
    if (const ReplyPart& data = reply.part(kTagData); data.present) {
        s.result.data_length = static_cast<uint32_t>(data.length);
        s.result.data = body + data.offset;
    }
    const ReplyPart& error = reply.part(kTagError);
    if (error.present) {
        // The gathered records are written without an end line. The result keeps any data already
        // set, but its error stays null with length 0.
        if (error.length != GK_API_ERROR_CODE_LENGTH) {
            record.write();
            return GK_API_MALFORMED;
        }
        s.result.error_length = GK_API_ERROR_CODE_LENGTH;
        s.result.error = body + error.offset;
    }
    // The two finish commands close the log entry whatever the reply holds; the others close it
    // only when RecordReply saw the transaction end.
    if (ended || ins == kFinish || ins == kFinishI) record.end();
    record.write();
    // A refusal without an error code must not read as a transaction done.
    if (!error.present && refused(sw1)) return GK_API_TERMINAL_FAILED;
    // Also reached when the terminal sent an error code, even with a refusing status word: 0 says
    // that the exchange worked, and the caller must still look at error in the result.
    return GK_API_OK;
}

}  // namespace

void SetCtApi(const CtApi* api) { g_ctApi = api; }
const CtApi* CurrentCtApi() { return g_ctApi; }

void Attach(const LogPlace& place) {
    State& s = state();
    std::lock_guard lock(s.lock);
    s.result = {};
    s.error = {};
    s.reply.reset();
    // Depends on the log alone; whether there is a terminal is checked by each call.
    s.usable = SetUpLog(place);
}

// Pointers are cleared together with the buffer they lead into. The usable flag keeps its value.
void Detach() {
    State& s = state();
    std::lock_guard lock(s.lock);
    s.reply.reset();
    s.result = {};
    s.error = {};
}

bool Usable() {
    State& s = state();
    std::lock_guard lock(s.lock);
    return s.usable;
}

// Already locked on return and released with the returned object, so the caller must keep it in a
// named variable; a discarded one unlocks at once.
std::unique_lock<std::recursive_mutex> CallLock() { return std::unique_lock(state().lock); }

}  // namespace gk

using gk::kDebit;
using gk::kDebitIe;
using gk::kDebitIw;
using gk::kFast;
using gk::kFinish;
using gk::kFinishI;
using gk::kInitiateDebit;
using gk::kReadCardData;

extern "C" {

int gk_api_init(const char* version, gk_api_info** info) {
    gk::State& s = gk::state();
    std::lock_guard lock(s.lock);
    s.info = {};
    std::memcpy(s.info.manufacturer, "Zorva Systems GmbH", sizeof "Zorva Systems GmbH");
    std::memcpy(s.info.version, GK_API_VERSION, sizeof GK_API_VERSION);
    // Handed out before the checks, so manufacturer and version can be read even when the call
    // fails.
    if (info) *info = &s.info;
    if (!s.usable) return GK_API_TERMINAL_FAILED;
    if (!version || !info) return GK_API_MALFORMED;
    // Only the first five characters have to agree; what follows them in the caller's version is
    // ignored.
    if (std::strncmp(version, GK_API_VERSION, 5) != 0) return GK_API_MALFORMED;
    const gk::CtApi* api = gk::g_ctApi;
    if (!api || !api->init || !api->data || !api->close) return GK_API_TERMINAL_FAILED;
    for (const unsigned short port : gk::kPorts) {
        if (api->init(gk::kCtn, port) != 0) continue;
        // Sent to prove that a terminal is there: an open port alone is not enough, and the
        // content of the answer is not looked at.
        unsigned char reset[] = {0x20, 0x10, 0x00, 0x00, 0x00};
        unsigned char answer[gk::kResetAnswerSize];
        unsigned char dad = gk::kTerminal;
        unsigned char sad = gk::kHost;
        // Set anew for each port, because the call before may have overwritten it.
        unsigned short lenr = sizeof answer;
        if (api->data(gk::kCtn, &dad, &sad, sizeof reset, reset, &lenr, answer) == 0) {
            return GK_API_OK;
        }
        // Closed again so that the next port can be opened under the same terminal number.
        api->close(gk::kCtn);
    }
    return GK_API_TERMINAL_FAILED;
}

int gk_api_close(void) {
    gk::State& s = gk::state();
    std::lock_guard lock(s.lock);
    if (!s.usable) return GK_API_TERMINAL_FAILED;
    // The outputs pointed into the reply: cleared with it, never left dangling.
    s.reply.reset();
    s.result = {};
    s.error = {};
    // Looked up after the outputs are cleared, so they are gone even when the terminal cannot be
    // closed.
    const gk::CtApi* api = gk::g_ctApi;
    if (!api || !api->close) return GK_API_TERMINAL_FAILED;
    return api->close(gk::kCtn) != 0 ? GK_API_TERMINAL_FAILED : GK_API_OK;
}

int gk_api_read_card_data(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kReadCardData, 0, in, out);
}
// The schnell functions send the same instruction as their plain forms and differ only in P2,
// which is 01 instead of 00.
int gk_api_read_card_data_schnell(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kReadCardData, kFast, in, out);
}
int gk_api_abbuchen_einleiten(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kInitiateDebit, 0, in, out);
}
int gk_api_abbuchen_einleiten_schnell(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kInitiateDebit, kFast, in, out);
}
int gk_api_abbuchen(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kDebit, 0, in, out);
}
int gk_api_abbuchen_ie(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kDebitIe, 0, in, out);
}
int gk_api_abbuchen_ie_schnell(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kDebitIe, kFast, in, out);
}
int gk_api_abbuchen_iw(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kDebitIw, 0, in, out);
}
int gk_api_abbuchen_iw_schnell(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kDebitIw, kFast, in, out);
}
int gk_api_fini(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kFinish, 0, in, out);
}
int gk_api_fini_i(const gk_api_data* in, gk_api_result** out) {
    return gk::transaction(kFinishI, 0, in, out);
}

// Uses the same reply buffer as the transactions, so a caller must copy a transaction's data and
// error code before reporting the error.
int gk_api_error(const unsigned char* error_code, gk_api_error_result** out) {
    gk::State& s = gk::state();
    std::lock_guard lock(s.lock);
    if (out) *out = &s.error;
    s.error = {};
    if (!s.usable) return GK_API_TERMINAL_FAILED;
    if (!gk::renewReply(s)) return GK_API_TERMINAL_FAILED;
    if (!out || !error_code) return GK_API_MALFORMED;

    // Short form with a one-byte length, unlike the transactions: 5 header bytes, the code, and a
    // closing zero at index 11. This layout fits a code of 6 bytes only. The copy reads the full
    // code length from the caller and needs no terminator.
    uint8_t command[12] = {0x20, gk::kReportError, 0x00, 0x00, GK_API_ERROR_CODE_LENGTH};
    std::memcpy(command + 5, error_code, GK_API_ERROR_CODE_LENGTH);
    command[11] = 0x00;
    size_t bodyLength = 0;
    gk::Reply reply;
    if (const int r = gk::exchange(s, command, sizeof command, &bodyLength, &reply);
        r != GK_API_OK) {
        return r;
    }
    const uint8_t* body = s.reply.get();
    const uint8_t sw1 = body[bodyLength];
    gk::LogRecord record;
    // The return value is not needed, since every well-formed error report closes its log entry
    // below.
    gk::RecordReply(&record, gk::kReportError, body, reply, sw1, body[bodyLength + 1], false);
    const gk::ReplyPart& error = reply.part(gk::kTagError);
    if (error.present) {
        if (error.length != GK_API_ERROR_CODE_LENGTH) {
            record.write();
            return GK_API_MALFORMED;
        }
        s.error.length = GK_API_ERROR_CODE_LENGTH;
        s.error.error = body + error.offset;
    }
    record.end();
    record.write();
    if (!error.present && gk::refused(sw1)) return GK_API_TERMINAL_FAILED;
    return GK_API_OK;
}

// The second names: the transaction functions as aliases, the other three as entries of their
// own that call the first.
#define GK_ALIAS(name)                                                    \
    GK_API_EXPORT int _##name(const gk_api_data* in, gk_api_result** out) \
        __attribute__((alias(#name)));
// An alias needs its target defined in this same source file under the unmangled name, so these
// lines have to stay inside the extern "C" block and after the functions.
GK_ALIAS(gk_api_read_card_data)
GK_ALIAS(gk_api_read_card_data_schnell)
GK_ALIAS(gk_api_abbuchen_einleiten)
GK_ALIAS(gk_api_abbuchen_einleiten_schnell)
GK_ALIAS(gk_api_abbuchen)
GK_ALIAS(gk_api_abbuchen_ie)
GK_ALIAS(gk_api_abbuchen_ie_schnell)
GK_ALIAS(gk_api_abbuchen_iw)
GK_ALIAS(gk_api_abbuchen_iw_schnell)
GK_ALIAS(gk_api_fini)
GK_ALIAS(gk_api_fini_i)
#undef GK_ALIAS

GK_API_EXPORT int _gk_api_init(const char* version, gk_api_info** info) {
    return gk_api_init(version, info);
}
GK_API_EXPORT int _gk_api_close(void) { return gk_api_close(); }
GK_API_EXPORT int _gk_api_error(const unsigned char* error_code, gk_api_error_result** out) {
    return gk_api_error(error_code, out);
}

}  // extern "C"
