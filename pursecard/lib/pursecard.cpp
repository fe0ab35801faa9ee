// libpursecard.so: the GeldKarte functions and their Java methods over libchipterm32.so. Its
// start runs when the library is loaded and never fails the load itself.
// The CT-API entry points of libchipterm32.so, linked by name.
#include "ctapi.h"
#include "gk_ctapi.h"
#include "gk_library.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"

namespace {

const gk::CtApi kChipterm32{CT_init, CT_data, CT_close};

__attribute__((constructor)) void pursecardLoad() {
    try {
        gk::SetCtApi(&kChipterm32);
        gk::Attach({zv::platform::ownModulePath(), zv::platform::userDataDir(), {}});
    } catch (...) {
        // Without its log the library answers 1 to every call (Attach has not marked it usable).
    }
}

__attribute__((destructor)) void pursecardUnload() {
    try {
        gk::Detach();
    } catch (...) {
    }
}

}  // namespace
