// The driver's entry, its device name and AddDevice.
#include <new>

#include "KVirtualReaderBus.h"
#include "KVirtualReaderFdo.h"
#include "KVirtualReaderPdo.h"
#include "vrdbus_driver.h"

namespace vrdbus {
namespace {

std::u16string g_deviceName;

// The object's initialisation after the attach; a failure leaves nothing behind.
NTSTATUS initializeOrUndo(KPnpDevice* device, PDEVICE_OBJECT pdo) {
    NTSTATUS s = device->Attach(pdo);
    if (NT_SUCCESS(s)) {
        // Initialize may report a failure by exception. It is turned into a status here, so that
        // both kinds of failure take the same way out and nothing is thrown through AddDevice.
        try {
            s = device->Initialize();
        } catch (const KNtStatusException& e) {
            s = e.Status();
        }
    }
    if (!NT_SUCCESS(s)) {
        // Both pointers are read now because device is gone when they are needed. The extension is
        // cleared before the delete so that it never points to a freed object, and the stack is
        // detached before the device object is deleted.
        PDEVICE_OBJECT object = device->DeviceObject();
        PDEVICE_OBJECT lower = device->Lower();
        *static_cast<KDevice**>(object->DeviceExtension) = nullptr;
        delete device;
        if (lower) IoDetachDevice(lower);
        IoDeleteDevice(object);
        return s;
    }
    // AddDevice has to clear this flag itself, since the I/O manager does so only for devices made
    // in DriverEntry. While it is set, the device cannot be opened.
    device->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The same driver serves both layers, and the device type tells them apart. The driver object
    // is compared before the extension is used, because another driver's extension has its own
    // layout.
    if (pdo->DeviceType == kReaderPdoType) {
        // A child of ours: the virtual reader on it.
        if (pdo->DriverObject != driver) return STATUS_NOT_SUPPORTED;
        auto* child = dynamic_cast<KVirtualReaderPdo*>(KDevice::From(pdo));
        if (!child) return STATUS_NOT_SUPPORTED;
        auto* reader = new (std::nothrow) KVirtualReaderFdo(child);
        if (!reader) return STATUS_INSUFFICIENT_RESOURCES;
        if (const NTSTATUS s = reader->CreateDeviceObject(driver, FILE_DEVICE_UNKNOWN, 0);
            !NT_SUCCESS(s)) {
            delete reader;
            return s;
        }
        return initializeOrUndo(reader, pdo);
    }
    auto* bus = new (std::nothrow) KVirtualReaderBus(driver);
    if (!bus) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string name = u"\\Device\\" + g_deviceName;
    UNICODE_STRING u;
    // The string is counted in bytes and borrows from name, which must live until the device is
    // created. For vrdbus it has 14 characters, so the length is 28.
    u.Buffer = name.data();
    u.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    if (const NTSTATUS s = bus->CreateDeviceObject(driver, FILE_DEVICE_UNKNOWN, 0, &u);
        !NT_SUCCESS(s)) {
        delete bus;
        return s;
    }
    return initializeOrUndo(bus, pdo);
}

VOID unload(PDRIVER_OBJECT) {}

}  // namespace

const std::u16string& DeviceName() { return g_deviceName; }

std::u16string DeviceNameOf(const UNICODE_STRING* registryPath) {
    if (!registryPath || !registryPath->Buffer || registryPath->Length == 0) return u"VRDBUS";
    // The length is in bytes and the buffer need not end with a zero, so the text is copied by
    // count. A path ending in a backslash gives an empty name.
    const std::u16string path(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    const auto slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

NTSTATUS VrdbusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS s = KDriverInitialize(driver, registryPath, addDevice);
    driver->DriverUnload = unload;
    if (!NT_SUCCESS(s)) return s;
    if (!IoIsWdmVersionAvailable(1, 0x10)) return STATUS_NOT_SUPPORTED;
    // Set last, once nothing can fail any more, and before AddDevice needs it.
    g_deviceName = DeviceNameOf(registryPath);
    return STATUS_SUCCESS;
}

}  // namespace vrdbus
