// The library frame: its start at load, the look-and-feel exports and the COM server exports.
#include "Export.h"
#include "LookAndFeel.h"
#include "Templates.h"
#include "zv/platform/strings.h"

namespace {

// At load, without Qt: the captions of the system language, and the string table.
__attribute__((constructor)) void zvlStdDlgLoad() {
    try {
        zv::stddlg::LookAndFeel::instance().applyLanguage(zv::platform::primaryLanguage());
        zv::stddlg::registerStrings();
    } catch (...) {
        // A library never fails its own load; the German captions stay.
    }
}

}  // namespace

ZVL_EXPORT int ZVLStdDialog_SetGlobalResource(int type, int index, intptr_t value) {
    return zv::stddlg::LookAndFeel::instance().set(type, index, value);
}

ZVL_EXPORT intptr_t ZVLStdDialog_GetGlobalResource(int type, int index) {
    return zv::stddlg::LookAndFeel::instance().get(type, index);
}

ZVL_EXPORT int ZVLStdDialog_FlexibleConfig(void*) { return ZVL_NOT_AVAILABLE; }

// A COM server's exports over an empty list of object factories.
ZVL_EXPORT ZVLHRESULT DllCanUnloadNow(void) { return ZVL_S_OK; }

ZVL_EXPORT ZVLHRESULT DllGetClassObject(const ZVLGUID*, const ZVLGUID*, void** object) {
    if (object) *object = nullptr;
    return ZVL_CLASS_E_CLASSNOTAVAILABLE;
}

ZVL_EXPORT ZVLHRESULT DllRegisterServer(void) { return ZVL_S_OK; }
