// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempDir {
  public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "zvcrypt-XXXXXX").string();
        // mkdtemp() replaces the XXXXXX in place, so it needs a writable string and not a literal.
        m_path = mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw when a removal fails; an exception leaving the
        // destructor would end the program.
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

inline std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
