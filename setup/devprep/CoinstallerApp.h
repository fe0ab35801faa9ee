// The co-installer's application object: one pre hook and one post hook per install function
// code it handles, as virtual operations, and what the reader installation and removal do with
// the virtual reader enumerator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/platform/setupdi.h"

namespace devprep {

using zv::platform::HDEVINFO;
using zv::platform::SP_DEVINFO_DATA;

// The enumerator's control device unless the driver package names another.
inline constexpr const char* kDefaultStubName = "VRDBUS";
inline constexpr const char* kMutexName = "Global\\DEVPREPMUTEX";
inline constexpr std::uint32_t kMutexWaitMs = 60000;
inline constexpr std::uint32_t IOCTL_VRDBUS_REMOVE_READER = 0x0022A000;

class CoinstallerApp {
  public:
    virtual ~CoinstallerApp() = default;

    // The pre hooks, in the order of the code table.
    virtual std::uint32_t OnInstallDevicePre(HDEVINFO set, SP_DEVINFO_DATA* data, void** priv);
    virtual std::uint32_t OnRemoveDevicePre(HDEVINFO set, SP_DEVINFO_DATA* data, void** priv);
    virtual std::uint32_t OnPropertyChangePre(HDEVINFO, SP_DEVINFO_DATA*, void**) { return 0; }
    virtual std::uint32_t OnUnremovePre(HDEVINFO, SP_DEVINFO_DATA*, void**) { return 0; }
    virtual std::uint32_t OnNewDeviceWizardFinishInstallPre(HDEVINFO, SP_DEVINFO_DATA*, void**) {
        return 0;
    }
    virtual std::uint32_t OnInstallInterfacesPre(HDEVINFO, SP_DEVINFO_DATA*, void**) { return 0; }
    virtual std::uint32_t OnAddPropertyPageAdvancedPre(HDEVINFO, SP_DEVINFO_DATA*, void**) {
        return 0;
    }
    virtual std::uint32_t OnTroubleshooterPre(HDEVINFO, SP_DEVINFO_DATA*, void**) { return 0; }
    virtual std::uint32_t OnPowerMessageWakePre(HDEVINFO, SP_DEVINFO_DATA*, void**) { return 0; }

    // The post hooks, in the same order: the default answers the install result.
    virtual std::uint32_t OnInstallDevicePost(HDEVINFO, SP_DEVINFO_DATA*, void*, std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnRemoveDevicePost(HDEVINFO set, SP_DEVINFO_DATA* data, void* priv,
                                             std::uint32_t result);
    virtual std::uint32_t OnPropertyChangePost(HDEVINFO, SP_DEVINFO_DATA*, void*, std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnUnremovePost(HDEVINFO, SP_DEVINFO_DATA*, void*, std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnNewDeviceWizardFinishInstallPost(HDEVINFO, SP_DEVINFO_DATA*, void*,
                                                             std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnInstallInterfacesPost(HDEVINFO, SP_DEVINFO_DATA*, void*,
                                                  std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnAddPropertyPageAdvancedPost(HDEVINFO, SP_DEVINFO_DATA*, void*,
                                                        std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnTroubleshooterPost(HDEVINFO, SP_DEVINFO_DATA*, void*, std::uint32_t r) {
        return r;
    }
    virtual std::uint32_t OnPowerMessageWakePost(HDEVINFO, SP_DEVINFO_DATA*, void*,
                                                 std::uint32_t r) {
        return r;
    }

    // CoinstallerProc's work.
    std::uint32_t Dispatch(std::uint32_t code, HDEVINFO set, SP_DEVINFO_DATA* data,
                           zv::platform::COINSTALLER_CONTEXT_DATA* context);

    // The stub name the selected driver's INF gives (the last StubName line of the hardware
    // section's AddReg sections), else VRDBUS.
    static std::string GetStubName(HDEVINFO set, SP_DEVINFO_DATA* data);
};

// The reader-removal record: vendor name, IFD type and unit of the virtual reader to delete,
// and the stub name, each string with its NUL behind the 32-byte header.
std::vector<std::uint8_t> BuildReaderRemovalRecord(const std::string& manufacturer,
                                                   const std::string& description,
                                                   std::uint32_t unit, const std::string& stubName);

// The stub name a record carries (empty when it has none that fits).
std::string StubNameOf(const std::vector<std::uint8_t>& record);

// The application object.
CoinstallerApp& App();

}  // namespace devprep
