/*
 * Loads a fake WinSCard library at run time and drives it from a test. The constructor resolves
 * the library's zvfake_* functions and clears its state; the test then queues results, lets the
 * code under test make its calls, and reads the log back as FakeCall values. Script and log live
 * inside the library, so objects that load the same path share them. FakeCall turns the logged
 * argument texts back into strings, numbers or bytes.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#include "zv/sim/fake_winscard.h"

namespace zv::sim {

// Returns the first match. A missing argument and one logged as empty both give an empty string.
std::string FakeCall::arg(std::string_view argName) const {
    for (const auto& [n, v] : args) {
        if (n == argName) return v;
    }
    return {};
}

// Text that is not a decimal number, such as the "null" or "auto" logged for a length, gives 0.
unsigned long FakeCall::num(std::string_view argName) const {
    return std::strtoul(arg(argName).c_str(), nullptr, 10);
}

// Each byte takes three characters, two digits and a space: "90 00" is read at offsets 0 and 3 and
// gives 0x90, 0x00. A single trailing digit is ignored.
std::vector<uint8_t> FakeCall::bytes(std::string_view argName) const {
    std::vector<uint8_t> out;
    const std::string text = arg(argName);
    for (size_t i = 0; i + 2 <= text.size(); i += 3) {
        out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

std::string fakeWinscardPath() { return ZV_FAKEWINSCARD_PATH; }
std::string fakeWinscardWithoutControlPath() { return ZV_FAKEWINSCARD_NOCONTROL_PATH; }
std::string fakeWinscardWithoutReconnectPath() { return ZV_FAKEWINSCARD_NORECONNECT_PATH; }

FakeWinscard::FakeWinscard(const std::string& path) {
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    const auto need = [this](const char* name) {
        void* s = ::dlsym(m_handle, name);
        if (!s) throw std::runtime_error(std::string("fake WinSCard lacks ") + name);
        return s;
    };
    try {
        m_reset = reinterpret_cast<decltype(m_reset)>(need("zvfake_reset"));
        m_push = reinterpret_cast<decltype(m_push)>(need("zvfake_push"));
        m_pending = reinterpret_cast<decltype(m_pending)>(need("zvfake_pending"));
        m_count = reinterpret_cast<decltype(m_count)>(need("zvfake_call_count"));
        m_name = reinterpret_cast<decltype(m_name)>(need("zvfake_call_name"));
        m_argCount = reinterpret_cast<decltype(m_argCount)>(need("zvfake_call_arg_count"));
        m_argName = reinterpret_cast<decltype(m_argName)>(need("zvfake_call_arg_name"));
        m_argValue = reinterpret_cast<decltype(m_argValue)>(need("zvfake_call_arg_value"));
    } catch (...) {
        ::dlclose(m_handle);
        // The destructor does not run when a constructor throws, so the handle has to be closed
        // here.
        throw;
    }
    // The library may already be loaded with an earlier script and log, so each object starts by
    // clearing them.
    m_reset();
}

FakeWinscard::~FakeWinscard() { ::dlclose(m_handle); }

void FakeWinscard::reset() { m_reset(); }

void FakeWinscard::push(const std::string& function, const FakeResult& r) {
    m_push(function.c_str(), r.result, r.data.data(), r.data.size(), r.text.data(), r.text.size(),
           r.value1, r.value2);
}

size_t FakeWinscard::pending(const std::string& function) const {
    return m_pending(function.c_str());
}

// Copies names and values into strings, so the result outlives a later reset, which ends the
// library's own pointers.
std::vector<FakeCall> FakeWinscard::calls() const {
    std::vector<FakeCall> out;
    const size_t n = m_count();
    for (size_t i = 0; i < n; ++i) {
        FakeCall c;
        c.name = m_name(i);
        for (size_t j = 0; j < m_argCount(i); ++j) {
            c.args.emplace_back(m_argName(i, j), m_argValue(i, j));
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> FakeWinscard::callNames() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.name);
    return names;
}

// Gives null for a function the loaded variant leaves out.
void* FakeWinscard::symbol(const char* name) const { return ::dlsym(m_handle, name); }

}  // namespace zv::sim
