// Module and version information for the log frames, a stopwatch and heap statistics.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "zvcrypt/Blob.h"

namespace zvcrypt {

// The file name of the module that holds the address (null: the program), in a scratch buffer.
IOBlob zvModuleFileName(const void* module, bool withoutFolder);
// "[path (Ver - version)]" CR LF per module mapped into the process; empty when it cannot be read.
const char* zvProcessModules(pid_t pid);
// Mode 2 gives "path Version: ..." with the library banner; other modes only the version, which
// is empty for a file that carries no version information (ELF files carry none).
const char* zvFileVersion(const char* path, int mode, const char* extra);
const char* zvModuleInfoText();

// The log prefix "[yyMMdd HH:mm:ss:ms] " of the current time.
const char* zvNowText();

class zvStopwatch {
  public:
    void start();
    void stop();
    double total();
    double elapsed() const { return m_elapsed; }

  private:
    double m_startTick = 0;
    double m_elapsed = 0;
};

class zvHeapStats {
  public:
    zvHeapStats();
    ~zvHeapStats();  // removes "heap.out" in the current folder
    zvHeapStats(const zvHeapStats&) = delete;
    zvHeapStats& operator=(const zvHeapStats&) = delete;

    uint64_t busyBytes() const;
    int64_t difference() const { return static_cast<int64_t>(busyBytes()) - m_base; }

  private:
    int64_t m_base;
};

}  // namespace zvcrypt
