// Named shared memory between processes of one user. An object lives while any process has it
// open: the last close removes it, and one whose holders all died is removed by the next
// create or open of its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zv/platform/lockfile.h"

namespace zv::platform {

class SharedMemory {
  public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Makes a new object of size bytes (zero-filled) and maps it. Results are errno values:
    // 0, EEXIST when an object of that name exists, EINVAL for an empty name or size 0.
    int create(std::string_view name, std::size_t size);
    // Maps the whole of an existing object: 0, ENOENT when there is none, EINVAL when it is
    // smaller than size, EACCES when it is not ours alone.
    int open(std::string_view name, std::size_t size);
    // Unmaps and lets go; the last holder removes the object. Also done by the destructor.
    void close();
    // Writes the mapped bytes through to the object.
    bool flush();

    bool isOpen() const { return m_data != nullptr; }
    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::span<std::uint8_t> bytes() const { return {m_data, m_size}; }

    // The system name of the object (for tests and traces).
    static std::string objectName(std::string_view name);

  private:
    int attach(std::string_view name, std::size_t size, bool create);

    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::string m_objectName;
    LockFile m_lock;
};

}  // namespace zv::platform
