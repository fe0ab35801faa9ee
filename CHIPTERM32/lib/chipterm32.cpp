// libchipterm32.so: the CT-API core with its three entry points as the only exports. The
// entry points live in the core library; referencing them here pulls them into the object.
#include "ct_api.h"

namespace {
using InitFn = char (*)(unsigned short, unsigned short);
using CloseFn = char (*)(unsigned short);
[[maybe_unused]] __attribute__((used)) const InitFn kInit = &CT_init;
[[maybe_unused]] __attribute__((used)) const decltype(&CT_data) kData = &CT_data;
[[maybe_unused]] __attribute__((used)) const CloseFn kClose = &CT_close;
}  // namespace
