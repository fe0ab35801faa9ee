// Trace log of the CT-API core: one text file per process, opened by every entry point on entry
// and closed before it returns, so that it can be read, copied or cleared while the library is
// loaded. An entry is written when its level is at most LogLevel; level 0 writes nothing and
// never opens the file. The file is made with mode 0600, and the data of PIN-bearing commands
// never reaches it (TraceCommandMask). All calls are serialised by one lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

enum TraceLevel : unsigned {
    TraceLevelNone = 0,
    TraceLevelCtApi = 1,     // CT-API calls with their bytes and results
    TraceLevelProtocol = 2,  // port open and close, reset details, command pre-parsing
    TraceLevelRaw = 3,       // raw link traffic
    TraceLevelTime = 4,      // wall-clock time marks
    TraceLevelTimeDiff = 5,  // milliseconds since the last time mark
    TraceLevelDetail = 6,    // power thread, port enumeration, buffer diagnostics
    TraceLevelAll = 15,
};

// Labels of the levels 0 to 5 and of "all", as the configuration tools show them.
inline constexpr const char* kTraceLevelLabels[] = {
    "Level 0 - NONE",    "Level 1 - CTAPI",   "Level 2 - PROTOKOLL", "Level 3 - RAWPROTO",
    "Level 4 - TIMELOG", "Level 5 - TIMEDIV", "Level F - ALL",
};

// Reads LogLevel and prepares the file (path, else LogfileName or its default; emptied when
// ClearLogOnStart is set). 1, or 0 when no file can be made.
int LogCreate(const void* module, const char* path);
// Reads the settings again as LogCreate does, but never empties the file: after settings that
// were bent for a while are back.
int LogReload(const void* module);
// 1 when the file is open.
int LogOpen();
void LogClose();
// Characters written, 0 when nothing was written. source (the calling module) is not written.
int LogPrint(unsigned level, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the arguments as a va_list; nothing is formatted for a level that is not
// written.
int LogPrintV(unsigned level, const char* source, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void LogClear();
// An entry without text: at level 4 the wall-clock time mark, at level 5 the time since it.
int LogTimeMark(unsigned level);

// ---- Byte dumps -----------------------------------------------------------------------------
// Every dump of bytes in the trace goes through one masking rule: what a TraceMask hides is
// written as "**", whatever the level and whichever module dumps.

// The bytes [first, first + count) of a dump must not reach the trace.
struct TraceMask {
    std::size_t first = 0;
    std::size_t count = 0;
    bool Hides(std::size_t i) const { return i >= first && i - first < count; }
};

// What a command APDU hides: the data field of ISO VERIFY, CHANGE REFERENCE DATA and RESET RETRY
// COUNTER (any class, even and odd instruction) and of CT-BCS PERFORM VERIFICATION and MODIFY
// VERIFICATION DATA. Header and lengths stay readable; a command whose lengths do not describe
// it exactly (Lc, then nothing or an Le) hides everything after its header.
TraceMask TraceCommandMask(const std::uint8_t* command, std::size_t len);
// What an APDU that is known to carry a PIN hides, whatever its instruction (the APDU inside a
// PIN structure): its data field by the same rule.
TraceMask TracePinApduMask(const std::uint8_t* apdu, std::size_t len);
// What the answer to a command hides: the keys that INPUT returns; the status word stays.
TraceMask TraceAnswerMask(const std::uint8_t* command, std::size_t commandLen,
                          std::size_t answerLen);

enum class TraceHexStyle {
    SpaceAfter,   // "90 00 ", as the entry points write bytes
    SpaceBefore,  // " 90 00", as the link traces write them
};
// The text of a dump: "%02x" per byte, hidden bytes as "**".
std::string TraceHex(const std::uint8_t* bytes, std::size_t len, TraceMask mask = {},
                     TraceHexStyle style = TraceHexStyle::SpaceAfter);

// What a dump of bytes is: it decides what the dump hides.
struct TraceBytes {
    enum class Kind {
        Plain,         // nothing hidden (answers of drivers, status words)
        Command,       // a command APDU: TraceCommandMask
        Answer,        // the answer to command: TraceAnswerMask
        PinApdu,       // an APDU known to carry a PIN: TracePinApduMask
        PinStructure,  // a PIN structure: its APDU behind head bytes, hidden as a PinApdu
        Frame,         // a link frame: the secret its link marked
    };
    Kind kind = Kind::Plain;
    const std::uint8_t* command = nullptr;  // Answer
    std::size_t commandLen = 0;             // Answer
    std::size_t head = 0;                   // PinStructure
    TraceMask secret{};                     // Frame

    static TraceBytes Plain() { return {}; }
    static TraceBytes Command() { return {Kind::Command}; }
    static TraceBytes Answer(const std::uint8_t* cmd, std::size_t len) {
        return {Kind::Answer, cmd, len};
    }
    static TraceBytes PinApdu() { return {Kind::PinApdu}; }
    static TraceBytes PinStructure(std::size_t head) {
        return {Kind::PinStructure, nullptr, 0, head};
    }
    static TraceBytes Frame(TraceMask secret) { return {Kind::Frame, nullptr, 0, 0, secret}; }
};
// What a dump of len bytes hides.
TraceMask TraceBytesMask(const TraceBytes& what, const std::uint8_t* bytes, std::size_t len);

// The one trace call for bytes, used by every module that writes APDUs, answers, PIN structures
// or link frames: lead, the bytes (TraceHex in the style, with what `what` hides), then tail, as
// one entry. Nothing is formatted for a level that is not written. Characters written.
int LogDump(unsigned level, const char* source, const char* lead, const std::uint8_t* bytes,
            std::size_t len, const TraceBytes& what,
            TraceHexStyle style = TraceHexStyle::SpaceAfter, const char* tail = "");
