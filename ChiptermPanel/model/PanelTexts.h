// The applet's string table: every user text by number, in German and English; the user's
// language chooses (platform/strings). The applet's own table, apart from the libraries' ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::panel {

inline constexpr std::string_view kStringModule = "ChiptermPanel";

// Registers the table once; every text call does it first.
void registerTexts();

// The text of id in the current language; "" for an id the table does not hold.
std::string text(std::uint32_t id);

// Ids the code names.
namespace ids {
inline constexpr std::uint32_t SheetCaption = 5001;
inline constexpr std::uint32_t AppletName = 5002;
inline constexpr std::uint32_t AppletInfo = 5003;
inline constexpr std::uint32_t ScanAll = 5005;
inline constexpr std::uint32_t ScanSerial = 5006;
inline constexpr std::uint32_t ScanUsb = 5007;
inline constexpr std::uint32_t ScanPcsc = 5008;
inline constexpr std::uint32_t MenuScan = 5009;
inline constexpr std::uint32_t MenuProperties = 5011;
inline constexpr std::uint32_t MenuDelete = 5012;
inline constexpr std::uint32_t TabConnections = 5016;
inline constexpr std::uint32_t TabLogging = 5023;
inline constexpr std::uint32_t TabPcsc = 5024;
inline constexpr std::uint32_t TabUsb = 5054;
inline constexpr std::uint32_t TabDefaults = 5055;
inline constexpr std::uint32_t GetPortDefault = 5073;
inline constexpr std::uint32_t GetPortAsk = 5074;
inline constexpr std::uint32_t GetPortOnlyDefault = 5075;
inline constexpr std::uint32_t SetPortAlways = 5076;
inline constexpr std::uint32_t SetPortOnOk = 5077;
inline constexpr std::uint32_t SetPortNever = 5078;
inline constexpr std::uint32_t TitleScanAll = 5079;
inline constexpr std::uint32_t TitleScanSerial = 5080;
inline constexpr std::uint32_t TitleScanUsb = 5081;
inline constexpr std::uint32_t TitleScanPcsc = 5082;
inline constexpr std::uint32_t MenuValidate = 5085;
inline constexpr std::uint32_t MenuConfigure = 5086;
inline constexpr std::uint32_t AskClearLog = 5088;
inline constexpr std::uint32_t ErrorCaption = 5089;
inline constexpr std::uint32_t WarningCaption = 5090;
inline constexpr std::uint32_t MenuConnectFound = 5091;
inline constexpr std::uint32_t AskDeleteAll = 5092;
inline constexpr std::uint32_t AskEnterFound = 5093;
inline constexpr std::uint32_t AskSearchFile = 5094;
inline constexpr std::uint32_t EntriesReplaced = 5095;
inline constexpr std::uint32_t FunctionFailed = 5096;
inline constexpr std::uint32_t LibraryNotFound = 5097;
inline constexpr std::uint32_t NoReaderFound = 5098;
inline constexpr std::uint32_t NoValidPort = 5099;
inline constexpr std::uint32_t ExaminedReader = 5100;
inline constexpr std::uint32_t SearchForFile = 5101;
inline constexpr std::uint32_t NotSupported = 5102;
inline constexpr std::uint32_t LogFilter = 5103;
inline constexpr std::uint32_t UnknownReaderType = 5115;
inline constexpr std::uint32_t ServicePresent = 5116;
inline constexpr std::uint32_t NoPcsc = 5117;
inline constexpr std::uint32_t ServiceRunning = 5118;
inline constexpr std::uint32_t ServiceStopped = 5119;
}  // namespace ids

}  // namespace zv::panel
