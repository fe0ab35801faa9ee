// The library's two trace channels: the debug output (always live, to the standard error
// stream) and log records, which the process-wide logger filters and writes to "zv.log".
#pragma once

#include <cstdint>
#include <memory>

#include "zvcrypt/Blob.h"
#include "zvcrypt/zvCritSec.h"

namespace zvcrypt {

class zvIO;
class zvStopwatch;
class zvHeapStats;

// Flag-word bits with a meaning for the logger.
enum : uint32_t {
    ZV_LOG_NO_LINE_FIXUP = 0x100000,
    ZV_LOG_FRAME = 0x4000000,
    ZV_LOG_ERROR = 0x8000000,
};

// Messages of the logger to the broker.
enum : int {
    MSG_LOGGER_CREATED = 4,
    MSG_LOGGER_ENDING = 8,
};

// Receives records (and the frames, flag word ZV_LOG_FRAME) in place of the logger's output.
class zvLogSink {
  public:
    virtual ~zvLogSink() = default;
    virtual void record(const char* sourceFile, int line, uint32_t flags, const char* text) = 0;
};

// One debug-output line: the text with a CR LF line end, to the standard error stream.
void zvDebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One log record. Before the logger exists and after it has ended, the text goes to the
// standard error stream with a leading "*".
void zvLogRecord(const char* sourceFile, int line, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Sets the process logger's sink (null removes it); no effect without a logger.
void zvSetLogSink(zvLogSink* sink);

// The process logger exists from the first of these counter objects to the end of the last; each
// traced source file of the library holds one, so the logger outlives every static object that
// traces.
class zvCLogInit {
  public:
    zvCLogInit();
    ~zvCLogInit();
    zvCLogInit(const zvCLogInit&) = delete;
    zvCLogInit& operator=(const zvCLogInit&) = delete;
};

class zvLogger {
  public:
    // The settings as the library carries them; nothing in the library changes them.
    struct Settings {
        bool keepFileOpen = false;
        bool addProgramName = false;
        bool addProcessId = false;
        bool debugOutput = true;
        bool dateTime = false;
        bool sourcePrefix = true;
        bool shortSourceNames = false;
        bool processId = false;
        bool threadId = false;
        bool useLock = true;
        bool fileOutput = true;
        bool moduleList = false;
        uint32_t moduleMask = 0;
        uint32_t moduleFlags = 0;
        int sourceColumnWidth = 20;
        int encoding = 0;  // 0 8-bit text, 1 UTF-16
        int indentation = 0;
        int outputKind = 0;  // 2 memory file, anything else a plain file
        int memoryFileSize = 524288;
    };

    enum State : int { kFileNamed = 1, kStarted = 4, kEnding = 8, kEnded = 16, kOutputFailed = 32 };

    zvLogger();
    explicit zvLogger(const Settings& settings);
    ~zvLogger();  // ends the log: broker message 8, end frame, output closed
    zvLogger(const zvLogger&) = delete;
    zvLogger& operator=(const zvLogger&) = delete;

    void log(const char* sourceFile, int line, uint32_t flags, const char* text);
    void writeRecord(Blob& record);
    void frame(int kind);  // 2 start, 8 end
    int checkMarker(int mode);
    void setFileName(const char* path);
    void setLevelMask(uint32_t mask);
    void setSink(zvLogSink* sink);
    void setPendingError(int code);

    const char* path() const { return m_path.text(); }
    int state() const { return m_state; }
    bool active() const { return m_active; }
    const char* lastErrorRecord() const { return m_lastErrorRecord.text(); }

  private:
    void deliverFrame(const char* text);

    Settings m_settings;
    bool m_active = false;
    int m_state = kFileNamed;
    int m_sourceColumnWidth;
    int m_pendingError = -1;
    uint32_t m_levelMask = ~0u;
    int m_prefixLength = 0;
    int m_encoding;
    StrBlob m_baseName;
    StrBlob m_moduleList;
    StrBlob m_folder;
    StrBlob m_path;
    StrBlob m_lastErrorRecord;
    StrBlob m_extraPrefix;
    zvCritSec m_lock;
    zvLogSink* m_sink = nullptr;
    std::unique_ptr<zvIO> m_output;
    std::unique_ptr<zvStopwatch> m_stopwatch;
    std::unique_ptr<zvHeapStats> m_heapStats;
};

}  // namespace zvcrypt
