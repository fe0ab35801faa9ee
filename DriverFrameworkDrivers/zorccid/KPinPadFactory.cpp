// The PIN-pad handler of readers whose PIN pad the driver handles itself. Until that handler
// is built in, such readers get the handler of their exchange level.
#include "KCcidReaderFdo.h"

namespace zorccid {

KCcidProtocolHandler* CreatePinPadProtocolHandler(const UCHAR*) { return nullptr; }

}  // namespace zorccid
