// The front of the logger: the debug output, log records and their standard-error fallback.
#include "zvcrypt/zvLog.h"

#include <cstdio>
#include <cstring>

#include "Internal.h"
#include "LoggerInstance.h"
#include "zvcrypt/zvError.h"

namespace zvcrypt {
namespace {
constexpr size_t kTextSize = 4096;
// Written only while the library starts and ends, which run on one thread.
zvLogger* g_processLogger = nullptr;
}  // namespace

zvLogger* processLogger() { return g_processLogger; }
void setProcessLogger(zvLogger* logger) { g_processLogger = logger; }

// Makes the text end in CR LF: "a" and "a\n" both become "a\r\n", and a text that already ends so
// is unchanged. When the longer text and its terminator do not fit into cap, it stays as it is.
void fixLineEnd(char* text, size_t cap) {
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') {
        if (n >= 2 && text[n - 2] == '\r') return;
        if (n + 1 < cap) {
            text[n - 1] = '\r';
            text[n] = '\n';
            text[n + 1] = '\0';
        }
        return;
    }
    if (n + 2 < cap) {
        text[n] = '\r';
        text[n + 1] = '\n';
        text[n + 2] = '\0';
    }
}

void zvDebugOut(const char* format, ...) {
    // Kept and put back, so that a debug line between a failure and its report does not change the
    // error reported.
    const int lastError = zvGetLastError();
    char text[kTextSize] = {};
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, kTextSize, format, ap);
        va_end(ap);
    }
    fixLineEnd(text, kTextSize);
    debuggerOutput(text);
    std::fputs(text, stderr);
    zvSetLastError(lastError);
}

void zvLogRecord(const char* sourceFile, int line, uint32_t flags, const char* format, ...) {
    // zvLastErrorCode clears the stored error when the reset switch is on, which is why it is set
    // again at the end.
    const int lastError = zvLastErrorCode();
    char text[kTextSize] = {};
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, kTextSize, format, ap);
        va_end(ap);
    }
    if (zvLogger* logger = processLogger()) {
        logger->log(sourceFile, line, flags, text);
    } else {
        // Used before the first zvCLogInit and after the last one has gone.
        std::fprintf(stderr, "*%s", text);
    }
    zvSetLastError(lastError);
}

void zvSetLogSink(zvLogSink* sink) {
    // Without a logger the sink is not remembered.
    if (zvLogger* logger = processLogger()) logger->setSink(sink);
}

}  // namespace zvcrypt
