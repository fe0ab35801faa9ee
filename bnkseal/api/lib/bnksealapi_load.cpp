// libbnksealapi.so: its start runs when the library is loaded and never fails the load.
#include "api/BnkSealApiApp.h"

namespace {

__attribute__((constructor)) void bnkSealApiLoad() {
    try {
        zv::bnkseal::api::startLibrary();
    } catch (...) {
        // Without its statics every call still answers: the locks then time out.
    }
}

}  // namespace
