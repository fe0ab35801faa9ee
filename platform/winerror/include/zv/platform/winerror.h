// The Windows system error codes our stand-ins answer with, where the callers reason in them.
#pragma once

#include <cerrno>
#include <cstdint>

namespace zv::platform {

// The numbers are those of Windows itself, so a code can be compared with, logged as or passed on
// as a Windows one. Renumbering would break that.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
// Not a failure: the overlapped operation has started and its result comes later.
inline constexpr std::uint32_t ERROR_IO_PENDING = 997;

// The system's message text for a code, as Windows words it; null for a code it has none for.
constexpr const char* winErrorText(std::uint32_t code) {
    // The answers are string literals: they last for the whole program and are not to be freed.
    // Unlike FormatMessage's text, they carry no line break at the end.
    switch (code) {
        case ERROR_SUCCESS:
            return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_HANDLE:
            return "The handle is invalid.";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "Not enough memory resources are available to process this command.";
        case ERROR_GEN_FAILURE:
            return "A device attached to the system is not functioning.";
        case ERROR_NOT_SUPPORTED:
            return "The request is not supported.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_INSUFFICIENT_BUFFER:
            return "The data area passed to a system call is too small.";
        case ERROR_ALREADY_EXISTS:
            return "Cannot create a file when that file already exists.";
        case ERROR_OPERATION_ABORTED:
            return "The I/O operation has been aborted because of either a thread exit or an "
                   "application request.";
        case ERROR_IO_PENDING:
            return "Overlapped I/O operation is in progress.";
        default:
            // A code added above without a case here ends up as null, so callers need a fallback
            // of their own.
            return nullptr;
    }
}

// The nearest Windows code for an errno value.
constexpr std::uint32_t winErrorFromErrno(int e) {
    // Expects errno as the C library sets it, positive: ENOENT gives 2, but a negated -ENOENT
    // falls through to ERROR_GEN_FAILURE.
    switch (e) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            // A device node with no device behind it reads the same as a missing file.
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EBUSY:
        case EWOULDBLOCK:
            // Something held by another user counts as denied, as Windows answers for a serial
            // port already open. On Linux EWOULDBLOCK equals EAGAIN, so a separate case for EAGAIN
            // would not compile.
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTTY:
        case EOPNOTSUPP:
            // ENOTTY is how ioctl refuses a request the device does not know.
            return ERROR_NOT_SUPPORTED;
        default:
            // An unlisted errno still comes out as an error and cannot pass for ERROR_SUCCESS.
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace zv::platform
