/*
 * Handles the install function codes that a device installer passes to the co-installer. Dispatch
 * looks the code up in a table and calls its pre hook, or its post hook once the installer has
 * done its own work. Installing a reader makes sure that the enumerator's root device exists,
 * under the stub name found in the driver's INF. Removing a reader takes two stages: the pre hook
 * packs the reader's identity into a record, which travels through the context's PrivateData to
 * the post hook, and that one sends it to the enumerator and frees it.
 */
#include "CoinstallerApp.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "vrdbus/reader_id_record.h"
#include "zv/platform/device.h"
#include "zv/platform/namedmutex.h"
#include "zv/platform/threads.h"
#include "zv/platform/winerror.h"

namespace p = zv::platform;

namespace devprep {
namespace {

constexpr std::uint32_t kTextRoom = 256;

// Compares without regard to case. The loop stops at the first NUL, so the final test is true only
// if both strings end together: "hkr" equals "HKR", but "HKR" does not equal "HKRX".
bool sameText(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        // toupper needs a value in the unsigned char range, and a plain char may be negative.
        if (std::toupper(static_cast<unsigned char>(*a)) !=
            std::toupper(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// A stub name names a device and a hardware id: only a plain name is taken.
bool plainStubName(const std::string& s) {
    // The name becomes part of a device name and a device instance id, so a backslash, dot or
    // space must not get through. An empty name, which an INF line without a value yields, is
    // refused too.
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The caller makes sure that four bytes are there. The top byte is widened first, because
    // shifting a promoted int by 24 could run into its sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The INF of the device's selected driver and its actual install section.
struct SelectedInf {
    HINF inf = INVALID_HANDLE_VALUE_INF;
    std::string section;
    std::string infFile;
    ~SelectedInf() {
        // The handle belongs to this object from the moment OpenSelectedDriverInf stores it, so
        // GetStubName can return at any point without closing it.
        if (inf != INVALID_HANDLE_VALUE_INF) SetupCloseInfFile(inf);
    }
};

std::uint32_t selectedDriverDetail(HDEVINFO set, SP_DEVINFO_DATA* data,
                                   p::SP_DRVINFO_DETAIL_DATA* detail) {
    p::SP_DRVINFO_DATA driver;
    // Fails if no driver has been selected for the device; the caller of the co-installer must
    // have done that already.
    if (const std::uint32_t e = p::SetupDiGetSelectedDriverA(set, data, &driver)) return e;
    std::uint32_t required = 0;
    const std::uint32_t e =
        p::SetupDiGetDriverInfoDetailA(set, data, &driver, detail, sizeof *detail, &required);
    // Only the section and INF names are wanted: a detail too long for the record is enough.
    return e == p::ERROR_INSUFFICIENT_BUFFER ? 0 : e;
}

bool OpenSelectedDriverInf(HDEVINFO set, SP_DEVINFO_DATA* data, SelectedInf* out) {
    p::SP_DRVINFO_DETAIL_DATA detail;
    if (selectedDriverDetail(set, data, &detail)) return false;
    unsigned line = 0;
    out->inf = SetupOpenInfFileA(detail.InfFileName, nullptr, INF_STYLE_WIN4, &line);
    if (out->inf == INVALID_HANDLE_VALUE_INF) return false;
    char actual[256];
    std::uint32_t required = 0;
    if (p::SetupDiGetActualSectionToInstallA(out->inf, detail.SectionName, actual, sizeof actual,
                                             &required)) {
        SetupCloseInfFile(out->inf);
        // The handle has just been closed, so it is reset to keep the destructor from closing it
        // again.
        out->inf = INVALID_HANDLE_VALUE_INF;
        return false;
    }
    out->section = actual;
    out->infFile = detail.InfFileName;
    return true;
}

std::string field(const INFCONTEXT* c, DWORD index) {
    char buffer[kTextRoom];
    DWORD required = 0;
    // A field that is missing or cannot be read gives an empty string, which GetStubName skips as
    // a section name and which matches neither of the texts it looks for.
    if (!SetupGetStringFieldA(c, index, buffer, sizeof buffer, &required)) return {};
    return buffer;
}

// A property text of at most 256 bytes with its NUL; nothing when it cannot be read.
bool propertyText(HDEVINFO set, SP_DEVINFO_DATA* data, std::uint32_t property, std::string* out) {
    std::uint8_t buffer[kTextRoom] = {};
    std::uint32_t type = 0, required = 0;
    if (p::SetupDiGetDeviceRegistryPropertyA(set, data, property, &type, buffer, sizeof buffer,
                                             &required))
        return false;
    // Registry data need not end in a NUL, so the length is bounded by the buffer.
    out->assign(reinterpret_cast<const char*>(buffer),
                strnlen(reinterpret_cast<const char*>(buffer), sizeof buffer));
    return true;
}

}  // namespace

std::vector<std::uint8_t> BuildReaderRemovalRecord(const std::string& manufacturer,
                                                   const std::string& description,
                                                   std::uint32_t unit,
                                                   const std::string& stubName) {
    return vrdbus::BuildReaderIdRecord(manufacturer, description, unit, stubName);
}

std::string StubNameOf(const std::vector<std::uint8_t>& record) {
    // The offset and length of the stub name are the words at 24 and 28, so a shorter record has
    // no complete header.
    if (record.size() < 32) return {};
    // Held in 64 bits so that the sum below cannot wrap for large 32-bit values.
    const std::uint64_t offset = le32(record, 24), length = le32(record, 28);
    // The >= leaves room for the NUL behind the name. With offset 36 and length 6 the name ends at
    // 42, so the record needs at least 43 bytes.
    if (offset + length >= record.size()) return {};
    return std::string(reinterpret_cast<const char*>(record.data()) + offset, length);
}

std::string CoinstallerApp::GetStubName(HDEVINFO set, SP_DEVINFO_DATA* data) {
    std::string stub = kDefaultStubName;
    SelectedInf selected;
    // Without a readable INF the default name stands, and no error is reported from here.
    if (!OpenSelectedDriverInf(set, data, &selected)) return stub;
    // Hardware registry entries are in the section named after the actual install section plus
    // ".HW", for instance Reader_Install.NT.HW.
    const std::string hw = selected.section + ".HW";
    INFCONTEXT line{};
    bool more = SetupFindFirstLineA(selected.inf, hw.c_str(), "AddReg", &line);
    while (more) {
        const DWORD fields = SetupGetFieldCount(&line);
        // One AddReg line may list several sections, and there may be several such lines, so each
        // field of each line is followed.
        for (DWORD i = 1; i <= fields; ++i) {
            const std::string section = field(&line, i);
            if (section.empty()) continue;
            INFCONTEXT entry{};
            // A null key matches every line of the section.
            bool next = SetupFindFirstLineA(selected.inf, section.c_str(), nullptr, &entry);
            while (next) {
                if (sameText(field(&entry, 1).c_str(), "HKR") &&
                    sameText(field(&entry, 3).c_str(), "StubName")) {
                    // In HKR,,"StubName",,"VRXBUS" field 1 is the root, field 3 the value name and
                    // field 5 the data. The break ends only this section's scan, so a later
                    // section can still replace the name.
                    stub = field(&entry, 5);
                    break;
                }
                next = SetupFindNextLine(&entry, &entry);
            }
        }
        more = SetupFindNextMatchLineA(&line, "AddReg", &line);
    }
    return stub;
}

std::uint32_t CoinstallerApp::OnInstallDevicePre(HDEVINFO set, SP_DEVINFO_DATA* data, void**) {
    p::SP_DEVINSTALL_PARAMS params;
    // The parameters are read for their parent window, which the calls below pass on.
    if (const std::uint32_t e = p::SetupDiGetDeviceInstallParamsA(set, data, &params)) return e;
    const std::string stub = GetStubName(set, data);
    // Checked before the name is used to open or create anything.
    if (!plainStubName(stub)) return p::ERROR_INVALID_DEVINST_NAME;
    {
        p::Device control;
        // If the control device opens, the enumerator is already running and the mutex is not
        // needed. The block closes off the Device object before the longer work begins.
        if (p::Device::openBusDevice(stub, control) == p::ERROR_SUCCESS) return p::ERROR_SUCCESS;
    }
    p::NamedMutex mutex(kMutexName);
    if (!mutex.isValid()) return p::winErrorFromErrno(mutex.error());
    // Gives up after kMutexWaitMs, one minute, rather than hold up the installer for good. Nothing
    // has been created at this point.
    if (mutex.wait(std::chrono::milliseconds(kMutexWaitMs)) != p::WAIT_OBJECT_0)
        return p::ERROR_GEN_FAILURE;

    std::uint32_t result = 0;
    HDEVINFO list = p::SetupDiCreateDeviceInfoList(data->ClassGuid, params.hwndParent);
    p::SP_DRVINFO_DETAIL_DATA detail;
    SP_DEVINFO_DATA root;
    if (!list) {
        result = p::ERROR_NOT_ENOUGH_MEMORY;
    } else if ((result = selectedDriverDetail(set, data, &detail)) == 0 &&
               (result = p::SetupDiCreateDeviceInfoA(list, stub.c_str(), data->ClassGuid, nullptr,
                                                     params.hwndParent, p::DICD_GENERATE_ID,
                                                     &root)) == 0) {
        // A hardware id is a REG_MULTI_SZ: the string, its NUL and one more NUL to end the list.
        // "VRDBUS" gives 8 bytes, and ids.size() counts both NULs.
        const std::string ids = stub + '\0' + '\0';
        result = p::SetupDiSetDeviceRegistryPropertyA(
            list, &root, p::SPDRP_HARDWAREID, reinterpret_cast<const std::uint8_t*>(ids.data()),
            static_cast<std::uint32_t>(ids.size()));
        // The order matters: the driver update finds devices by hardware id, so the new device
        // must have its id and be registered first. Each step runs only if the one before gave 0,
        // and the first error is the result.
        if (!result) result = p::SetupDiCallClassInstaller(p::DIF_REGISTERDEVICE, list, &root);
        int reboot = 0;
        if (!result)
            result = p::UpdateDriverForPlugAndPlayDevicesA(
                params.hwndParent, stub.c_str(), detail.InfFileName, p::INSTALLFLAG_FORCE, &reboot);
    }
    if (list) p::SetupDiDestroyDeviceInfoList(list);
    mutex.release();
    return result;
}

std::uint32_t CoinstallerApp::OnRemoveDevicePre(HDEVINFO set, SP_DEVINFO_DATA* data, void** priv) {
    std::string manufacturer, description;
    // All that the record needs is read now, while the device still has its registry data. If a
    // required part is missing, the hook answers success, so the removal goes ahead with no post
    // stage.
    if (!propertyText(set, data, p::SPDRP_MFG, &manufacturer) ||
        !propertyText(set, data, p::SPDRP_DEVICEDESC, &description))
        return p::ERROR_SUCCESS;
    p::HKEY key =
        p::SetupDiOpenDevRegKey(set, data, p::DICS_FLAG_GLOBAL, 0, p::DIREG_DEV, p::KEY_READ);
    if (key == p::HKEY{}) return p::ERROR_SUCCESS;
    std::uint32_t unit = 0, size = sizeof unit, type = 0;
    const std::uint32_t e =
        p::regQueryValue(key, "UnitNo", &type, reinterpret_cast<std::uint8_t*>(&unit), &size);
    // Only a DWORD of exactly four bytes is accepted as unit number; anything else means there is
    // no virtual reader to name.
    if (e != 0 || type != p::REG_DWORD || size != sizeof unit) {
        p::regCloseKey(key);
        return p::ERROR_SUCCESS;
    }
    char stub[kTextRoom] = {};
    // One byte less than the buffer, so the zeroed last byte always ends the text.
    size = sizeof stub - 1;
    // Stays in force if the device has no StubName value or one that is not REG_SZ.
    std::string stubName = kDefaultStubName;
    if (p::regQueryValue(key, "StubName", &type, reinterpret_cast<std::uint8_t*>(stub), &size) ==
            0 &&
        type == p::REG_SZ)
        stubName.assign(stub, strnlen(stub, size));
    p::regCloseKey(key);
    auto* record = new (std::nothrow) std::vector<std::uint8_t>(
        BuildReaderRemovalRecord(manufacturer, description, unit, stubName));
    if (!record) return p::ERROR_SUCCESS;
    *priv = record;
    // This code makes Dispatch store the pointer in the context. The record then belongs to the
    // installer's context until the post hook takes it back.
    return p::ERROR_DI_POSTPROCESSING_REQUIRED;
}

std::uint32_t CoinstallerApp::OnRemoveDevicePost(HDEVINFO, SP_DEVINFO_DATA*, void* priv,
                                                 std::uint32_t result) {
    // Takes ownership first, so the record is freed on every way out, also when the control device
    // cannot be opened.
    std::unique_ptr<std::vector<std::uint8_t>> record(
        static_cast<std::vector<std::uint8_t>*>(priv));
    if (!record) return result;
    p::Device control;
    if (p::Device::openBusDevice(StubNameOf(*record), control) == p::ERROR_SUCCESS) {
        std::size_t returned = 0;
        // A failed request does not fail the removal.
        control.ioctl(IOCTL_VRDBUS_REMOVE_READER, *record, {}, returned);
    }
    // The installer's own result is passed on whether or not the request was sent.
    return result;
}

// ---- the code table --------------------------------------------------------------------------

namespace {

using PreHook = std::uint32_t (CoinstallerApp::*)(HDEVINFO, SP_DEVINFO_DATA*, void**);
using PostHook = std::uint32_t (CoinstallerApp::*)(HDEVINFO, SP_DEVINFO_DATA*, void*,
                                                   std::uint32_t);
// Ties a code to its two hooks. The pointers name virtual methods, so calling through them reaches
// an override in a derived class.
struct CodeHooks {
    std::uint32_t code;
    PreHook pre;
    PostHook post;
};

const CodeHooks kHooks[] = {
    {p::DIF_INSTALLDEVICE, &CoinstallerApp::OnInstallDevicePre,
     &CoinstallerApp::OnInstallDevicePost},
    {p::DIF_REMOVE, &CoinstallerApp::OnRemoveDevicePre, &CoinstallerApp::OnRemoveDevicePost},
    {p::DIF_PROPERTYCHANGE, &CoinstallerApp::OnPropertyChangePre,
     &CoinstallerApp::OnPropertyChangePost},
    {p::DIF_UNREMOVE, &CoinstallerApp::OnUnremovePre, &CoinstallerApp::OnUnremovePost},
    {p::DIF_NEWDEVICEWIZARD_FINISHINSTALL, &CoinstallerApp::OnNewDeviceWizardFinishInstallPre,
     &CoinstallerApp::OnNewDeviceWizardFinishInstallPost},
    {p::DIF_INSTALLINTERFACES, &CoinstallerApp::OnInstallInterfacesPre,
     &CoinstallerApp::OnInstallInterfacesPost},
    {p::DIF_ADDPROPERTYPAGE_ADVANCED, &CoinstallerApp::OnAddPropertyPageAdvancedPre,
     &CoinstallerApp::OnAddPropertyPageAdvancedPost},
    {p::DIF_TROUBLESHOOTER, &CoinstallerApp::OnTroubleshooterPre,
     &CoinstallerApp::OnTroubleshooterPost},
    {p::DIF_POWERMESSAGEWAKE, &CoinstallerApp::OnPowerMessageWakePre,
     &CoinstallerApp::OnPowerMessageWakePost},
};

const CodeHooks* hooksOf(std::uint32_t code) {
    for (const CodeHooks& h : kHooks) {
        if (h.code == code) return &h;
    }
    return nullptr;
}

}  // namespace

std::uint32_t CoinstallerApp::Dispatch(std::uint32_t code, HDEVINFO set, SP_DEVINFO_DATA* data,
                                       p::COINSTALLER_CONTEXT_DATA* context) {
    if (!context) return p::ERROR_INVALID_PARAMETER;
    const CodeHooks* hooks = hooksOf(code);
    if (context->PostProcessing) {
        // A code without hooks must not change the outcome: the result is handed back here, and
        // the pre stage below answers success.
        if (!hooks) return context->InstallResult;
        return (this->*hooks->post)(set, data, context->PrivateData, context->InstallResult);
    }
    if (!hooks) return p::ERROR_SUCCESS;
    void* priv = nullptr;
    const std::uint32_t r = (this->*hooks->pre)(set, data, &priv);
    // PrivateData is written only when a post stage was asked for; otherwise the context keeps
    // what it had.
    if (r == p::ERROR_DI_POSTPROCESSING_REQUIRED) context->PrivateData = priv;
    return r;
}

CoinstallerApp& App() {
    // Built on the first call and shared by all later ones. It has no data members, so what must
    // last between two stages goes through the context.
    static CoinstallerApp app;
    return app;
}

}  // namespace devprep
