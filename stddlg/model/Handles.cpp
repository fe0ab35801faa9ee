/*
 * Keeps a registry of the records whose addresses callers hold as handles, with the kind and the
 * shared object behind each. createHandle() enters a record, findHandle() compares address and
 * kind with the registry, and releaseHandle() takes the entry out again. The map and the queue of
 * released records are both guarded by g_mutex.
 */
#include "Handles.h"

#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

namespace zv::stddlg {
namespace {

struct Live {
    int kind;
    std::shared_ptr<HandleObject> object;
};

std::mutex g_mutex;
std::unordered_map<const ZVLStdDialogHandle*, Live>& live() {
    // Allocated once and not destroyed, so a handle call made while statics are being torn down
    // still finds the map.
    static auto* map = new std::unordered_map<const ZVLStdDialogHandle*, Live>;
    return *map;
}
// Released records wait here before their memory goes back, so that a caller's stale pointer
// does not soon name a new handle at the same address.
std::deque<ZVLStdDialogHandle*>& quarantine() {
    static auto* q = new std::deque<ZVLStdDialogHandle*>;
    return *q;
}
constexpr std::size_t kQuarantine = 32;

}  // namespace

HandleObject::~HandleObject() = default;

ZVLStdDialogHandle* createHandle(int kind, std::shared_ptr<HandleObject> object) {
    auto* h = new (std::nothrow) ZVLStdDialogHandle{};
    if (!h) return nullptr;
    h->kind = kind;
    if (kind == ZVL_KIND_LOG) h->logWindow = object.get();
    if (kind == ZVL_KIND_PROGRESS) h->progressWindow = object.get();
    h->ownsLogDescription = 0;
    try {
        std::lock_guard guard(g_mutex);
        live().emplace(h, Live{kind, std::move(object)});
    } catch (const std::bad_alloc&) {
        delete h;
        return nullptr;
    }
    return h;
}

std::shared_ptr<HandleObject> findHandle(const ZVLStdDialogHandle* handle, int kind) {
    if (!handle) return nullptr;
    std::lock_guard guard(g_mutex);
    auto it = live().find(handle);
    if (it == live().end() || it->second.kind != kind) return nullptr;
    // The copy shares ownership: the object survives a release on another thread for as long as
    // the caller keeps it.
    return it->second.object;
}

bool releaseHandle(ZVLStdDialogHandle* handle, int kind) {
    std::shared_ptr<HandleObject> object;  // let go outside the lock
    ZVLStdDialogHandle* freed = nullptr;
    {
        std::lock_guard guard(g_mutex);
        auto it = live().find(handle);
        // The pointer is used as a bare address until it proves live; only then is the record
        // written to.
        if (!handle || it == live().end() || it->second.kind != kind) return false;
        object = std::move(it->second.object);
        live().erase(it);
        *handle = ZVLStdDialogHandle{};
        quarantine().push_back(handle);
        // The 33rd waiting record pushes out the oldest.
        if (quarantine().size() > kQuarantine) {
            freed = quarantine().front();
            quarantine().pop_front();
        }
    }
    delete freed;
    return true;
}

}  // namespace zv::stddlg
