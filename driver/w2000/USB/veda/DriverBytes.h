// Multi-byte fields of the converter and reader records, read and written byte by byte.
#pragma once

#include <cstdint>

#include "zv/kernel/wdm.h"

namespace zvdrv {

inline USHORT le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline ULONG le32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 |
           static_cast<ULONG>(p[2]) << 16 | static_cast<ULONG>(p[3]) << 24;
}
inline USHORT be16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
inline void putLe16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
inline void putLe32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}
inline void putBe16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}

// Relative kernel time-outs in 100-ns units.
inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Milliseconds of interrupt time, for elapsed-time checks.
inline ULONGLONG InterruptMs() { return KeQueryInterruptTime() / 10000; }

inline void SleepMs(LONGLONG ms) {
    LARGE_INTEGER t = RelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// A system thread with a reference to its object, to join it by. *started tells whether the
// thread runs; without the reference (*thread null) the caller stops it by its own events.
inline NTSTATUS CreateOwnedThread(PKSTART_ROUTINE routine, PVOID context, PKTHREAD* thread,
                                  BOOLEAN* started) {
    *thread = nullptr;
    *started = FALSE;
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           routine, context);
    if (!NT_SUCCESS(status)) return status;
    *started = TRUE;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &object, nullptr);
    ZwClose(handle);
    if (NT_SUCCESS(status)) *thread = static_cast<PKTHREAD>(object);
    return status;
}

// Kernel mutex held for a scope.
class KMutexGuard {
  public:
    explicit KMutexGuard(PKMUTEX m) : m_mutex(m) {
        KeWaitForSingleObject(m_mutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~KMutexGuard() { KeReleaseMutex(m_mutex, FALSE); }
    KMutexGuard(const KMutexGuard&) = delete;
    KMutexGuard& operator=(const KMutexGuard&) = delete;

  private:
    PKMUTEX m_mutex;
};

// Sets a vendor-attribute text with its terminating zero counted (cut to the field).
template <class Field>
void SetAttrText(Field& field, const char* text) {
    ULONG n = 0;
    while (text[n] && n + 1 < sizeof field.Buffer) {
        field.Buffer[n] = static_cast<UCHAR>(text[n]);
        ++n;
    }
    field.Buffer[n] = 0;
    field.Length = static_cast<USHORT>(n + 1);
}

}  // namespace zvdrv
