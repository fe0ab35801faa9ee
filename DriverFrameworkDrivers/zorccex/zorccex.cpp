#include "zorccex.h"

#include <new>

namespace zorccex {

namespace {

// What the driver hands over: its service name and settings, fixed by the driver.
constexpr WCHAR kServiceName[] = u"ZORCCEX";
UNICODE_STRING g_serviceName;
KExFactory g_factory;

// Its Parameters key; when it cannot be read the setting counts as 0.
constexpr zorccid::KPinPadParameters kParameters = {
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\ZORCCEX\\Parameters", 0};

// The driver owns no devices: nothing to undo.
VOID unload(PDRIVER_OBJECT) {}

}  // namespace

KExPinPadProtocolHandler::KExPinPadProtocolHandler()
    : zorccid::KPinPadHandlerOn<zorccid::KApduProtocolHandler>(kParameters) {}

zorccid::KCcidProtocolHandler* KExFactory::CreateProtocolHandler(const UCHAR* classDescriptor) {
    auto* h = new (std::nothrow) KExPinPadProtocolHandler();
    if (h) h->SetClassDescriptor(classDescriptor);
    return h;
}

NTSTATUS KExFactory::CheckDevice(const UCHAR*, const UCHAR*) { return STATUS_SUCCESS; }

NTSTATUS ZorccexDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // The class library is the CCID driver's: this driver has no requests or devices of its
    // own, so its entry only registers.
    RtlInitUnicodeString(&g_serviceName, kServiceName);
    zorccid::USBCCID_MINI_INIT_STRUCT record{};
    record.Version = 2;
    record.Factory = &g_factory;
    record.ServiceName = &g_serviceName;
    record.ReadDelay = 0;
    record.UnitMask = 0;
    record.NoTimeoutExtensionsSupported = FALSE;
    record.NoAbortSupport = FALSE;
    record.OwnUnitNumbers = TRUE;
    record.AllowSharedOpen = TRUE;
    const NTSTATUS s = zorccid::InitializeUsbccidMiniDriver(driver, &record);
    if (NT_SUCCESS(s)) driver->DriverUnload = unload;
    return s;
}

}  // namespace zorccex
