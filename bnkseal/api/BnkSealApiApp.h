// The library's application object: at load it writes the version banner and opens or creates
// the global mutex; at unload it deletes every session, while the session list and the trace
// still exist.
#pragma once

namespace zv::bnkseal::api {

inline constexpr const char* kLibraryVersion = "2010.06.14.1";

class C_BnkSealApiApp {
  public:
    C_BnkSealApiApp();
    ~C_BnkSealApiApp();
    C_BnkSealApiApp(const C_BnkSealApiApp&) = delete;
    C_BnkSealApiApp& operator=(const C_BnkSealApiApp&) = delete;
};

// Builds the session statics, then the one application object after them, so that it is
// destroyed before them (at unload and at the end of the process alike).
void startLibrary();

}  // namespace zv::bnkseal::api
