// The demo's serial readers: a block-protocol reader and a native-protocol reader with a
// keypad, each with the demo card, each on the master side of a pty whose slave the library
// opens as a COM port, the way a reader on a real serial port is reached. The machine's serial
// device map (in the demo's registry) names the two ttys COM7 and COM8.
#pragma once

#include <memory>
#include <string>

#include "zv/sim/block_reader.h"
#include "zv/sim/native_reader.h"
#include "zv/testsupport/pty.h"

class SerialTerminals {
  public:
    SerialTerminals();
    ~SerialTerminals();

    // Writes the serial device map: call with the demo's registry in place.
    void mapPorts() const;
    const std::string& blockTty() const { return m_blockPty.slavePath(); }
    const std::string& nativeTty() const { return m_nativePty.slavePath(); }
    // Keys typed on the native reader's keypad from its next look on.
    void pressKeys(const char* keys) const;

    static constexpr int kBlockCom = 7;
    static constexpr int kNativeCom = 8;

  private:
    zv::testsupport::PtyPair m_blockPty;
    zv::testsupport::PtyPair m_nativePty;
    std::shared_ptr<zv::sim::BlockReader> m_block;
    std::shared_ptr<zv::sim::NativeReader> m_native;
    std::unique_ptr<zv::sim::PtyReaderRunner> m_blockRunner;
    std::unique_ptr<zv::sim::PtyReaderRunner> m_nativeRunner;
};
