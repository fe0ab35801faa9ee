#include "zvcrypt/zvError.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Internal.h"

namespace zvcrypt {
namespace {

struct ErrorText {
    int code;
    const char* text;
};

// The system's texts for the codes we can report, with their line end as the system has them.
constexpr ErrorText kErrorTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {19, "The media is write protected.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {487, "Attempt to access invalid address.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1455, "The paging file is too small for this operation to complete.\r\n"},
};

struct ErrnoMap {
    int errnoValue;
    int code;
};

constexpr ErrnoMap kErrnoMap[] = {
    {0, 0},        {ENOENT, 2},  {ENOTDIR, 3},  {EMFILE, 4},         {ENFILE, 4},
    {EACCES, 5},   {EPERM, 5},   {EISDIR, 5},   {EBADF, 6},          {ENOMEM, 8},
    {EROFS, 19},   {EBUSY, 32},  {ETXTBSY, 32}, {EINVAL, 87},        {ENOSPC, 112},
    {EDQUOT, 112}, {EFBIG, 112}, {EEXIST, 183}, {ENAMETOOLONG, 206}, {EFAULT, 487},
    {EIO, 1117},
};

constexpr int kGenFailure = 31;
constexpr size_t kBufferSize = 4096;

thread_local int t_lastError = 0;
// Per thread, so that a text handed out is never overwritten by another thread's call.
thread_local char t_lastErrorText[kBufferSize];
thread_local char t_errorText[kBufferSize];

std::atomic<bool> g_showMessageBox{false};
std::atomic<bool> g_resetLastError{false};

// The system text for a code, cut before its first line end; empty when there is none.
void formatMessage(int code, char* buffer) {
    std::memset(buffer, 0, kBufferSize);
    for (const auto& e : kErrorTexts) {
        if (e.code != code) continue;
        std::strncpy(buffer, e.text, kBufferSize - 1);
        break;
    }
    if (char* lf = std::strchr(buffer, '\n')) {
        if (lf > buffer && lf[-1] == '\r') --lf;
        *lf = '\0';
    }
}

}  // namespace

int zvGetLastError() { return t_lastError; }
void zvSetLastError(int code) { t_lastError = code; }

int zvErrnoToError(int errnoValue) {
    for (const auto& m : kErrnoMap)
        if (m.errnoValue == errnoValue) return m.code;
    return kGenFailure;
}

void setErrorTextMessageBox(bool on) { g_showMessageBox = on; }

const char* zvLastErrorText(const char* /*caption*/) {
    formatMessage(t_lastError, t_lastErrorText);
    // The message box switch stays off: the core libraries show no windows of their own.
    if (g_resetLastError) t_lastError = 0;
    return t_lastErrorText;
}

int zvLastErrorCode() {
    const int code = t_lastError;
    formatMessage(code, t_errorText);
    if (g_resetLastError) t_lastError = 0;
    return code;
}

const char* zvErrorText(int code) {
    formatMessage(code, t_errorText);
    return t_errorText;
}

}  // namespace zvcrypt
