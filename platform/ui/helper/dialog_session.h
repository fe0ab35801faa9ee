// One conversation with the library that started the helper: reads its lines, keeps its
// windows, and writes the reports back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dialog_windows.h"

namespace zvdialog {

class DialogSession {
  public:
    using Writer = std::function<void(const std::string& line)>;
    explicit DialogSession(Writer writer);
    ~DialogSession();

    // False once the library asked the helper to end.
    bool handleLine(const std::string& line);

    HelperWindow* window(std::uint32_t id) const;

  private:
    void report(const std::string& line);

    Writer m_writer;
    std::map<std::uint32_t, std::unique_ptr<HelperWindow>> m_windows;
};

}  // namespace zvdialog
