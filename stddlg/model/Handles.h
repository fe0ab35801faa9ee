// The live handle records of the library. A caller's handle pointer is looked up here before
// anything behind it is touched, so a null, stale or wrong-kind handle finds nothing.
#pragma once

#include <memory>

#include "ZVLStdDlg.h"

namespace zv::stddlg {

// What stands behind a handle: the window state of its kind.
class HandleObject {
  public:
    virtual ~HandleObject();
};

// Makes a record of kind for object; null when it cannot be allocated.
ZVLStdDialogHandle* createHandle(int kind, std::shared_ptr<HandleObject> object);
// The object of a live handle of that kind; null otherwise. Thread-safe.
std::shared_ptr<HandleObject> findHandle(const ZVLStdDialogHandle* handle, int kind);
template <class T>
std::shared_ptr<T> findHandleAs(const ZVLStdDialogHandle* handle, int kind) {
    return std::static_pointer_cast<T>(findHandle(handle, kind));
}
// Ends a live handle of that kind and frees its record; false when it is none.
bool releaseHandle(ZVLStdDialogHandle* handle, int kind);

}  // namespace zv::stddlg
