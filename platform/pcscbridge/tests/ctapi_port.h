// The CT-API library as an application loads it (ZV_CHIPTERM32_SO), its port 1 on a reader that
// pcscd lists. The library stays loaded, as in an application: what it keeps is reachable, not
// lost.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "ctapi.h"
#include "zv/platform/registry.h"
#include "zv/sim/card.h"

// Runs CT_init, CT_data and CT_close from the loaded library as terminal 1. The constructor gives
// up at the first failure and keeps its text in m_error. Check ok() before init(), exchange() or
// close(): after an early return the function pointers they call are still null.
class CtApiPort {
  public:
    explicit CtApiPort(const std::string& readerName) {
        namespace reg = zv::platform;
        reg::HKEY key{};
        if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\CT_API",
                              reg::KEY_ALL_ACCESS, &key) != reg::ERROR_SUCCESS) {
            m_error = "no CT_API key";
            return;
        }
        // The registry value is written before dlopen, so the library finds Port1 whenever it
        // reads it. The size passed with it is port.size() + 1 because a REG_SZ value includes its
        // closing zero.
        const std::string port = "PCSC;" + readerName + ";0;0;bridge";
        const auto set = reg::regSetValue(key, "Port1", reg::REG_SZ,
                                          reinterpret_cast<const std::uint8_t*>(port.c_str()),
                                          static_cast<std::uint32_t>(port.size() + 1));
        reg::regCloseKey(key);
        if (set != reg::ERROR_SUCCESS) {
            m_error = "Port1 not written";
            return;
        }
        void* lib = dlopen(ZV_CHIPTERM32_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            m_error = dlerror();
            return;
        }
        m_init = reinterpret_cast<CT_init_t*>(dlsym(lib, "CT_init"));
        m_data = reinterpret_cast<CT_data_t*>(dlsym(lib, "CT_data"));
        m_close = reinterpret_cast<CT_close_t*>(dlsym(lib, "CT_close"));
        if (!m_init || !m_data || !m_close) m_error = "CT-API entry points missing";
    }
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    int init() { return m_init(1, 1); }
    int close() { return m_close(1); }
    // The response in hex, or "rc <n>" for a failed CT_data.
    std::string exchange(unsigned char dad, const char* command) {
        zv::sim::Bytes cmd = zv::sim::fromHex(command);
        // CT_data takes both addresses by pointer and may overwrite them, so each call hands over
        // fresh locals. lenr goes in as the room in response, 300 bytes, and comes back as the
        // length used.
        unsigned char sad = 2, response[300];
        unsigned short lenr = sizeof response;
        const int rc = m_data(1, &dad, &sad, static_cast<unsigned short>(cmd.size()), cmd.data(),
                              &lenr, response);
        return rc == 0 ? zv::sim::toHex(zv::sim::Bytes(response, response + lenr))
                       : "rc " + std::to_string(rc);
    }

  private:
    std::string m_error;
    CT_init_t* m_init = nullptr;
    CT_data_t* m_data = nullptr;
    CT_close_t* m_close = nullptr;
};
