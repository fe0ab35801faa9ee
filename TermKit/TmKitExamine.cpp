// What a reader on a port index is (its identity record and its FFEE text), and its own
// configuration settings, read and changed in the configure dialog.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PortEnumeration.h"
#include "TmKit.h"
#include "TmKitDialogs.h"

namespace tmkit {
namespace {

// Opens a port through CT-API, runs a fixed table of commands against the reader and turns the
// answers into the caller's buffers or into the data of the configure dialog. Both tables run row
// by row through send(), and a failed call or an answer that does not end in 90 00 stops the run.
// The examination opens and closes the port itself; the configuration runs that examination first,
// then opens the port again and keeps it open while the dialog is up. They share the progress
// window helper and ParamEnumReaderFlags, whose bit 0 makes the examination show its progress.
constexpr CommandTableRow kExamineCommandTable[] = {
    {5, {0x20, 0x10, 0x00, 0x00, 0x00}, 0},
    {7, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0},
    {7, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x20}, 0},
    {5, {0x00, 0xB0, 0x00, 0x00, 0x00}, 1},
    {0, {}, 0},
};

// The SELECT rows walk to the file that the next READ BINARY reads, so the rows depend on their
// order. The two rows that keep their answer are told apart by position alone: the first gives the
// possible settings, the second the current ones.
constexpr CommandTableRow kConfigureCommandTable[] = {
    {4, {0x20, 0x10, 0x00, 0x00}, 0},
    {7, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0},
    {7, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x60}, 0},
    {7, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x60, 0x50}, 0},
    {5, {0x00, 0xB0, 0x00, 0x00, 0x00}, 1},
    {7, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x60, 0x51}, 0},
    {5, {0x00, 0xB0, 0x00, 0x00, 0x00}, 1},
    {0, {}, 0},
};

constexpr uint8_t kTagName = 0x01;
constexpr uint8_t kTagType = 0x08;
constexpr uint8_t kTagVersion = 0x0F;

// One command to terminal 1: the answer, or nothing when CT_data failed.
std::optional<std::vector<uint8_t>> send(const uint8_t* command, std::size_t length,
                                         std::size_t answerSize) {
    std::vector<uint8_t> c(command, command + length);
    std::vector<uint8_t> answer(answerSize);
    uint8_t dad = 1;
    uint8_t sad = 2;
    // Goes in as the room for the answer and comes back as its length. The room has to fit an
    // unsigned short, as the 1024 and 2048 used here do.
    unsigned short n = static_cast<unsigned short>(answer.size());
    if (CT_data(1, &dad, &sad, static_cast<unsigned short>(c.size()), c.data(), &n,
                answer.data()) != CTAPI_OK) {
        return std::nullopt;
    }
    // The reported length is capped at the buffer, so that resize can only shorten the answer and
    // never pads it with zeros.
    answer.resize(std::min<std::size_t>(n, answer.size()));
    return answer;
}

bool endsWith9000(const std::vector<uint8_t>& a) {
    // The size test has to come first: with fewer than two bytes, size() - 2 would wrap around.
    return a.size() >= 2 && a[a.size() - 2] == 0x90 && a.back() == 0x00;
}

// A text value goes into its buffer only when it fits there with its zero.
void putText(char* buffer, std::size_t size, const uint8_t* value, std::size_t length) {
    // A value that is too long is dropped whole, not cut, and the buffer keeps what it held;
    // examine() has zeroed it by then.
    if (!buffer || size < length + 1) return;
    std::memcpy(buffer, value, length);
    buffer[length] = '\0';
}

}  // namespace

