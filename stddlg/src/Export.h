// The exported C functions: visible by name, and never an exception out of them.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "ZVLStdDlg.h"

#define ZVL_EXPORT extern "C" __attribute__((visibility("default")))

namespace zv::stddlg {

// Runs body; an exception becomes the export's failure code (out of memory: noMemory).
template <class Body>
int guarded(int failure, int noMemory, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return noMemory;
    } catch (...) {
        return failure;
    }
}

}  // namespace zv::stddlg
