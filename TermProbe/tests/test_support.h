// Small helpers of the diagnosis program's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// A folder of its own for a test, removed with everything in it at the end.
class TempFolder {
  public:
    // mkdtemp replaces the six X's in place, so pattern then holds the real name. With an empty
    // tag or on failure the path stays empty and nothing is removed later.
    explicit TempFolder(const std::string& tag) {
        if (tag.empty()) return;
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("termprobe_" + tag + "_XXXXXX")).string();
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempFolder() {
        if (!m_path.empty()) {
            // The error code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    // The source is cleared explicitly, so that only one object removes the folder.
    TempFolder(TempFolder&& o) noexcept : m_path(std::move(o.m_path)) { o.m_path.clear(); }
    TempFolder& operator=(TempFolder&& o) noexcept {
        // The folder held before passes to o and is removed when o is destroyed.
        std::swap(m_path, o.m_path);
        return *this;
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// Local time in asctime's form, including its trailing newline.
inline std::string asctimeOf(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buffer[64] = {};
    asctime_r(&local, buffer);
    return buffer;
}

// A file that cannot be opened gives an empty string.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace testsupport
