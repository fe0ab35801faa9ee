// The demo as its users run it: a process of its own, with no settings of theirs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

namespace {

std::string runDemo(int* status) {
    FILE* out = popen(ZV_CTDEMO_PATH " 2>&1", "r");
    if (!out) return {};
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    *status = pclose(out);
    return text;
}

TEST(CtDemo, RunsTheSessionHidesThePinAndLeavesNothingBehind) {
    unsetenv("ZV_REGISTRY_DIR");
    int status = -1;
    const std::string out = runDemo(&status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    for (const char* expected :
         {"CT_init(1, 1) = 0", "< 63 C2   wrong PIN, 2 tries left", "< 53 45 43 52 45 54 90 00",
          "CT_close(1) = 0",
          "PCSC;ZORVA CCID Demo 00 00;3;0;reader via PCSC ZORVA CCID Demo 00 00: transparent",
          "00 20 00 81 04 ** ** ** **", "CT_init(2, 2) = 0",
          "PCSC;ZORVA Keypad Demo 01 00;3;0;reader via PCSC ZORVA Keypad Demo 01 00: transparent",
          "CT_DATA(2, 1,2) [18] 20 18 01 00 0d ** **", "CT_close(2) = 0"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    // The keypad's answers to the two PIN entries, in the order they were typed.
    const auto wrong = out.find("terminal < 63 C2   wrong PIN, 2 tries left");
    ASSERT_NE(wrong, std::string::npos) << out;
    const auto again = out.find("PERFORM VERIFICATION", wrong);
    ASSERT_NE(again, std::string::npos) << out;
    EXPECT_EQ(out.find("terminal < 90 00   ok", again), out.find("terminal <", again)) << out;
    // The serial readers: the first one's type found and written back, both sessions through.
    for (const char* expected :
         {"CT_init(3, 3) = 0", "COM;COM7;1;0;serial reader at COM7: Q7/Veda Pro", "CT_close(3) = 0",
          "CT_init(4, 4) = 0", "COM;COM8;2;0;serial reader at COM8: Veda/LumiVEX/DYAD",
          "CT_close(4) = 0", "/* Open Serial Port \\\\.\\COM7"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    const auto native = out.find("== Native-protocol reader on COM8");
    ASSERT_NE(native, std::string::npos) << out;
    const auto nativeWrong = out.find("terminal < 63 C2   wrong PIN, 2 tries left", native);
    ASSERT_NE(nativeWrong, std::string::npos) << out;
    EXPECT_NE(out.find("< 53 45 43 52 45 54 90 00", nativeWrong), std::string::npos);
    // The same session on the CCID reader that zvsim serves through zorccid, with the CCID
    // messages of each call: every XfrBlock answered by a DataBlock of its sequence number.
    const auto onCcid = out.find("== CT-API session on the CCID reader (zorccid) through");
    ASSERT_NE(onCcid, std::string::npos) << out;
    const auto ccidEnd = out.find("CT_close(5) = 0", onCcid);
    ASSERT_NE(ccidEnd, std::string::npos) << out;
    const std::string ccid = out.substr(onCcid, ccidEnd - onCcid);
    for (const char* expected :
         {"CT_init(5, 5) = 0", "< 63 C2   wrong PIN, 2 tries left", "< 53 45 43 52 45 54 90 00"}) {
        EXPECT_NE(ccid.find(expected), std::string::npos) << expected << "\n" << out;
    }
    const std::regex command("ccid     > PC_to_RDR_XfrBlock +slot 0 seq +(\\d+), \\d+ data bytes");
    std::size_t exchanges = 0;
    for (std::sregex_iterator it(ccid.begin(), ccid.end(), command), end; it != end; ++it) {
        const std::regex reply("ccid     < RDR_to_PC_DataBlock +slot 0 seq +" + (*it)[1].str() +
                               " status 00 error 00 \\(card active\\), \\d+ data bytes");
        EXPECT_TRUE(std::regex_search(ccid.substr(static_cast<std::size_t>(it->position())), reply))
            << (*it)[0] << "\n"
            << out;
        ++exchanges;
    }
    EXPECT_GE(exchanges, 6u) << "the card's commands went as XfrBlocks\n" << out;
    const auto ports = out.find("== Port1 to Port5 as the library wrote them back");
    ASSERT_NE(ports, std::string::npos) << out;
    EXPECT_NE(out.find("PCSC;ZORVA Systems ZORVA Systems USB CCID reader 1", ports),
              std::string::npos)
        << out;

    // No PIN, typed or sent, in the demo's lines or in the trace it shows.
    for (const char* pin : {"31 32 33 34", "31 31 31 31", "31 32 34 33"}) {
        EXPECT_EQ(out.find(pin), std::string::npos) << pin << "\n" << out;
    }

    // The GeldKarte step: a debit that the card's balance shows, and the log it left.
    const auto purse = out.find("== GeldKarte through");
    ASSERT_NE(purse, std::string::npos) << out;
    for (const char* expected :
         {"gk_api_init(\"1.0.0\")         = 0", "gk_api_abbuchen              = 0   data 00 12 8E",
          "gk_api_fini                  = 0", "balance on the card: 50.00 EUR -> 47.50 EUR",
          " * WICHTIG: NICHT L\u00d6SCHEN!", "/********* START GeldKarte Transaktion: ",
          "67 26 00 12 34 00 00 FA 00 12 8E 00 02 5A 56 00 01 \n/********** ENDE GeldKarte"}) {
        EXPECT_NE(out.find(expected, purse), std::string::npos) << expected << "\n" << out;
    }

    // The signature step through libbnksealapi.so: three signatures checked with the card's
    // public key, the card's hash equal to ours, the trace of the calls and card commands
    // without the PIN or its block.
    const auto signature = out.find("== Signature API libbnksealapi.so");
    ASSERT_NE(signature, std::string::npos) << out;
    std::size_t verified = signature;
    for (int i = 0; i < 3; ++i) {
        verified = out.find("checked with the card's public key: valid", verified + 1);
        ASSERT_NE(verified, std::string::npos) << i << "\n" << out;
    }
    for (const char* expected :
         {"bnk_seal_open                          = 0   terminal 1, API 2.0",
          "KTNAME=ZORVA VEDA Advanced 02 00", ": equals ours",
          "bnk_seal_close                         = 0",
          "BNKSEAL_API : <- bnk_seal_digital_signature (0, 0, '')",
          "PSO (DS)- ICC Command : '00 2a 9e 9a 00 00 00 '",
          "transparent_cmd : '00 2a 90 a0 2a 80 28 ",
          "opened with the read public key: the challenge",
          "cryptogram deciphered: the session key", "   card removed", "   card back in"}) {
        EXPECT_NE(out.find(expected, signature), std::string::npos) << expected << "\n" << out;
    }
    // The global mutex is the machine's: another program of the signature library may have
    // made it first.
    EXPECT_TRUE(out.find("BNKSEALAPI : Global mutex was created successfully", signature) !=
                    std::string::npos ||
                out.find("BNKSEALAPI : Global mutex was opened successfully", signature) !=
                    std::string::npos)
        << out;
    for (const char* secret : {"31 32 33 34 35 36", "26 12 34 56", "32 34 36 38 31 30"}) {
        EXPECT_EQ(out.find(secret, signature), std::string::npos) << secret;
    }

    // The Java step: a program in a JVM signs through bnkseal.JBnkSeal, checks the signature
    // with the card's public key in Java and reads the purse through the GeldKarte's methods.
    const auto java = out.find("== Java: bnkseal.JBnkSeal and pursecard.PursecardNative");
    ASSERT_NE(java, std::string::npos) << out;
#if ZV_DEMO_JVM
    for (const char* expected :
         {"JBnkSeal.open(\"\")                      = 0   terminal 1, ZORVA VEDA Advanced 02 00",
          "JBnkSeal.init                          = 0   card handle 1",
          "JBnkSeal.digitalSignature              = 0",
          "checked in Java (SHA256withRSA) with the card's public key: valid",
          "JBnkSeal.fini                          = 0",
          "JBnkSeal.close                         = 0",
          "PursecardNative.gk_api_init(\"1.0.0\")   = 0",
          "PursecardNative.gk_api_read_card_data  = 0   data 67 26 00 12 34",
          "PursecardNative.gk_api_fini            = 0", "keys the reader asked for: 8 of 8",
          "java exited with 0"}) {
        EXPECT_NE(out.find(expected, java), std::string::npos) << expected << "\n" << out;
    }
#else
    EXPECT_NE(out.find("skipped: a JVM cannot load", java), std::string::npos) << out;
#endif

    // The utilities library: ports of every class, then a scan that finds the readers on each.
    const auto utilities = out.find("== Ports and readers through");
    ASSERT_NE(utilities, std::string::npos) << out;
    for (const char* expected :
         {"COM  ports: COM7, COM8", "USB  ports: \\\\.\\USBVEDA0",
          "TmKit_EnumerateReaderEx(all classes) = 0", "reader  COM;COM7;1;1;",
          "reader  COM;COM8;2;1;", "reader  USB;\\\\.\\USBVEDA0;2;1;",
          "reader  PCSC;ZORVA Keypad Demo 01 00;3;1;",
          "examined = 0: terminal \"ZORVA Chipkartenterminal VEDA Lumivex+ \""}) {
        EXPECT_NE(out.find(expected, utilities), std::string::npos) << expected << "\n" << out;
    }

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("private pcscd (\\d+)"))) << out;
    EXPECT_NE(kill(static_cast<pid_t>(std::stol(m[1])), 0), 0) << "the demo's pcscd outlived it";
    ASSERT_TRUE(std::regex_search(out, m, std::regex("driver host of zvsim (\\d+)"))) << out;
    EXPECT_NE(kill(static_cast<pid_t>(std::stol(m[1])), 0), 0) << "the demo's zvsim outlived it";
    ASSERT_TRUE(std::regex_search(out, m, std::regex("(/tmp/ctdemo-[A-Za-z0-9]+)/"))) << out;
    EXPECT_FALSE(std::filesystem::exists(m[1].str())) << "the demo's scratch folder stayed";
    // The session's progress and log windows, drawn without a display and saved by name.
    for (const char* name : {"ctdemo-progress.png", "ctdemo-log.png"}) {
        ASSERT_TRUE(
            std::regex_search(out, m, std::regex(std::string("saved (/\\S+/") + name + ")")))
            << name << "\n"
            << out;
        EXPECT_GT(std::filesystem::file_size(m[1].str()), 1000u) << m[1];
    }
}

}  // namespace
