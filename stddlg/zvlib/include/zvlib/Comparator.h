// Comparing two lists member by member: counterparts by tag, compare marks on both sides, and
// a list of what differs. And the library's trace hook.
#pragma once

#include <cstddef>

#include "zvlib/TBlobList.h"

namespace zvlib {

// The member of list, from position on, that matches value under the compare flags (1, 2).
// Null when none does.
CTBlob* FindCounterpart(CTBlobList& list, CTBlob& value, std::size_t& position, int flags);

// Marks the members of both lists (1 equal, 2 different, 4 only in first, 8 only in second)
// and returns a new list, owned by the caller, holding copies of the members whose mark is in
// mask; its own mark is the marks it holds, or-ed.
CTBlobList* CompareBlobLists(CTBlobList& first, CTBlobList& second, int mask, int flags);

// Formats the message when level is in the trace mask. The mask is 0 and there is no
// destination: nothing is traced.
void TraceMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zvlib
