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

}  // namespace zvdrv
