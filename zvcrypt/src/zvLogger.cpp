// The process logger: filters records, prefixes them and writes them to its output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Internal.h"
#include "LoggerInstance.h"
#include "zv/platform/clock.h"
#include "zv/platform/path.h"
#include "zvcrypt/zvError.h"
#include "zvcrypt/zvIO.h"
#include "zvcrypt/zvLog.h"
#include "zvcrypt/zvMessage.h"
#include "zvcrypt/zvModule.h"

namespace zvcrypt {
namespace {

// Written only while the library starts and ends, which run on one thread.
int g_logInitCount = 0;

// Both pads are copied by count, so the callers limit the count to sizeof less one, the characters
// before the terminator.
constexpr const char kSourcePad[] = "\t\t\t\t\t\t     ";
constexpr const char kContinuationPad[] = "\t\t\t\t\t\t\t\t       ";
constexpr size_t kRecordSize = 4096;

}  // namespace

// The first of these objects makes the logger and the last one ends it, so any number of them can
// exist side by side.
zvCLogInit::zvCLogInit() {
    if (g_logInitCount++ == 0) {
        if (processLogger())
            zvDebugOut("*******zvCLogInit THIS SHOULD NOT HAPPEN******");
        else
            setProcessLogger(new zvLogger());
    }
}

zvCLogInit::~zvCLogInit() {
    if (--g_logInitCount == 0) {
        zvLogger* logger = processLogger();
        // Cleared before the delete, so records made while the logger is being destroyed go to
        // standard error and not back into it.
        setProcessLogger(nullptr);
        delete logger;
    }
}

zvLogger::zvLogger() : zvLogger(Settings{}) {}

zvLogger::zvLogger(const Settings& settings)
    : m_settings(settings),
      m_sourceColumnWidth(settings.sourceColumnWidth),
      m_encoding(settings.encoding),
      m_moduleList("all") {
    setFileName(nullptr);
    zvMessage::instance()->send(MSG_LOGGER_CREATED);
    m_active = true;
    // With mask 0 frame writes nothing, and only records without flags get through log.
    setLevelMask(0);
}

zvLogger::~zvLogger() {
    m_active = false;
    m_state = kEnding;
    zvMessage::instance()->send(MSG_LOGGER_ENDING);
    if (m_stopwatch) m_stopwatch->total();
    // The end frame still needs m_output, so it is written before the output is released below.
    frame(8);
    m_state = kEnded;
    {
        SyncObjectLocker<zvCritSec> guard(m_lock);
        m_output.reset();
    }
    m_stopwatch.reset();
    m_heapStats.reset();
}

void zvLogger::setLevelMask(uint32_t mask) { m_levelMask = mask; }
void zvLogger::setSink(zvLogSink* sink) { m_sink = sink; }
void zvLogger::setPendingError(int code) { m_pendingError = code; }

void zvLogger::setFileName(const char* path) {
    // Any state other than kStarted makes the next record that passes the filters call frame(2),
    // so a new name gets its own start frame.
    m_state = kFileNamed;
    if (path) {
        m_path.assign(path, static_cast<uint32_t>(std::strlen(path)));
    } else {
        // The profile folder with the system's fallback to the current folder.
        const auto profile = zv::platform::secureEnv("USERPROFILE");
        if (profile && !profile->empty())
            formatBlob(m_path, "%s%c%s", profile->c_str(), '/', "zv.log");
        else
            formatBlob(m_path, ".%c%s", '/', "zv.log");
    }
    m_path.setType(BLOB_NARROW);
    // The additions go behind the whole name: "./zv.log" with process id 77 becomes
    // "./zv.log-77.log".
    if (m_settings.addProgramName) {
        m_path.appendBlob(Blob("-"));
        m_path.appendBlob(Blob(zvModuleFileName(nullptr, true).text()));
        m_path.appendBlob(Blob(".log"));
    }
    if (m_settings.addProcessId) {
        m_path.appendBlob(Blob("-"));
        m_path.appendNumber(static_cast<int>(getpid()));
        m_path.appendBlob(Blob(".log"));
    }
    const char* p = m_path.text();
    const char* slash = std::strrchr(p, '/');
    // "/home/u/zv.log" is split into "zv.log" and "/home/u/", the folder keeping its slash. A path
    // that ends in a slash is not split and leaves the folder empty.
    if (slash && slash[1]) {
        formatBlob(m_baseName, "%s", slash + 1);
        m_folder.assign(p, static_cast<uint32_t>(slash + 1 - p));
    } else {
        formatBlob(m_baseName, "%s", p);
        m_folder.release();
    }
    m_folder.setType(BLOB_NARROW);
}

// Filters a record, builds its text in a buffer of fixed size and passes it to writeRecord. Text
// beyond the buffer is cut off. A sink replaces all of this and receives the record unfiltered and
// without prefixes.
void zvLogger::log(const char* sourceFile, int line, uint32_t flags, const char* text) {
    if (m_sink) {
        m_sink->record(sourceFile, line, flags, text);
        return;
    }
    // Read before anything else, as the calls below can change the thread's last error, which an
    // error record prints.
    const int lastError = zvLastErrorCode();
    if (!text) return;
    // Each flag bit of the record must be in the mask: with mask 6, flags 2 pass and flags 3 do
    // not. Flags 0 pass with any mask.
    if ((flags & ~m_levelMask) != 0) return;
    if ((m_settings.moduleFlags & ~m_settings.moduleMask) != 0) return;
    SyncObjectLocker<zvCritSec> guard(m_lock);
    // Also reached after kOutputFailed, so a later record tries to set up the output again. frame
    // and writeRecord take m_lock once more, which works because it is recursive.
    if (m_state != kStarted) frame(2);

    char record[kRecordSize] = {};
    auto add = [&record](const char* s) {
        const size_t n = std::strlen(record);
        std::snprintf(record + n, kRecordSize - n, "%s", s);
    };
    if (sourceFile && line != 0) {
        std::string base = sourceFile;
        // Accepts both kinds of separator, whatever style of path the caller passes.
        if (auto pos = base.find_last_of("/\\"); pos != std::string::npos) base.erase(0, pos + 1);
        if (!base.empty() && base.back() == ')') base.pop_back();
        const std::string modules = m_moduleList.text();
        // Looks for the name anywhere in the list text, so the entries need no particular
        // separator; "all" lets every source through.
        if (modules.find(base) == std::string::npos && modules.find("all") == std::string::npos)
            return;
        if (m_settings.sourcePrefix) {
            std::string name = m_settings.shortSourceNames ? base : std::string(sourceFile);
            const int width = m_sourceColumnWidth;
            // With short names the end of the name is kept: at width 10 "SharedMemory.cpp" becomes
            // "Memory.cpp". With full names the column grows instead, and later records line up
            // with the wider one.
            if (static_cast<int>(base.size()) > width) {
                if (m_settings.shortSourceNames)
                    name = name.substr(name.size() - width);
                else
                    m_sourceColumnWidth = static_cast<int>(name.size());
            }
            const int pad = m_sourceColumnWidth - static_cast<int>(name.size());
            if (pad > 0) {
                const size_t n = std::min<size_t>(pad, sizeof kSourcePad - 1);
                // The record was zeroed, so the copied pad is already terminated and add can find
                // its end.
                std::memcpy(record, kSourcePad, n);
            }
            char prefix[kRecordSize];
            std::snprintf(prefix, sizeof prefix, "%s(%4d): ", name.c_str(), line);
            add(prefix);
            // Remembered so that records without a source can be indented by a matching count
            // below.
            m_prefixLength = static_cast<int>(std::strlen(record));
        }
    } else {
        const size_t n = std::min<size_t>(m_prefixLength, sizeof kContinuationPad - 1);
        std::memcpy(record, kContinuationPad, n);
    }
    char part[kRecordSize];
    add(m_extraPrefix.text());
    if (m_settings.dateTime) {
        add(zvNowText());
    }
    if (m_settings.processId) {
        std::snprintf(part, sizeof part, "[pid=%d] ", static_cast<int>(getpid()));
        add(part);
    }
    if (m_settings.threadId) {
        // The spelling shows whether writeRecord takes the lock: "tid" with it, "TID" without.
        std::snprintf(part, sizeof part, m_settings.useLock ? "[tid=%p] " : "[TID=%p] ",
                      reinterpret_cast<void*>(static_cast<uintptr_t>(gettid())));
        add(part);
    }
    for (int i = 0; i < m_settings.indentation; ++i) add("\t    ");
    add(text);
    // Comes before the error lines are added, so that they start on a line of their own.
    if (!(flags & ZV_LOG_NO_LINE_FIXUP)) fixLineEnd(record, kRecordSize);
    if (flags & ZV_LOG_ERROR) {
        int code = lastError;
        // An error set with setPendingError takes precedence over the thread's last error, but for
        // one record only; -1 means none is waiting.
        if (m_pendingError != -1) {
            code = m_pendingError;
            m_pendingError = -1;
        }
        std::snprintf(part, sizeof part, "\t\t******* [infoThread=%s]\r\n",
                      zvResManInit::handleName(static_cast<uintptr_t>(gettid())).text());
        add(part);
        // The code is shown in decimal and hex, 31 as "31=1f". The cast to 32 bits keeps a
        // negative code at eight digits: -4 gives fffffffc.
        std::snprintf(part, sizeof part, "\t\t******* [OS Error=(%ld=%lx)", long(code),
                      static_cast<unsigned long>(static_cast<uint32_t>(code)));
        add(part);
        std::snprintf(part, sizeof part, "=%s]\r\n", zvErrorText(code));
        add(part);
        m_lastErrorRecord.assign(record, static_cast<uint32_t>(std::strlen(record)));
        m_lastErrorRecord.setType(BLOB_NARROW);
    }
    Blob out(record, static_cast<uint32_t>(std::strlen(record)));
    out.setType(BLOB_NARROW);
    writeRecord(out);
}

namespace {

// Log files hold the user's traces: private to the user.
constexpr int kLogFileMode = 0600;

// ctime_r ends its text with a newline, which is cut off so that the time fits between quotes.
std::string nowText() {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(zv::platform::currentClock().wallNow());
    char buffer[64] = {};
    if (!ctime_r(&t, buffer)) return "";
    std::string s = buffer;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

const std::string kModuleLine =
    "modInfo(\"Module zvcrypt [Compile Time " __DATE__ " " __TIME__ "]\");\r\n";

}  // namespace

// Sends a finished record to the debug output and the log file, each if switched on. The file is
// opened when needed and, unless keepFileOpen is set, closed again after the record.
void zvLogger::writeRecord(Blob& record) {
    if (m_settings.debugOutput) debuggerOutput(record.text());
    if (!m_settings.fileOutput) return;
    std::unique_ptr<SyncObjectLocker<zvCritSec>> guard;
    if (m_settings.useLock) guard = std::make_unique<SyncObjectLocker<zvCritSec>>(m_lock);
    if (m_encoding == 1) record.convertTo(BLOB_WIDE);
    // Kind 2 does not create a plain file; that is done by frame(2), which runs earlier.
    if (m_output && (m_output->isOpen() || m_output->open(m_path.text(), 2, kLogFileMode))) {
        m_output->seekToEnd(0);
        if (m_encoding == 1) checkMarker(1);
        auto* memory = dynamic_cast<zvIOMemFile*>(m_output.get());
        // In a mapped log the trailer marks where the newest text ends, as older text may follow
        // after a wrap. With 1000 bytes used, a record of 80 and a trailer of 60, the length goes
        // to 1080 and 1140, then seek takes it back to 1080 and the next record overwrites the
        // trailer.
        if (memory && m_settings.outputKind == 2) {
            const std::string trailer =
                "\";\r\n\r\n\r\nEOF(lastlogtime=\"" + nowText() + "\");\r\n";
            Blob t(trailer.c_str());
            if (m_encoding == 1) t.convertTo(BLOB_WIDE);
            // Wrap round before the record when it and its trailer no longer fit, so that a
            // trailer that cannot be written never makes the next seek cut into the record.
            if (uint64_t(record.length()) + t.length() > memory->memFile().freeSpace())
                m_output->seek(0, 0);
            const int r = m_output->write(record.data(), static_cast<int>(record.length()));
            if (r == static_cast<int>(record.length()) &&
                m_output->write(t.data(), static_cast<int>(t.length())) ==
                    static_cast<int>(t.length()))
                m_output->seek(static_cast<int>(t.length()), 2);
            m_output->flush();
        } else if (m_output->write(record.data(), static_cast<int>(record.length())) == -4) {
            m_output->seek(0, 0);
            m_output->write(record.data(), static_cast<int>(record.length()));
            m_output->flush();
        }
        if (m_settings.keepFileOpen)
            m_output->flush();
        else
            m_output->close();
    } else {
        zvDebugOut("m_pSzvIO=%p==0||m_pSzvIO->open(%s)%s", static_cast<void*>(m_output.get()),
                   m_path.text(), "\r\n");
        // Makes the next record that passes the filters go through frame(2) again.
        m_state = kOutputFailed;
    }
}

// Modes 2 and 4 write the two marker bytes for the current encoding: FF FE, the UTF-16
// little-endian byte order mark, or "EB". Mode 1 reads them and lets the file decide, so that a
// continued log keeps its encoding.
int zvLogger::checkMarker(int mode) {
    if (m_sink || !m_output) return m_encoding;
    const int position = m_output->tell();
    m_output->seek(0, 0);
    uint8_t bytes[2] = {};
    const int n = m_output->read(bytes, 2);
    m_output->seek(0, 0);
    const uint8_t* marker = reinterpret_cast<const uint8_t*>(m_encoding == 1 ? "\xFF\xFE" : "EB");
    if (mode == 2 || mode == 4) {
        m_output->writeMarker(0, marker, 2);
    } else if (mode == 1 && n == 2) {
        if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
            m_encoding = 1;
        } else if (bytes[0] == 'E' && bytes[1] == 'B') {
            m_encoding = 0;
        } else {
            m_output->seek(position, 0);
            checkMarker(2);
        }
    }
    // For a mapped file the position is also the length, so without this the existing log text
    // would no longer count.
    m_output->seek(position, 0);
    return m_encoding;
}

void zvLogger::deliverFrame(const char* text) {
    if (m_sink) {
        m_sink->record(nullptr, 0, ZV_LOG_FRAME, text);
        return;
    }
    Blob record(text);
    writeRecord(record);
}

// Kind 2 writes the opening of a log section and kind 8 its end. The opening leaves a brace open
// which the end closes, so the two belong together. With level mask 0 neither is written.
void zvLogger::frame(int kind) {
    if (m_levelMask == 0) return;
    SyncObjectLocker<zvCritSec> guard(m_lock);
    const std::string quote = "\"";
    if (kind == 2) {
        // The kind of output is chosen once; later start frames use the same object.
        if (!m_output) {
            if (m_settings.outputKind == 2)
                m_output = std::make_unique<zvIOMemFile>(m_settings.memoryFileSize);
            else
                m_output = std::make_unique<zvFile>();
        }
        std::string text;
        // Tested before the output is created, as afterwards the file would exist and the log
        // would begin with "continuelog" instead of "createlog".
        if (!fileExists(m_path.text())) {
            const char* type = dynamic_cast<zvIOMemFile*>(m_output.get())
                                   ? "class zvcrypt::zvIOMemFile"
                                   : "class zvcrypt::zvFile";
            text = "createlog();\r\nioFileType(\"" + std::string(type) + "\");\r\nmodInfo(\"" +
                   zvModuleInfoText() + "\");\r\nmodInfo(\"" +
                   (m_settings.moduleList ? zvProcessModules(getpid()) : "") + "\");\r\n" +
                   kModuleLine;
            // The marker is written straight after creation, so that it stands ahead of the first
            // text.
            if (!m_sink && m_output->create(m_path.text(), true, kLogFileMode)) checkMarker(4);
        } else {
            if (!m_sink && (m_output->isOpen() || m_output->open(m_path.text(), 2, kLogFileMode))) {
                m_output->seekToEnd(0);
                checkMarker(1);
            }
            text = "continuelog();\r\nmodInfo(\"" + std::string(zvModuleInfoText()) + "\");\r\n" +
                   kModuleLine;
        }
        // Closing here is no loss, as writeRecord opens the file again for the frame text.
        if (m_settings.keepFileOpen)
            m_output->flush();
        else
            m_output->close();
        text += "log( starttime=\"" + nowText() + "\") {\r\noutput=\"\r\n";
        deliverFrame(text.c_str());
        m_state = kStarted;
    } else if (kind == 8) {
        std::string text;
        if (m_heapStats) {
            char heap[128];
            // The leading quote ends the output string that the start frame opened; the difference
            // is given in whole units of 1024 bytes, so 5000 shows as 4.
            std::snprintf(heap, sizeof heap, ";%sTotal memory difference: %dKb%s%s", "\r\n",
                          static_cast<int>(m_heapStats->difference() / 1024), "\r\n", "\r\n");
            text = quote + heap;
        }
        text += "modInfo(\"" + std::string(zvModuleInfoText()) + "\");\r\nmodInfo(\"" +
                (m_settings.moduleList ? zvProcessModules(getpid()) : "") + "\");\r\n" +
                kModuleLine + "end(endtime=\"" + nowText() + "\");\r\n};\r\n";
        deliverFrame(text.c_str());
    }
}

}  // namespace zvcrypt
