// The program's string table: every user text by number, in German and English; the user's
// language chooses (platform/strings). Our own table, apart from the libraries' ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::termprobe {

inline constexpr std::string_view kStringModule = "TermProbe";

// Registers the table once; every text call does it first.
void registerTexts();

// The text of id in the current language; "" for an id the table does not hold.
std::string text(std::uint32_t id);

// The text of id with its first "%s" replaced by argument (no other '%' is read).
std::string textWith(std::uint32_t id, std::string_view argument);

// Ids the code names (the table holds more: tool tips by control id).
namespace ids {
inline constexpr std::uint32_t SocketsFailed = 103;
inline constexpr std::uint32_t SheetCaption = 1030;
inline constexpr std::uint32_t PromptFormat = 1028;
inline constexpr std::uint32_t SkipQuestion = 1055;
inline constexpr std::uint32_t AutomaticDiagnosis = 1068;
inline constexpr std::uint32_t StartsTestStep = 1044;
inline constexpr std::uint32_t SelectAllDrives = 1046;
inline constexpr std::uint32_t SelectNoDrive = 1047;
inline constexpr std::uint32_t SelectLocalDrives = 1045;
inline constexpr std::uint32_t CopyReportTip = 1049;
inline constexpr std::uint32_t MailReportTip = 1048;
inline constexpr std::uint32_t WindowsVersionGroup = 1006;
inline constexpr std::uint32_t ServicesGroup = 1041;
inline constexpr std::uint32_t NoPnpDevice = 1040;
inline constexpr std::uint32_t ScannedDrives = 1027;
inline constexpr std::uint32_t NoCtApiFound = 1026;
inline constexpr std::uint32_t CancelButton = 1056;
inline constexpr std::uint32_t LibraryFilter = 1034;
inline constexpr std::uint32_t ScanTitle = 1035;
inline constexpr std::uint32_t NoReaderFound = 1042;
inline constexpr std::uint32_t Countdown = 1057;
inline constexpr std::uint32_t GoToReport = 1058;
inline constexpr std::uint32_t MailSent = 1069;
inline constexpr std::uint32_t MailHandedOver = 1070;
inline constexpr std::uint32_t MailCaption = 1062;
inline constexpr std::uint32_t SaveFailed = 1071;
inline constexpr std::uint32_t ReaderColumn = 1031;
inline constexpr std::uint32_t TypeColumn = 1032;
inline constexpr std::uint32_t ConnectionColumn = 1033;
}  // namespace ids

}  // namespace zv::termprobe
