// The driver's entry, its device name and AddDevice.
#include <new>

#include "KVirtualReaderBus.h"
#include "vrdbus_driver.h"

namespace vrdbus {
namespace {

std::u16string g_deviceName;

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The virtual reader on a child comes with the reader device, not yet here.
    if (pdo->DeviceType == kReaderPdoType) return STATUS_NOT_SUPPORTED;
    auto* bus = new (std::nothrow) KVirtualReaderBus(driver);
    if (!bus) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string name = u"\\Device\\" + g_deviceName;
    UNICODE_STRING u;
    u.Buffer = name.data();
    u.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    NTSTATUS s = bus->CreateDeviceObject(driver, FILE_DEVICE_UNKNOWN, 0, &u);
    if (!NT_SUCCESS(s)) {
        delete bus;
        return s;
    }
    s = bus->Attach(pdo);
    if (NT_SUCCESS(s)) {
        try {
            s = bus->Initialize();
        } catch (const KNtStatusException& e) {
            s = e.Status();
        }
    }
    if (!NT_SUCCESS(s)) {
        PDEVICE_OBJECT object = bus->DeviceObject();
        PDEVICE_OBJECT lower = bus->Lower();
        *static_cast<KDevice**>(object->DeviceExtension) = nullptr;
        delete bus;
        if (lower) IoDetachDevice(lower);
        IoDeleteDevice(object);
        return s;
    }
    bus->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT) {}

}  // namespace

const std::u16string& DeviceName() { return g_deviceName; }

std::u16string DeviceNameOf(const UNICODE_STRING* registryPath) {
    if (!registryPath || !registryPath->Buffer || registryPath->Length == 0) return u"VRDBUS";
    const std::u16string path(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    const auto slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

NTSTATUS VrdbusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS s = KDriverInitialize(driver, registryPath, addDevice);
    driver->DriverUnload = unload;
    if (!NT_SUCCESS(s)) return s;
    if (!IoIsWdmVersionAvailable(1, 0x10)) return STATUS_NOT_SUPPORTED;
    g_deviceName = DeviceNameOf(registryPath);
    return STATUS_SUCCESS;
}

}  // namespace vrdbus
