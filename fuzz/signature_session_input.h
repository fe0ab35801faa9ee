// The signature sessions of a fuzz target: one reader of the maker whose card answers from the
// input being run (its active flag the first byte it reads), the caller's error buffer with a
// guard behind its six bytes, and an open through the export. Shared by the session targets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bnkseal/bnk_seal.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "session/BnkSeal.h"
#include "session/ReaderAccess.h"
#include "session/SessionLocks.h"
#include "signature_input_reader.h"

namespace zvfuzz {

// The input being run and the reader the last open made; null between inputs.
struct SessionInput {
    Input* input = nullptr;
    InputReader* reader = nullptr;
};
inline SessionInput& sessionInput() {
    static SessionInput current;
    return current;
}

class InputSessionAccess : public zv::bnkseal::SessionReaderAccess {
  public:
    zv::bnkseal::KtResultString openContext() override { return zv::bnkseal::ktSuccess(); }
    zv::bnkseal::KtResultString closeContext() override { return zv::bnkseal::ktSuccess(); }
    int searchReader(std::string& name, const std::string&) override {
        name = "ZORVA VEDA Advanced 00 00";
        return 1;
    }
    std::unique_ptr<zv::bnkseal::C_SmartcardReader> makeReader(zv::bnkseal::ReaderModel,
                                                               const std::string& name) override {
        Input& in = *sessionInput().input;
        auto r = std::make_unique<InputReader>(in, (in.byte() & 1) != 0, name);
        sessionInput().reader = r.get();
        return r;
    }
};

// LLVMFuzzerInitialize of a session target.
inline void prepareSessionTarget() {
    static InputSessionAccess access;
    prepareSignatureLibrary();
    zv::bnkseal::initSessionStatics();
    zv::bnkseal::openApiMutex();
    zv::bnkseal::setReaderAccess(&access);
}

struct ErrorBuffer {
    std::uint32_t length = 6;
    unsigned char bytes[6 + 4] = {};
    void check(int rc) const {
        ZV_FUZZ_CHECK(length <= 6);
        ZV_FUZZ_CHECK(bytes[6] == 0 && bytes[7] == 0);
        ZV_FUZZ_CHECK(rc != 0 || length == 0);
    }
};

// The terminal handle of a session opened through the export; -1 when the open failed.
inline int openExportSession() {
    char name[80] = {}, api[20], version[20], vendor[80];
    int ct = 0;
    ErrorBuffer e;
    const int rc = bnk_seal_open(&ct, name, api, version, vendor, &e.length, e.bytes);
    e.check(rc);
    return rc == 0 ? ct : -1;
}

// Runs one input: the sessions it made are gone afterwards.
class SessionRun {
  public:
    SessionRun(const std::uint8_t* data, std::size_t size) : m_in(data, size) {
        sessionInput().input = &m_in;
    }
    ~SessionRun() {
        zv::bnkseal::C_BnkSeal::clear();
        sessionInput() = {};
    }
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;
    Input& in() { return m_in; }

  private:
    Input m_in;
};

}  // namespace zvfuzz
