// The thread's last error in Windows error codes, and the texts for those codes. The base
// library reports system failures with these codes, so that callers see the same numbers and
// texts on every platform.
#pragma once

namespace zvcrypt {

// Windows error codes the library reports.
enum : int {
    ZV_ERROR_SUCCESS = 0,
    ZV_ERROR_FILE_NOT_FOUND = 2,
    ZV_ERROR_ACCESS_DENIED = 5,
    ZV_ERROR_NOT_ENOUGH_MEMORY = 8,
    ZV_ERROR_INVALID_PARAMETER = 87,
    ZV_ERROR_INSUFFICIENT_BUFFER = 122,
    ZV_ERROR_INVALID_NAME = 123,
    ZV_ERROR_ALREADY_EXISTS = 183,
    ZV_ERROR_FILENAME_EXCED_RANGE = 206,
};

// The calling thread's last error (the stand-in for the system's per-thread value).
int zvGetLastError();
void zvSetLastError(int code);

// The Windows error code for a C runtime error number.
int zvErrnoToError(int errnoValue);

// The text for the thread's last error, without its final line end. The caption is for the
// message box that the library never shows. The text is valid until the same thread calls this
// function again.
const char* zvLastErrorText(const char* caption);

// The thread's last error code; its text is left in the thread's second text buffer.
int zvLastErrorCode();

// The text for a code (the empty text for a code without one), valid until the same thread calls
// zvErrorText or zvLastErrorCode again.
const char* zvErrorText(int code);

}  // namespace zvcrypt
