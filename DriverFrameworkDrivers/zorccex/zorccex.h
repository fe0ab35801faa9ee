// The CCID extension driver: a mini driver of the CCID reader driver that registers with it and
// gives its readers the PIN-pad handler on the short-APDU handler (extended APDUs are not split).
#pragma once

#include "KMiniDriver.h"
#include "KPinPadProtocolHandler.h"

namespace zorccex {

class KExPinPadProtocolHandler : public zorccid::KPinPadHandlerOn<zorccid::KApduProtocolHandler> {
  public:
    KExPinPadProtocolHandler();
};

class KExFactory : public zorccid::KMiniDriverFactory {
  public:
    zorccid::KCcidProtocolHandler* CreateProtocolHandler(const UCHAR* classDescriptor) override;
    NTSTATUS CheckDevice(const UCHAR* deviceDescriptor, const UCHAR* classDescriptor) override;
};

// DriverEntry of the module (and of the built-in driver of the tests).
NTSTATUS ZorccexDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace zorccex