void ReadIdentityRecord(const uint8_t* record, std::size_t length, char* name, std::size_t nameSize,
                        char* version, std::size_t versionSize, int* type) {
    // Walks entries of tag, one length byte and value. For 01 02 41 42 08 01 05 the name becomes
    // "AB" and the walk goes on at 4, where the type becomes 5; at 7 it ends. A later entry with
    // the same tag overwrites an earlier one.
    for (std::size_t at = 0; at + 2 <= length;) {
        const uint8_t tag = record[at];
        const std::size_t n = record[at + 1];
        // An entry that claims more bytes than are left ends the walk; what was read before it
        // stays.
        if (at + 2 + n > length) break;
        const uint8_t* value = &record[at + 2];
        if (tag == kTagName) putText(name, nameSize, value, n);
        if (tag == kTagVersion) putText(version, versionSize, value, n);
        if (tag == kTagType && n > 0 && type) *type = value[0];
        at += 2 + n;
    }
}

namespace {

// Owns the progress window for one scope and closes it on every way out, exceptions included. When
// not shown, the window stays null and text() and pos() do nothing, so callers need no test of
// their own.
class ProgressSteps {
  public:
    explicit ProgressSteps(bool shown, void* parent, uint32_t title) {
        if (!shown) return;
        m_window = ProgressWindowOpen(parent);
        ProgressSetTitle(m_window, Text(title));
    }
    ~ProgressSteps() { ProgressWindowClose(m_window); }
    ProgressSteps(const ProgressSteps&) = delete;
    ProgressSteps& operator=(const ProgressSteps&) = delete;
    void text(uint32_t id) {
        if (m_window) ProgressSetText(m_window, Text(id));
    }
    void pos(int p) {
        if (m_window) ProgressSetPos(m_window, p);
    }

  private:
    ProgressWindow* m_window = nullptr;
};

int examine(int portIndex, char* name, std::size_t nameSize, char* version, std::size_t versionSize,
            int* type, char* info, std::size_t infoSize) {
    // The outputs are reset before the port is touched, so after a failure the caller finds type
    // -1 and empty texts instead of old contents.
    if (type) *type = -1;
    if (name && nameSize) std::memset(name, 0, nameSize);
    if (version && versionSize) std::memset(version, 0, versionSize);
    if (info && infoSize) std::memset(info, 0, infoSize);
    const int rows = static_cast<int>(CommandTableCount(kExamineCommandTable)) + 1;
    int done = 0;
    const bool shown = (DllParamNumber(ParamEnumReaderFlags) & 1) != 0;
    ProgressSteps progress(
        shown,
        reinterpret_cast<void*>(static_cast<uintptr_t>(DllParamNumber(ParamHandleMainWindow))),
        4001);
    int result = TMKIT_NOT_OPENED;
    const bool opened = CT_init(1, static_cast<unsigned short>(portIndex)) == CTAPI_OK;
    if (opened) {
        progress.text(4002);
        // The result moves with the progress made: not opened, then no answer once the port is
        // open, and OK only after the kept row has been read.
        result = TMKIT_NO_ANSWER;
        for (const CommandTableRow* row = kExamineCommandTable; row->length; ++row) {
            const auto answer = send(row->command, row->length, 1024);
            if (!answer || !endsWith9000(*answer)) break;
            ++done;
            progress.pos(100 * done / rows);
            if (!row->keepAnswer) continue;
            progress.text(4003);
            // The 90 00 at the end of the answer is passed along too; it reads as an entry with
            // tag 90 and length 0 and matches nothing.
            ReadIdentityRecord(answer->data(), answer->size(), name, nameSize, version, versionSize,
                               type);
            if (info && infoSize) {
                static const uint8_t kSelectFFEE[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0xEE};
                static const uint8_t kRead[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
                const auto selected = send(kSelectFFEE, sizeof kSelectFFEE, 1024);
                // The FFEE text is optional: if selecting or reading it fails, info stays empty
                // and the result is still OK.
                if (selected && endsWith9000(*selected)) {
                    const auto text = send(kRead, sizeof kRead, 1024);
                    // The file's length byte is checked against what came.
                    if (text && endsWith9000(*text) && text->size() >= 4) {
                        // Two bytes of header and two of status surround the text. With a length
                        // byte of 3 in an answer of 7 bytes, 3 bytes are copied. A text that fills
                        // info completely leaves no room for a zero.
                        const std::size_t n =
                            std::min<std::size_t>({(*text)[1], infoSize, text->size() - 4});
                        std::memcpy(info, text->data() + 2, n);
                    }
                }
            }
            result = TMKIT_OK;
            break;
        }
    }
    // One step beyond the completed rows is counted for the closing, also when the run broke off
    // early.
    progress.pos(100 * (done + 1) / rows);
    progress.text(4004);
    if (opened) CT_close(1);
    return result;
}

}  // namespace
}  // namespace tmkit

