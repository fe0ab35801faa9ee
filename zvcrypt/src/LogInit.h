// Included first by every source file that traces: its counter object makes the process logger
// exist before that file's own static objects and end after them.
#pragma once

#include "zvcrypt/zvLog.h"

namespace {
zvcrypt::zvCLogInit s_zvLogInit;
}
