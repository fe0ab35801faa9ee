// What the system page collects when it is created: the Windows version, the folders, the
// processor, the drives, the version information of the smart-card and driver files, and the
// services and device classes WMI knows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "DiagnosisManager.h"
#include "zv/platform/sysinfo.h"
#include "zv/platform/wmi.h"

namespace zv::termprobe {

// The suite mask's description (exact match of the low 16 bits); "" for any other mask.
std::string SuiteMaskDescription(std::uint16_t mask);

// The version text of a version record; productType gives the registry's ProductType value
// when the extended record could not be read.
std::string WindowsVersionText(const platform::OsVersionInfo& version, bool extended,
                               const std::function<std::string()>& productType);
// This machine's, from the extended record or else the plain one.
std::string WindowsVersionText();

std::string HardwareText(const platform::SystemInfo& info);

// "drive C:\=DRIVE_FIXED" for the drives A to Z of the known types.
std::vector<std::string> DriveLines();

// The 41 files looked up in the Windows and the system folder.
extern const char* const kSystemFileList[41];

// ---- WMI ------------------------------------------------------------------------------------

// The result's WBEMSTATUS name, or its lower-case hexadecimal digits.
std::string WmiResultName(platform::wmi::HRESULT result);
// A property's value as the page writes it; "" for object references and arrays.
std::string WmiValueText(const platform::wmi::Variant& value);

// Runs the WMI part of the page into section 0; returns the services text. showError shows
// the message box of an append that failed.
std::string CollectWmi(
    DiagnosisManager& manager,
    const std::function<void(const std::string& text, const std::string& caption)>& showError);

struct SystemPageTexts {
    std::string versionGroup;  // text 1007
    std::string services;      // edit 1043
};

// All of the page's collection into section 0, in order.
SystemPageTexts CollectSystemPage(
    DiagnosisManager& manager,
    const std::function<void(const std::string& text, const std::string& caption)>& showError);

}  // namespace zv::termprobe
