// The PIN-pad handler of readers whose PIN pad the driver handles itself.
#include "KCcidReaderFdo.h"
#include "KPinPadProtocolHandler.h"

namespace zorccid {

KCcidProtocolHandler* CreatePinPadProtocolHandler(const UCHAR* classDescriptor) {
    return MakeBuiltInPinPadHandler(classDescriptor);
}

}  // namespace zorccid
