// SetupAPI's device installation functions over the system's device nodes (the registry's
// Enum tree that the driver host keeps) and the driver store: device information sets and their
// elements, device properties, the hardware key, the selected driver and its INF, registering a
// new root device and installing a driver package on the devices of a hardware id (which the
// running driver host then starts). Results are Win32 error codes (0 for success) instead of
// BOOL and the thread's last error.
#pragma once

#include <cstdint>
#include <string>

#include "zv/driverstore/inf.h"
#include "zv/platform/devinfo.h"  // the SPDRP_ property numbers
#include "zv/platform/registry.h"

namespace zv::platform {

struct DeviceInfoSet;
using HDEVINFO = DeviceInfoSet*;

inline constexpr std::uint32_t DIF_INSTALLDEVICE = 0x02;
inline constexpr std::uint32_t DIF_REMOVE = 0x05;
inline constexpr std::uint32_t DIF_PROPERTYCHANGE = 0x12;
inline constexpr std::uint32_t DIF_UNREMOVE = 0x16;
inline constexpr std::uint32_t DIF_REGISTERDEVICE = 0x19;
inline constexpr std::uint32_t DIF_NEWDEVICEWIZARD_FINISHINSTALL = 0x1E;
inline constexpr std::uint32_t DIF_INSTALLINTERFACES = 0x20;
inline constexpr std::uint32_t DIF_ADDPROPERTYPAGE_ADVANCED = 0x23;
inline constexpr std::uint32_t DIF_TROUBLESHOOTER = 0x26;
inline constexpr std::uint32_t DIF_POWERMESSAGEWAKE = 0x27;

// A property the device does not have.
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr std::uint32_t ERROR_INVALID_DEVINST_NAME = 0xE0000205;
inline constexpr std::uint32_t ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
inline constexpr std::uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr std::uint32_t ERROR_INVALID_REG_PROPERTY = 0xE0000209;
inline constexpr std::uint32_t ERROR_DI_DO_DEFAULT = 0xE000020E;
inline constexpr std::uint32_t ERROR_DI_POSTPROCESSING_REQUIRED = 0xE0000226;
inline constexpr std::uint32_t ERROR_NO_COMPAT_DRIVERS = 0xE0000228;

inline constexpr std::uint32_t DICD_GENERATE_ID = 0x1;
inline constexpr std::uint32_t DICD_INHERIT_CLASSDRVS = 0x2;
inline constexpr std::uint32_t DICS_FLAG_GLOBAL = 0x1;
inline constexpr std::uint32_t DIREG_DEV = 0x1;
inline constexpr std::uint32_t INSTALLFLAG_FORCE = 0x1;

struct SP_DEVINFO_DATA {
    std::uint32_t cbSize = sizeof(SP_DEVINFO_DATA);
    char ClassGuid[39] = {};  // "{...}"
    std::uint32_t DevInst = 0;
};

struct SP_DEVINSTALL_PARAMS {
    std::uint32_t cbSize = sizeof(SP_DEVINSTALL_PARAMS);
    std::uint32_t Flags = 0;
    std::uintptr_t hwndParent = 0;
};

struct SP_DRVINFO_DATA {
    std::uint32_t cbSize = sizeof(SP_DRVINFO_DATA);
    char Description[256] = {};
    char MfgName[256] = {};
};

struct SP_DRVINFO_DETAIL_DATA {
    std::uint32_t cbSize = sizeof(SP_DRVINFO_DETAIL_DATA);
    char SectionName[256] = {};  // the install section as the model names it
    char InfFileName[260] = {};  // the INF's full path
    char DrvDescription[256] = {};
    char HardwareID[256] = {};  // the id the driver matched
};

// The co-installer's context for one call.
struct COINSTALLER_CONTEXT_DATA {
    int PostProcessing = 0;
    std::uint32_t InstallResult = 0;
    void* PrivateData = nullptr;
};

// A list for a setup class ("{...}", or null for none) and the parent window of its dialogs.
HDEVINFO SetupDiCreateDeviceInfoList(const char* classGuid, std::uintptr_t hwndParent);
void SetupDiDestroyDeviceInfoList(HDEVINFO set);

// A new element named name: with DICD_GENERATE_ID its instance id is "ROOT\<NAME>\nnnn" (the
// first free number) and name must be a plain name of letters, digits, '_' and '-'; else name
// is the whole instance id, which must not exist yet. Not registered until DIF_REGISTERDEVICE.
std::uint32_t SetupDiCreateDeviceInfoA(HDEVINFO set, const char* name, const char* classGuid,
                                       const char* description, std::uintptr_t hwndParent,
                                       std::uint32_t flags, SP_DEVINFO_DATA* data);
// An element for an existing device node.
std::uint32_t SetupDiOpenDeviceInfoA(HDEVINFO set, const char* instanceId,
                                     std::uintptr_t hwndParent, std::uint32_t flags,
                                     SP_DEVINFO_DATA* data);
std::uint32_t SetupDiGetDeviceInstanceIdA(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                          std::string* instanceId);
std::uint32_t SetupDiGetDeviceInstallParamsA(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                             SP_DEVINSTALL_PARAMS* params);

// SPDRP_DEVICEDESC, SPDRP_MFG (REG_SZ) and SPDRP_HARDWAREID (REG_MULTI_SZ). With too little
// room: ERROR_INSUFFICIENT_BUFFER and *required.
std::uint32_t SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                                std::uint32_t property, std::uint32_t* type,
                                                std::uint8_t* buffer, std::uint32_t size,
                                                std::uint32_t* required);
std::uint32_t SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* data,
                                                std::uint32_t property, const std::uint8_t* buffer,
                                                std::uint32_t size);

// Selects the store's driver for the element's hardware ids (the device installer's choice).
std::uint32_t SetupDiSelectBestCompatDrv(HDEVINFO set, SP_DEVINFO_DATA* data);
std::uint32_t SetupDiGetSelectedDriverA(HDEVINFO set, SP_DEVINFO_DATA* data,
                                        SP_DRVINFO_DATA* driver);
std::uint32_t SetupDiGetDriverInfoDetailA(HDEVINFO set, SP_DEVINFO_DATA* data,
                                          SP_DRVINFO_DATA* driver, SP_DRVINFO_DETAIL_DATA* detail,
                                          std::uint32_t size, std::uint32_t* required);
// The decorated section this system installs: section.NTamd64, section.NT or section.
std::uint32_t SetupDiGetActualSectionToInstallA(HINF inf, const char* section, char* buffer,
                                                std::uint32_t size, std::uint32_t* required);

// The hardware key ("Device Parameters" of the node), opened with that access; null when the
// node or the key is not there.
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* data, std::uint32_t scope,
                          std::uint32_t profile, std::uint32_t keyType, std::uint32_t access);

// DIF_REGISTERDEVICE writes the element's node (hardware ids, class, description) into the
// Enum tree; any other code: ERROR_DI_DO_DEFAULT.
std::uint32_t SetupDiCallClassInstaller(std::uint32_t installFunction, HDEVINFO set,
                                        SP_DEVINFO_DATA* data);

// Installs the INF's driver for the registered devices of that hardware id: the INF (an
// absolute path) goes into the driver store unless it is there, and the running driver host
// starts the new root devices; without a running host they start with it.
std::uint32_t UpdateDriverForPlugAndPlayDevicesA(std::uintptr_t hwndParent, const char* hardwareId,
                                                 const char* infPath, std::uint32_t flags,
                                                 int* rebootRequired);

}  // namespace zv::platform
