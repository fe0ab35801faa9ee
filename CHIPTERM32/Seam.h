// The one rule for the core's process-wide seams: the places where a layer calls something it
// does not include (a layer above, a link or driver still to come) and where tests put fakes.
// The library installs the real value once, when it attaches (CTInstallLayers, ct_api.h); a
// test replaces it only with an Override, which gives the value back at the end of its scope
// (the library's, also when the library attached while the override stood). A thread always
// reads a whole value: the seam holds one pointer, read and written atomically.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>

template <class T>
class Seam {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                  "a seam holds one pointer: a table's address or a function");

  public:
    // Not explicit, so that tables of seams read as tables.
    constexpr Seam(T initial = T{}) : m_value(initial), m_library(initial) {}  // NOLINT
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    T get() const { return m_value.load(std::memory_order_acquire); }

    // The library's own value, at attach.
    void install(T value) {
        std::lock_guard lock(m_mutex);
        m_library = value;
        if (m_overrides == 0) m_value.store(value, std::memory_order_release);
    }

    class Override {
      public:
        Override(Seam& seam, T value) : m_seam(seam) {
            std::lock_guard lock(seam.m_mutex);
            ++seam.m_overrides;
            m_saved = seam.m_value.load(std::memory_order_relaxed);
            seam.m_value.store(value, std::memory_order_release);
        }
        ~Override() {
            std::lock_guard lock(m_seam.m_mutex);
            --m_seam.m_overrides;
            m_seam.m_value.store(m_seam.m_overrides == 0 ? m_seam.m_library : m_saved,
                                 std::memory_order_release);
        }
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

      private:
        Seam& m_seam;
        T m_saved{};
    };

  private:
    std::atomic<T> m_value;
    std::mutex m_mutex;  // install and the overrides
    T m_library;
    int m_overrides = 0;
};
