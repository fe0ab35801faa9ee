// libtermkit.so: the CT-API core with its entry points and the utilities. The CT-API entry
// points live in the core library; referencing them here pulls them into the object.
#include "ctapi.h"

namespace {
[[maybe_unused]] __attribute__((used)) CT_init_t* const kInit = &CT_init;
[[maybe_unused]] __attribute__((used)) CT_data_t* const kData = &CT_data;
[[maybe_unused]] __attribute__((used)) CT_close_t* const kClose = &CT_close;
}  // namespace
