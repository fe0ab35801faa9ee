// Shared between the thread and message-queue parts of the library.
#pragma once

#include "zv/platform/threads.h"

namespace zv::platform::detail {

ThreadId allocateThreadId();
// The thread calling this takes id as its own (done first thing in a Thread's body).
void adoptThreadId(ThreadId id);

// Registers an empty queue for id before its thread runs; the thread takes it over with
// adoptQueue(), and it is dropped when that thread ends.
void registerQueue(ThreadId id);
void adoptQueue(ThreadId id);
void dropQueue(ThreadId id);

}  // namespace zv::platform::detail
