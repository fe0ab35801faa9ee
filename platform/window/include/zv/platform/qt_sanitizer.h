// Qt is not built for ThreadSanitizer: its own threads (the painting pool) synchronise through
// futexes the sanitizer cannot see, so what happens inside Qt's libraries is not reported. Our
// code's own races are, wherever they show without Qt's frames. A program or test that runs Qt
// writes ZV_QT_THREAD_SANITIZER_SUPPRESSIONS once, at namespace scope of one of its files (the
// sanitizer looks the suppressions up in the program itself).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZV_QT_THREAD_SANITIZER_SUPPRESSIONS                                                    \
    extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { \
        return "race:libQt6Core.so\n"                                                          \
               "race:libQt6Gui.so\n"                                                           \
               "race:libQt6Widgets.so\n"                                                       \
               "race:libQt6Test.so\n"                                                          \
               "race:libfontconfig.so\n"                                                       \
               "race:libfreetype.so\n"                                                         \
               "race:libglib-2.0.so\n";                                                        \
    }
#else
#define ZV_QT_THREAD_SANITIZER_SUPPRESSIONS
#endif
