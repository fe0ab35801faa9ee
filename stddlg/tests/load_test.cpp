// The built library loaded by name into fresh processes: the captions it sets at load for the
// system language.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "zv/testsupport/fork.h"

namespace {

using zv::testsupport::exitStatus;
using zv::testsupport::forkChild;

// Runs body in a child that loaded the library under these locale settings.
int inFreshProcess(const char* lang, const std::function<int(void* library)>& body) {
    return exitStatus(forkChild([&] {
        // All four are removed because LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG
        // and would hide the language under test.
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
        if (lang) setenv("LANG", lang, 1);
        // The library picks its captions while it is loaded, so the environment must be set before
        // this call. That is also why each language needs a new process.
        void* library = dlopen(ZV_STDDLG_SO, RTLD_NOW | RTLD_LOCAL);
        // 100 stands for a library that did not load and 101, below, for a missing export; both
        // lie outside the slot codes 1 to 8.
        return library ? body(library) : 100;
    }));
}

template <class F>
F* symbol(void* library, const char* name) {
    return reinterpret_cast<F*>(dlsym(library, name));
}

// A child reports the first wrong slot as its index plus 1, because 0 means that all are right: a
// wrong "Abbrechen" in slot 1 gives 2. Without a locale the English captions are expected.
TEST(LoadedLibrary, CaptionsOfTheSystemLanguageByteForByte) {
    const struct {
        const char* lang;
        const char* captions[7];
    } cases[] = {
        {"de_DE.UTF-8", {"OK", "Abbrechen", "Ja", "Nein", "Ignorieren", "Wiederholen", "Beenden"}},
        {"en_US.UTF-8", {"OK", "Cancel", "Yes", "No", "Ignore", "Retry", "Beenden"}},
        {"tr_TR.UTF-8",
         {"Tamam", "\xC4\xB0ptal", "Evet", "Hay\xC4\xB1r", "Dikkate alma", "Tekrar dene",
          "Beenden"}},
        {"fr_FR.UTF-8",
         {"OK", "Annuler", "Oui", "Non", "Ignorer", "R\xC3\xA9p\xC3\xA9ter", "Beenden"}},
        {nullptr, {"OK", "Cancel", "Yes", "No", "Ignore", "Retry", "Beenden"}},
    };
    for (const auto& c : cases) {
        const int status = inFreshProcess(c.lang, [&](void* library) {
            auto* get = symbol<intptr_t(int, int)>(library, "ZVLStdDialog_GetGlobalResource");
            if (!get) return 101;
            for (int i = 0; i < 7; ++i) {
                const char* slot = reinterpret_cast<const char*>(get(10, i));
                if (!slot || std::strcmp(slot, c.captions[i]) != 0) return i + 1;
            }
            // Slot 7 lies past the last caption and must answer 0; code 8 reports that it does
            // not.
            return get(10, 7) == 0 ? 0 : 8;
        });
        EXPECT_EQ(status, 0) << (c.lang ? c.lang : "no locale") << ": the first wrong slot + 1";
    }
}

}  // namespace
