// The test side of the scripted fake WinSCard library (libfakewinscard.so). Point the code
// under test at the library (WINSCARD_PATH=fakeWinscardPath()), open the same path here, queue
// results and read the call log:
//
//   zv::sim::FakeWinscard fake;                  // dlopen of fakeWinscardPath()
//   fake.push("SCardTransmit", {.result = SCARD_E_COMM_DATA_LOST});
//   fake.push("SCardTransmit", {.data = {0x90, 0x00}});
//   ... run the code under test ...
//   EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"SCardEstablishContext", ...}));
//   EXPECT_EQ(fake.calls()[3].num("dwControlCode"), 0x00313520u);
//
// Each call of a function takes its next queued result, or the default when none is queued:
// success with a plausible answer (a context and card handles, protocol T=1, the ATR
// 3B 80 81 31 FE 45 8B, one reader "Fake Reader 00 00", 90 00 to every APDU, no control output,
// the card present and powered).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::sim {

// What one call of a function answers. The fields that a function does not use are ignored:
//   SCardEstablishContext  value1: the context handle
//   SCardConnect           value1: the card handle, value2: the active protocol
//   SCardReconnect         value2: the active protocol
//   SCardStatus            text: reader name, data: ATR (none by default for SCARD_ABSENT),
//                          value1: state bits, value2: protocol
//   SCardGetStatusChange   value1: the event state of every reader, data: the ATR
//   SCardTransmit, SCardControl, SCardGetAttrib   data: the answer
//   SCardListReaders, SCardListReaderGroups       text: the names, NUL between them
// An answer that does not fit the caller's buffer gives SCARD_E_INSUFFICIENT_BUFFER, as
// pcsc-lite does.
struct FakeResult {
    long result = 0;
    std::vector<uint8_t> data{};
    std::string text{};
    unsigned long value1 = 0;
    unsigned long value2 = 0;
};

// One logged call: the function and its arguments by pcsc-lite's parameter names, numbers in
// decimal, buffers as hex bytes ("00 A4 04 00"), buffer lengths as given ("auto" for
// SCARD_AUTOALLOCATE).
struct FakeCall {
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;

    // Empty for an argument the call does not have.
    std::string arg(std::string_view argName) const;
    unsigned long num(std::string_view argName) const;
    std::vector<uint8_t> bytes(std::string_view argName) const;
};

// The library, and variants that lack one export.
std::string fakeWinscardPath();
std::string fakeWinscardWithoutControlPath();
std::string fakeWinscardWithoutReconnectPath();

class FakeWinscard {
  public:
    // Opens the library at path (the same instance as the code under test loads) and resets
    // its script and log, so create it before the code under test runs. Throws
    // std::runtime_error when it cannot be opened.
    explicit FakeWinscard(const std::string& path = fakeWinscardPath());
    ~FakeWinscard();
    FakeWinscard(const FakeWinscard&) = delete;
    FakeWinscard& operator=(const FakeWinscard&) = delete;

    void reset();
    void push(const std::string& function, const FakeResult& result);
    // Results still queued for the function.
    size_t pending(const std::string& function) const;
    std::vector<FakeCall> calls() const;
    std::vector<std::string> callNames() const;

    // One of the library's own exports, for tests that call it directly.
    void* symbol(const char* name) const;
    template <class F>
    F* function(const char* name) const {
        return reinterpret_cast<F*>(symbol(name));
    }

  private:
    void* m_handle = nullptr;
    void (*m_reset)() = nullptr;
    void (*m_push)(const char*, long, const unsigned char*, size_t, const char*, size_t,
                   unsigned long, unsigned long) = nullptr;
    size_t (*m_pending)(const char*) = nullptr;
    size_t (*m_count)() = nullptr;
    const char* (*m_name)(size_t) = nullptr;
    size_t (*m_argCount)(size_t) = nullptr;
    const char* (*m_argName)(size_t, size_t) = nullptr;
    const char* (*m_argValue)(size_t, size_t) = nullptr;
};

}  // namespace zv::sim
