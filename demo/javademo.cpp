/*
 * Exports the card's public key to a file, queues the keypad input, then runs a Java program with
 * that file as its argument and prints its output. The keys are queued first because the program
 * needs them while it runs. Success takes both an exit code of 0 and an empty key queue.
 */
#include "javademo.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "jvm_runner.h"

bool runJava(const SimTerminal& terminal, const std::string& folder) {
    std::printf("== Java: bnkseal.JBnkSeal and pursecard.PursecardNative in a JVM (%s)\n", ZV_JAVA);
#if !ZV_DEMO_JVM
    (void)terminal;
    (void)folder;
    std::printf("  skipped: a JVM cannot load the libraries of a ThreadSanitizer build\n\n");
    return true;
#else
    // The card's public key as the bank keeps it, for the program to check the signature with.
    const std::string keyFile = folder + "/signature-key.der";
    {
        // The enclosing block closes the stream, so the whole key is on disk before the JVM opens
        // the file.
        const zv::sim::Bytes key = terminal.signatureCard().publicKeyDer();
        std::ofstream out(keyFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.data()),
                  static_cast<std::streamsize>(key.size()));
        if (!out) {
            std::printf("  cannot write %s\n\n", keyFile.c_str());
            return false;
        }
    }
    const char* keys = "E123456E";
    terminal.pressSignatureKeys(keys);
    std::printf("  user at the reader: the green key, then the signature PIN (6 keys)\n");
    zv::testing::JvmOptions options;
    options.java = ZV_JAVA;
    options.classPath = ZV_DEMO_CLASSPATH;
    options.libraryPath = ZV_DEMO_LIBRARY_PATH;
    options.preload = ZV_JVM_PRELOAD;
    options.timeout = std::chrono::seconds(120);
    const zv::testing::JvmRun run = zv::testing::runJava(options, "zvdemo.JavaDemo", {keyFile});
    for (const std::string& line : run.lines()) std::printf("  %s\n", line.c_str());
    if (!run.err.empty()) std::printf("  (java, on stderr) %s\n", run.err.c_str());
    if (run.timedOut) std::printf("  the JVM did not end in time and was stopped\n");
    // Each key typed was asked for by the reader: the PIN went to the card from its keypad.
    const std::size_t left = terminal.signatureKeysLeft();
    // With eight keys queued and one left over, this prints "7 of 8".
    std::printf("  keys the reader asked for: %zu of %zu\n", std::strlen(keys) - left,
                std::strlen(keys));
    std::printf("  java exited with %d\n\n", run.exitCode);
    // Leftover keys count as a failure even when Java exits with 0, since the reader then did not
    // ask for the full input.
    return run.exitCode == 0 && left == 0;
#endif
}
