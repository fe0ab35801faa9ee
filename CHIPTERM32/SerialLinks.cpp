/*
 * Adapts the block and native serial functions to the two ProtocolLink tables. The transmit
 * wrappers read the response size through lenr, so it must not be null.
 */
#include "SerialLinks.h"

#include <mutex>

#include "BlockLink.h"
#include "CardEngine.h"
#include "NativeLink.h"
#include "Port.h"
#include "serial32.h"

namespace {

int blockTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                  uint16_t lenc, uint8_t* response, uint16_t* lenr) {
    return BlockExchange(entry, dad, sad, command, lenc, response, *lenr);
}

// The reader answered its reset: it speaks the native protocol; card and link start afresh.
int nativeReset(CTContext* entry) {
    // Any negative result becomes IS_PROTOCOL, and the command state and card engine stay
    // untouched.
    if (NativeReaderReset(entry) < 0) return IS_PROTOCOL;
    NativeResetCommandState(entry);
    CardEngineReset(entry);
    return 0;
}

int nativeTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                   uint16_t lenc, uint8_t* response, uint16_t* lenr) {
    // The last argument is 0 for DAD 0 and 1 otherwise, so DAD 2 gives 1.
    return NativeICCExchange(entry, dad, sad, command, lenc, response, *lenr, *dad == 0 ? 0 : 1);
}

}  // namespace

const ProtocolLink kBlockLink{BlockReset, blockTransmit, BlockLinkStart};
const ProtocolLink kNativeLink{nativeReset, nativeTransmit, nullptr};
