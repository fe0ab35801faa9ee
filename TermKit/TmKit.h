// What the modules of the utilities share: the library parameters (DllParamTable), the texts,
// the progress window, and the reader scan's probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "termkit.h"

namespace tmkit {

// ---- Library parameters (DllParamTable) -------------------------------------------------------

enum DllParamId : int {
    ParamTitleEnumReaders = 0,
    ParamHandleMainWindow = 1,
    ParamEnumReaderBufferSize = 2,
    ParamEnumReaderFlags = 3,
    ParamLogFileName = 4,
    ParamPortScanTimeoutMSec = 5,
};
enum DllParamType : int { ParamTypeNumber = 1, ParamTypeText = 3, ParamTypeWindow = 4 };

struct DllParamRow {
    int32_t id;  // -1 ends the table
    const char* name;
    int type;
    std::size_t size;  // of a text's storage, its terminator included
};
// The rows; the values live in the library for its lifetime, set by TmKit_SetDllParam.
extern const DllParamRow kDllParamTable[];
// The first row whose name matches without regard to case, else the end row.
const DllParamRow* DllParamFind(const char* name);

uint32_t DllParamNumber(int id);
std::string DllParamText(int id);
void DllParamSetNumber(int id, uint32_t value);
void DllParamSetText(int id, const std::string& value);  // cut to the row's size - 1
// Copies string 4000 in the user's language into TitleEnumReaders; once, on first use.
void UtilInitEnumTitle();

// "<profile>/TermKit.log", cut to 259 characters.
std::string DefaultScanLogPath();

// A text as a decimal number: leading blanks, an optional sign, digits up to the first other
// character; no digits give 0. Saturates at the 32-bit range.
int32_t ParseDecimal(const char* text);

// ---- Texts ----------------------------------------------------------------------------------

// The utilities' string table in German and English (ids 4000 to 6019); before any LoadText.
void RegisterTexts();
std::string Text(uint32_t id);

// ---- Progress window ----------------------------------------------------------------------------

// The modeless window of the searches: a title, the port being tried, a red bar and a cancel
// button that can be shown. Each update takes the window's reports at once, so that its cancel
// button counts while the caller's loop runs. Without a window the updates go to the trace.
struct ProgressWindow;
ProgressWindow* ProgressWindowOpen(void* parent);
void ProgressSetTitle(ProgressWindow* window, const std::string& text);
void ProgressSetText(ProgressWindow* window, const std::string& text);
void ProgressSetPos(ProgressWindow* window, int position);
void ProgressShowCancel(ProgressWindow* window);
void ProgressWindowClose(ProgressWindow* window);
// The process-wide cancel flag, set by a progress window's cancel button.
bool ProgressCancelled();
void ProgressClearCancel();

// ---- Examination --------------------------------------------------------------------------------

// What a reader's identity record says: objects {tag, length, value} from its start, its status
// word read as an object 90 of length 0; an object that runs past the record ends the walk. The
// terminal name (01) and the software version (0F) go into their buffers (either may be null)
// only when they fit there with their zero; the type is the first byte of object 08.
void ReadIdentityRecord(const uint8_t* record, std::size_t length, char* name, std::size_t nameSize,
                        char* version, std::size_t versionSize, int* type);

// ---- The reader scan's probe ------------------------------------------------------------------

struct ProbeResult {
    bool answered = false;  // the reader answered RESET CT
    bool matched = false;   // with 90 00
    bool timedOut = false;  // abandoned after the time limit
};
// CT_init of terminal 1 on the port index, RESET CT, CT_close. It runs in a child process of its
// own, so that a probe that hangs is ended after the limit with nothing of it left behind: no
// lock held, no terminal open, nothing closed that the caller opened. Where no child can be
// made (and in a ThreadSanitizer build) it runs here, without a limit.
ProbeResult ProbePort(uint16_t port, std::chrono::milliseconds limit);
// The probe's own steps, in the calling process.
ProbeResult RunProbe(uint16_t port);

// The scan's probe; tests put in scripted answers (null: ProbePort).
using ProbeFunction = ProbeResult (*)(uint16_t port, std::chrono::milliseconds limit);
void SetProbeFunction(ProbeFunction probe);

}  // namespace tmkit
