// The mini-driver interface: a separate driver takes over the protocol handling of the readers
// whose device value MiniDriver names its service. It registers from its DriverEntry with a
// record and a factory; the factory checks devices and makes their protocol handlers, derived
// from the exported handler classes. The driver keeps one list entry per registered service.
#pragma once

#include <string>

#include "KProtocolHandler.h"

namespace zorccid {

// Supplied by the mini driver; the order of the two operations is the interface.
class ZORCCID_EXPORT KMiniDriverFactory {
  public:
    // A new handler for a reader with this 54-byte class descriptor; null refuses.
    virtual KCcidProtocolHandler* CreateProtocolHandler(const UCHAR* classDescriptor) = 0;  // 0
    // The 18-byte USB device descriptor and the class descriptor; a failure refuses the device.
    virtual NTSTATUS CheckDevice(const UCHAR* deviceDescriptor, const UCHAR* classDescriptor) = 0;

  protected:
    ~KMiniDriverFactory() = default;
};

struct USBCCID_MINI_INIT_STRUCT {
    ULONG Version;  // 1 or 2
    KMiniDriverFactory* Factory;
    PUNICODE_STRING ServiceName;
    ULONG ReadDelay;
    ULONG UnitMask;  // bit i-1: unit i in use
    BOOLEAN NoTimeoutExtensionsSupported;
    BOOLEAN NoAbortSupport;
    BOOLEAN OwnUnitNumbers;
    BOOLEAN AllowSharedOpen;  // Version 2 and above
};
static_assert(sizeof(void*) != 8 || sizeof(USBCCID_MINI_INIT_STRUCT) == 40);

// The registration, called from the mini driver's DriverEntry.
ZORCCID_EXPORT NTSTATUS InitializeUsbccidMiniDriver(PDRIVER_OBJECT driver,
                                                    USBCCID_MINI_INIT_STRUCT* record);

// What a device takes from its mini driver when it binds.
struct KMiniDriverBinding {
    void* entry = nullptr;  // the list entry, for the release
    KMiniDriverFactory* factory = nullptr;
    std::string serviceName;  // ANSI, the prefix of the card-slot ids
    ULONG version = 0;
    ULONG readDelay = 0;
    bool abortSupported = true, timeExtensionsSupported = true;
    bool sharedOpen = true;
    ULONG unit = 0;  // from the mini driver's unit mask; 0: none
};

// Under the list lock: the registered mini driver of that service, loaded when absent, its
// reference count raised and a unit taken when it gives its own. STATUS_UNSUCCESSFUL when it
// loads but does not register; a failed load's status.
NTSTATUS BindMiniDriver(const std::u16string& service, KMiniDriverBinding* binding);
// The device goes: its unit back, the count lowered, the mini driver unloaded with the last.
void ReleaseMiniDriver(KMiniDriverBinding* binding);
// The driver's unload: every mini driver still registered is unloaded.
void UnloadAllMiniDrivers();
// The reference count of a registered service (-1: not registered); for tests.
ZORCCID_EXPORT LONG MiniDriverReferences(const std::u16string& service);

}  // namespace zorccid
