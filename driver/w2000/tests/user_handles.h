// What the driver modules' tests share: the request codes and the reader interface they reach,
// and requests through user-mode handles as a client opens them (closed by closeAll).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "zv/kernel/host.h"

namespace zvdrvtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr ULONG kZorvaSpecific = 0x003100DC;
inline constexpr ULONG kFeatureRequest = 0x00313520;
inline constexpr GUID kReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

struct Result {
    NTSTATUS status;
    Bytes data;
};

inline Bytes u32(ULONG v) {
    return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
            static_cast<UCHAR>(v >> 24)};
}

class UserHandles {
  protected:
    zv::kernel::UserFile* open(const std::string& name, NTSTATUS* status = nullptr) {
        std::unique_ptr<zv::kernel::UserFile> f;
        const NTSTATUS s =
            zv::kernel::openUserFile(name, zv::kernel::OpenAccess::ReadWrite, {true, 3}, &f);
        if (status) *status = s;
        if (!NT_SUCCESS(s)) return nullptr;
        m_files.push_back(std::move(f));
        return m_files.back().get();
    }
    void closeAll() {
        for (auto& f : m_files) f->close();
        m_files.clear();
    }
    // A request that may stay pending; its completion comes through the future.
    std::future<zv::kernel::Completion> start(zv::kernel::UserFile* f, ULONG code, Bytes in = {},
                                              ULONG out = 0) {
        auto p = std::make_shared<std::promise<zv::kernel::Completion>>();
        f->deviceIoControl(++m_id, code, std::move(in), out,
                           [p](zv::kernel::Completion c) { p->set_value(std::move(c)); });
        return p->get_future();
    }
    Result ioctl(zv::kernel::UserFile* f, ULONG code, Bytes in, ULONG out) {
        zv::kernel::Completion c = start(f, code, std::move(in), out).get();
        c.data.resize(c.information);
        return {c.status, c.data};
    }

    std::vector<std::unique_ptr<zv::kernel::UserFile>> m_files;
    std::uint32_t m_id = 0;
};

}  // namespace zvdrvtest
