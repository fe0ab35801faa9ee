// A GeldKarte card terminal for whole-flow tests: a keypad reader of the maker with its GeldKarte
// application and a purse card, behind a private pcscd, its port and the transaction log's
// place in a private registry. Create it before the process's first PC/SC call.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "zv/platform/registry.h"
#include "zv/sim/geldkarte_card.h"
#include "zv/sim/geldkarte_terminal.h"
#include "zv/sim/keypad_reader.h"
#include "zv/sim/private_pcscd.h"

namespace gk::testing {

class GeldKartePcscd {
  public:
    // The registry goes to dir/registry, the log to dir/gk/geldkarte.log.
    explicit GeldKartePcscd(std::string dir) : m_dir(std::move(dir)) {
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        terminal = std::make_shared<zv::sim::GeldKarteTerminal>();
        card = std::make_shared<zv::sim::GeldKarteCard>();
        zv::sim::KeypadOptions options;
        options.geldkarte = terminal;
        reader = std::make_shared<zv::sim::KeypadReader>(
            zv::sim::ReaderInfo{"ZORVA GeldKarte Terminal", "ZORVA", "Keypad", "0016"}, options);
        reader->insertCard(card);
        pcscd.addReader(reader);
    }

    // Starts the daemon; the terminal is on port 2, or on port 1 with port 2 naming a reader
    // that is not there.
    void start(unsigned short port = 2) {
        pcscd.start();
        const std::string name = pcscd.readerName(0);
        put("CT_API", "Port" + std::to_string(port), "PCSC;" + name + ";0;0;GeldKarte terminal");
        if (port != 2) put("CT_API", "Port2", "PCSC;ZORVA Absent Reader 00 00;0;0;none");
        put("GK_API", "LogfileName", logPath());
    }

    std::string logPath() const { return m_dir + "/gk/geldkarte.log"; }
    // "PCSCLITE_CSOCK_NAME=..." and "ZV_REGISTRY_DIR=..." for a child process.
    std::vector<std::string> environment() const {
        return {pcscd.environment(), "ZV_REGISTRY_DIR=" + m_dir + "/registry"};
    }

    zv::sim::PrivatePcscd pcscd;
    std::shared_ptr<zv::sim::GeldKarteTerminal> terminal;
    std::shared_ptr<zv::sim::GeldKarteCard> card;
    std::shared_ptr<zv::sim::KeypadReader> reader;

  private:
    static void put(const std::string& api, const std::string& name, const std::string& text) {
        namespace reg = zv::platform;
        reg::HKEY key{};
        const std::string path = "SOFTWARE\\ZORVA Systems\\" + api;
        ASSERT_EQ(
            reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, path.c_str(), reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
        ASSERT_EQ(reg::regSetValue(key, name.c_str(), reg::REG_SZ,
                                   reinterpret_cast<const uint8_t*>(text.c_str()),
                                   static_cast<uint32_t>(text.size() + 1)),
                  reg::ERROR_SUCCESS);
        reg::regCloseKey(key);
    }

    std::string m_dir;
};

}  // namespace gk::testing