using namespace tmkit;

namespace {
// A negative size becomes 0 here; cast directly, it would turn into a huge one.
std::size_t sizeOf(int size) { return size > 0 ? static_cast<std::size_t>(size) : 0; }
}  // namespace

extern "C" {

TMKIT_EXPORT int TmKit_ExamineReaderOnPortEx(int portIndex, char* name, int nameSize, char* version,
                                             int versionSize, int* type, char* info, int infoSize) {
    try {
        return examine(portIndex, name, sizeOf(nameSize), version, sizeOf(versionSize), type, info,
                       sizeOf(infoSize));
    } catch (...) {
        return TMKIT_NOT_OPENED;
    }
}

TMKIT_EXPORT int TmKit_ExamineReaderOnPort(int portIndex, char* name, int nameSize, char* version,
                                           int versionSize, int* type) {
    // Without an info buffer the FFEE commands are not sent at all.
    return TmKit_ExamineReaderOnPortEx(portIndex, name, nameSize, version, versionSize, type,
                                       nullptr, 0);
}

TMKIT_EXPORT int TmKit_ConfigureReaderOnPort(int portIndex, void* parent, void*) {
    try {
        ConfigureDialogData data;
        data.parent = parent;
        char name[256];
        // A value's length is one byte, so a name of up to 255 characters always fits in 256 with
        // its zero, while a version of 128 or more is dropped and stays empty.
        char version[128];
        char info[256];
        int type = -1;
        // Makes the examination below show its progress window. Each way out sets the flags to 0
        // again, not to their earlier value.
        DllParamSetNumber(ParamEnumReaderFlags, 1);
        const int examined = TmKit_ExamineReaderOnPortEx(portIndex, name, sizeof name, version,
                                                         sizeof version, &type, info, sizeof info);
        if (examined != TMKIT_OK) {
            DllParamSetNumber(ParamEnumReaderFlags, 0);
            return TMKIT_NO_ANSWER;
        }
        data.name = name;
        data.version = version;
        data.readerType = type;
        // The bound is needed because info may be filled to its last byte without a zero.
        data.info.assign(info, strnlen(info, sizeof info));
        const bool opened = CT_init(1, static_cast<unsigned short>(portIndex)) == CTAPI_OK;
        int result = TMKIT_OK;
        {
            // The enclosing block ends before the dialog starts, which closes this window first.
            ProgressSteps progress(true, parent, 5005);
            const int rows = static_cast<int>(CommandTableCount(kConfigureCommandTable)) + 1;
            int done = 0;
            int kept = 0;
            for (const CommandTableRow* row = kConfigureCommandTable; row->length; ++row) {
                const auto answer = send(row->command, row->length, 2048);
                if (!answer || !endsWith9000(*answer)) {
                    result = TMKIT_UNSUPPORTED;
                    break;
                }
                if (row->keepAnswer) {
                    // Cuts off the status bytes; endsWith9000() has made sure that there are two.
                    std::vector<uint8_t> body(answer->begin(), answer->end() - 2);
                    if (kept == 0) data.possible = std::move(body);
                    if (kept == 1) data.current = std::move(body);
                    ++kept;
                }
                ++done;
                progress.pos(100 * done / rows);
            }
        }
        if (result == TMKIT_OK) ConfigureReaderDialog(data);
        // Closed only after the dialog has returned, since its commands go to this terminal.
        if (opened) CT_close(1);
        DllParamSetNumber(ParamEnumReaderFlags, 0);
        return result;
    } catch (...) {
        DllParamSetNumber(ParamEnumReaderFlags, 0);
        return TMKIT_UNSUPPORTED;
    }
}

}  // extern "C"
