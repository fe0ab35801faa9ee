// The export: a frame around the application object that lets no exception out.
#include "devprep.h"

#include "CoinstallerApp.h"

extern "C" uint32_t CoinstallerProc(uint32_t installFunction,
                                    zv::platform::DeviceInfoSet* deviceInfoSet,
                                    zv::platform::SP_DEVINFO_DATA* deviceInfoData,
                                    zv::platform::COINSTALLER_CONTEXT_DATA* context) {
    try {
        return devprep::App().Dispatch(installFunction, deviceInfoSet, deviceInfoData, context);
    } catch (...) {
        return context && context->PostProcessing ? context->InstallResult
                                                  : zv::platform::ERROR_GEN_FAILURE;
    }
}
