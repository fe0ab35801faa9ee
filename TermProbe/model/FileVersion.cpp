/*
 * Answers a value index with text from a file's version record, written into the caller's buffer
 * as the value, "name=" or "name=value". The name table and the switch share the index, so a
 * change to one must be matched in the other.
 */
#include "FileVersion.h"

#include <cstring>
#include <optional>
#include <vector>

#include "zv/platform/module.h"
#include "zv/platform/strings.h"

namespace zv::termprobe {
namespace {

constexpr const char* kValueNames[kVersionValueCount] = {
    "Comments",     "CompanyName",    "FileDescription", "FileVersion",
    "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
    "PrivateBuild", "ProductName",    "ProductVersion",  "SpecialBuild",
};

// FileVersion (3) and ProductVersion (10) both answer with fileVersion(), so their texts do not
// differ.
std::optional<std::string> valueOf(const platform::VersionRecord& r, int index) {
    switch (index) {
        case 2:
            return r.description;
        case 3:
        case 10:
            return r.fileVersion();
        case 4:
            return r.internalName;
        case 7:
            return r.originalFilename;
        case 9:
            return r.product;
        default:
            return std::nullopt;
    }
}

}  // namespace

const char* versionValueName(int index) {
    return index >= 0 && index < kVersionValueCount ? kValueNames[index] : "";
}

int GetFileVersionValue(const std::string& path, int index, int mode, char* out, std::size_t size) {
    // Cleared before the record is read, so a file without one leaves an empty text, and the copy
    // below needs no zero byte of its own.
    if (out && size) std::memset(out, 0, size);
    const auto record = platform::readVersion(path);
    if (!record) return -1;
    // Our records hold one translation, so the last one's text and all joined are the same.
    std::string text;
    if (mode & 2) text = std::string(versionValueName(index)) + "=";
    if (mode & 1) {
        if (auto v = valueOf(*record, index)) text += *v;
    }
    if (out && size) {
        // One byte is held back for the ending zero: size 5 leaves at most 4 bytes of text.
        const std::size_t n = platform::utf8FitLength(text, size - 1);
        std::memcpy(out, text.data(), n);
    }
    return 0;
}

std::string fileVersionValue(const std::string& path, int index, int mode, std::size_t limit) {
    std::vector<char> buffer(limit + 1);
    GetFileVersionValue(path, index, mode, buffer.data(), buffer.size());
    return buffer.data();
}

}  // namespace zv::termprobe
