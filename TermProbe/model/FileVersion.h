// Values of a file's version information, as the version resource of a Windows file gives
// them. Our files carry an embedded version record (platform/module); its fields answer the
// values of one translation, English (United States) in Unicode. Values the record does not
// hold are missing.
#pragma once

#include <cstddef>
#include <string>

namespace zv::termprobe {

inline constexpr int kVersionValueCount = 12;

// Name of value index 0 to 11 ("Comments" ... "SpecialBuild"); "" for another index.
const char* versionValueName(int index);

inline constexpr int kVersionValueOnly = 1;  // mode: the value alone
inline constexpr int kVersionNameValue = 3;  // mode: name, "=" and the value

// Writes one value of the file's version information into out (cleared first, cut to size - 1
// bytes, always zero-ended when size > 0). Mode bit 1 writes the name and "=", bit 0 the value;
// (our records hold one translation, so the last one's text and all joined are the same).
// 0: the file has version information (whether or not the value exists); -1: it has none.
int GetFileVersionValue(const std::string& path, int index, int mode, char* out, std::size_t size);

// The same into a string of at most limit bytes.
std::string fileVersionValue(const std::string& path, int index, int mode, std::size_t limit = 260);

}  // namespace zv::termprobe
