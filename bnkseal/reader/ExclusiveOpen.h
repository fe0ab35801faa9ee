// The mark that a reader is opened by one reader object. It is an flock on a per-user lock file
// named by a hash of the reader name: taking it is atomic, it is held by the object's own open
// file description (so a second object of the same process is refused too), and the system
// drops it when the process ends.
#pragma once

#include <string>

namespace zv::bnkseal {

class ExclusiveOpen {
  public:
    enum class Result { kAcquired, kHeldElsewhere, kFailed };

    ExclusiveOpen() = default;
    ~ExclusiveOpen();
    ExclusiveOpen(const ExclusiveOpen&) = delete;
    ExclusiveOpen& operator=(const ExclusiveOpen&) = delete;

    // Takes the mark for readerName unless this object holds one already.
    Result acquire(const std::string& readerName);
    void release();
    bool held() const { return m_fd >= 0; }
    // For trace lines: the descriptor, 0 when not held.
    unsigned handleValue() const { return m_fd >= 0 ? static_cast<unsigned>(m_fd) : 0; }

    static std::string lockPath(const std::string& readerName);

  private:
    int m_fd = -1;
};

}  // namespace zv::bnkseal
