// The plug-and-play and power managers: device nodes in the registry, the root enumerator, driver
// binding through the driver store, start, bus relations, surprise removal and removal, stop and
// restart, device interfaces and properties, and the system power requests.
#include <algorithm>
#include <cstring>
#include <deque>
#include <future>

#include "io_internal.h"
#include "kernel_internal.h"
#include "zv/driverstore/inf.h"
#include "zv/driverstore/store.h"
#include "zv/platform/registry.h"

namespace zv::kernel::detail {

// Keeps a tree of device nodes, each built around a physical device object, and works on it from
// one thread. Host calls that start, remove or power devices go through runOnPnpThread and wait;
// notifications from drivers are posted and return at once. startNode settles a device's identity,
// finds its driver, starts it and calls enumerate, which starts the children in turn; removeStack
// and finishRemoval take a subtree down from the leaves. The tree, the interface list and the
// zombie list are shared under g_pnp. pnpStart has to run before any call that waits on the
// thread.
enum class NodeState { Added, Started, Stopped, Removed, Failed };

// One device known to the manager, made by enumerate for a reported child or by makeRootNode for a
// root device. It holds one reference on its PDO, and record(pdo)->node points back to it.
// finishRemoval deletes it, which for a zombie happens well after it has left the tree.
struct DeviceNode {
    std::string instancePath;
    std::vector<std::string> hardwareIds, compatibleIds;
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    // A node goes from Added to Started or Failed, passes through Stopped during a restart, and
    // ends in Removed. The plug-and-play thread writes this without g_pnp while
    // deviceRemovalPending may read it on its caller's thread, so it has to be atomic.
    std::atomic<NodeState> state{NodeState::Added};
    // Set once AddDevice has succeeded and cleared again when the start fails or the node is
    // removed. finishRemoval uses it to decide which driver may now be unloaded.
    DriverRecord* function = nullptr;
    bool root = false;
    bool uninstall = false;  // a root node whose PDO goes with its removal
    // A working mark for enumerate: cleared on all children, set on those in the new report, and
    // whatever stays clear is treated as gone.
    bool reported = false;
    bool zombie = false;  // surprise-removed, waiting for its last handle to close
    // 0xFFFFFFFF stands for no number known, and IoGetDeviceProperty then answers that the
    // property does not exist.
    ULONG uiNumber = 0xFFFFFFFF;
    // What was last passed to PoSetPowerState, handed back as the previous state on the next call.
    DEVICE_POWER_STATE power = PowerDeviceD0;
};

namespace {

// Lock order: g_pnp alone (the tree and the interfaces); drivers never run under it. The tree
// changes only on the plug-and-play thread.
std::mutex g_pnp;
// Top-level nodes in the order they were made. pnpStop goes through them backwards, so the newest
// root device is removed first.
std::vector<DeviceNode*> g_roots;

// One registered device interface. It is added disabled by IoRegisterDeviceInterface, switched by
// IoSetDeviceInterfaceState, disabled when removal of its device begins and erased once the device
// has handled its REMOVE_DEVICE.
struct Interface {
    GUID guid;
    PDEVICE_OBJECT pdo;
    std::u16string link;  // "\??\..."
    bool enabled = false;
};
std::vector<Interface> g_interfaces;
// Nodes already out of the tree but not yet deleted. A queued task may hold a stale node pointer,
// so it looks the pointer up here before it reads anything through it.
std::vector<DeviceNode*> g_zombies;
std::atomic<unsigned> g_userPresent{0};

// The plug-and-play thread and its queue.
std::mutex g_queueMutex;
std::condition_variable g_queueCv;
std::deque<std::function<void()>> g_queue;
// True while a task runs. The task has left the queue by then, so an empty queue alone would not
// prove that the thread is idle.
bool g_queueBusy = false;
bool g_queueStop = false;
std::thread g_pnpThread;

// Stands in as the driver of every root PDO, with its dispatch table filled by pnpStart. It also
// serves as the sender of the kernel's own error log entries.
DRIVER_OBJECT g_rootDriver{};
UNICODE_STRING g_rootName{};

// Needs instancePath to be set, which for a bus child happens in startNode and not when the node
// is created.
std::string enumKey(const DeviceNode* n) { return std::string(kEnumKey) + "\\" + n->instancePath; }

// Runs the task on the plug-and-play thread and returns when it has finished. Because the caller
// is blocked meanwhile, tasks may capture the caller's locals by reference and write results into
// them.
void runOnPnpThread(std::function<void()> task) {
    // A call from the thread itself runs the task in place. Queued, it would wait for a thread
    // that is busy waiting for it.
    if (std::this_thread::get_id() == g_pnpThread.get_id()) {
        task();
        return;
    }
    // The promise is shared because std::function needs a copyable callable, and a std::promise
    // can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
        std::lock_guard guard(g_queueMutex);
        g_queue.push_back([task = std::move(task), done] {
            task();
            done->set_value();
        });
        g_queueCv.notify_all();
    }
    future.wait();
}

// Queues the task and returns without waiting, so the task must own what it captures: the caller's
// locals may be gone when it runs. Used where the caller can be a driver that must not be held up
// by a removal or an enumeration.
void post(std::function<void()> task) {
    std::lock_guard guard(g_queueMutex);
    g_queue.push_back(std::move(task));
    g_queueCv.notify_all();
}

void pnpThread() {
    std::unique_lock lock(g_queueMutex);
    for (;;) {
        g_queueCv.wait(lock, [] { return g_queueStop || !g_queue.empty(); });
        // The wait ends with an empty queue only when stop is set, so tasks queued before the stop
        // are still carried out before the thread leaves.
        if (g_queue.empty()) break;
        auto task = std::move(g_queue.front());
        g_queue.pop_front();
        g_queueBusy = true;
        // Tasks may queue further tasks and can run for long inside drivers, so the queue lock is
        // released around the call.
        lock.unlock();
        task();
        lock.lock();
        g_queueBusy = false;
        // Wakes waitForPnpIdle, which waits on the same condition variable for both the empty
        // queue and the cleared busy flag.
        g_queueCv.notify_all();
    }
}

// Sends a plug-and-play request into the top of the node's stack, so filter and function drivers
// see it before the PDO does. The reference keeps the top device object alive during the request.
// When info is given, it receives the request's Information value, such as a pointer the driver
// allocated.
NTSTATUS pnpIrp(DeviceNode* n, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                ULONG_PTR* info = nullptr) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n->pdo);
    const NTSTATUS s = sendAndWait(top, IRP_MJ_PNP, minor, nullptr, setup, info);
    dereferenceObject(top);
    return s;
}

// Like pnpIrp, for power requests. The shutdown type follows from the system state, which is why
// callers here pass a SystemPowerState: working gives PowerActionNone, any other state
// PowerActionSleep.
NTSTATUS powerIrp(DeviceNode* n, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n->pdo);
    const NTSTATUS s = sendAndWait(top, IRP_MJ_POWER, minor, nullptr, [&](PIO_STACK_LOCATION st) {
        st->Parameters.Power.Type = type;
        st->Parameters.Power.State = state;
        st->Parameters.Power.ShutdownType =
            state.SystemState == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
    });
    dereferenceObject(top);
    return s;
}

// A multi-string the driver answered (paged pool), as UTF-8 strings; the buffer is freed.
std::vector<std::string> takeMultiString(ULONG_PTR info) {
    std::vector<std::string> out;
    auto* p = reinterpret_cast<PWCHAR>(info);
    if (!p) return out;
    std::size_t guard = 0;
    while (*p && guard < 64) {
        std::u16string s;
        while (*p && s.size() < 1024) s.push_back(*p++);
        ++p;
        out.push_back(utf8FromU16(s));
        ++guard;
    }
    ExFreePool(reinterpret_cast<PVOID>(info));
    return out;
}

// Gives nullopt when the request failed or carried no buffer, and an empty string when the driver
// answered with an empty ID. startNode relies on the difference: it accepts an empty instance ID
// but not a missing one.
std::optional<std::string> queryId(DeviceNode* n, BUS_QUERY_ID_TYPE type) {
    ULONG_PTR info = 0;
    const NTSTATUS s = pnpIrp(
        n, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = type; },
        &info);
    if (!NT_SUCCESS(s) || !info) return std::nullopt;
    auto v = takeMultiString(info);
    return v.empty() ? std::string() : v[0];
}

std::vector<std::string> queryIds(DeviceNode* n, BUS_QUERY_ID_TYPE type) {
    ULONG_PTR info = 0;
    const NTSTATUS s = pnpIrp(
        n, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = type; },
        &info);
    if (!NT_SUCCESS(s) || !info) return {};
    return takeMultiString(info);
}

void logEvent(const std::string& source, NTSTATUS code, NTSTATUS status) {
    // The kernel's own entries go through the same log as the drivers'.
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(&g_rootDriver, sizeof(IO_ERROR_LOG_PACKET)));
    if (!p) return;
    p->ErrorCode = code;
    p->FinalStatus = status;
    IoWriteErrorLogEntry(p);
    (void)source;
}

// Searches the whole tree for another node with this path. The node being started is already in
// its parent's list, so it has to be passed as the exception or it would collide with itself.
// Failed nodes count as using their path; removed ones do not.
bool pathInUse(const std::string& path, const DeviceNode* except) {
    std::function<bool(const std::vector<DeviceNode*>&)> walk =
        [&](const std::vector<DeviceNode*>& list) {
            for (DeviceNode* n : list) {
                if (n != except && n->state != NodeState::Removed &&
                    zv::driverstore::sameText(n->instancePath, path))
                    return true;
                if (walk(n->children)) return true;
            }
            return false;
        };
    std::lock_guard guard(g_pnp);
    return walk(g_roots);
}

// First half of retiring interfaces: the links stop resolving in interfaceDevice at once. The
// entries stay, so a driver that switches its interface off while handling its removal still gets
// success from IoSetDeviceInterfaceState.
void disableInterfacesOf(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(g_pnp);
    for (auto& i : g_interfaces) {
        if (i.pdo == pdo) i.enabled = false;
    }
}

void forgetInterfacesOf(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(g_pnp);
    g_interfaces.erase(std::remove_if(g_interfaces.begin(), g_interfaces.end(),
                                      [&](const Interface& i) { return i.pdo == pdo; }),
                       g_interfaces.end());
}

// Unloads a driver when its last device object is gone, unless it is a legacy driver. Call it
// after the removal request has completed, since until then the driver's own device objects still
// hang on the list. A null driver is accepted, for nodes that were never bound.
void unloadIfIdle(DriverRecord* d) {
    if (d && !d->object->DeviceObject && !(d->object->Flags & DRVO_LEGACY_DRIVER)) {
        unloadDriver(d, false);
    }
}

void enumerate(DeviceNode* n);
void removeStack(DeviceNode* n, bool surprise);

// Binds, loads and starts one node whose PDO exists.
void startNode(DeviceNode* n) {
    // Root nodes skip this block because makeRootNode has already given them their path and
    // hardware IDs.
    if (!n->root) {
        const auto id = queryId(n, BusQueryDeviceID);
        const auto inst = queryId(n, BusQueryInstanceID);
        if (!id || id->empty() || !inst) {
            n->state = NodeState::Failed;
            return;
        }
        // Device ID and instance ID joined by a backslash: "BUS\DEV" and "7" give "BUS\DEV\7".
        n->instancePath = *id + "\\" + *inst;
        n->hardwareIds = queryIds(n, BusQueryHardwareIDs);
        n->compatibleIds = queryIds(n, BusQueryCompatibleIDs);
        // The path becomes part of a registry key name, so it is checked before the first write
        // under that key.
        if (n->instancePath.size() > 200 || n->instancePath.find("..") != std::string::npos) {
            n->state = NodeState::Failed;
            return;
        }
        if (pathInUse(n->instancePath, n)) {
            // Two devices with one instance path: the second is refused and stays unstarted.
            logEvent("PlugPlay", STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_NAME_COLLISION);
            n->state = NodeState::Failed;
            return;
        }
        writeMultiString(enumKey(n), "HardwareID", n->hardwareIds);
        if (!n->compatibleIds.empty())
            writeMultiString(enumKey(n), "CompatibleIDs", n->compatibleIds);
    }
    {
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        // Preset to unknown, so a bus driver that leaves the field alone does not appear to have
        // reported number 0. The root enumerator's PDO leaves it alone, for one.
        caps.Address = caps.UINumber = 0xFFFFFFFF;
        if (NT_SUCCESS(pnpIrp(n, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION st) {
                st->Parameters.DeviceCapabilities.Capabilities = &caps;
            }))) {
            n->uiNumber = caps.UINumber;
        }
    }
    const std::string key = enumKey(n);
    // A service already recorded for this device wins, and the driver store is then not searched.
    // That is how createRootDeviceForService picks a driver by name.
    auto service = readString(key, "Service");
    if (!service || service->empty()) {
        // Hardware IDs go in front of compatible IDs, so the search receives the list from most
        // specific to most general.
        std::vector<std::string> ids = n->hardwareIds;
        ids.insert(ids.end(), n->compatibleIds.begin(), n->compatibleIds.end());
        if (auto match = zv::driverstore::findDriver(options().driverStore, ids)) {
            std::string svc;
            if (zv::driverstore::installDriver(*match, key, &svc) == 0) service = svc;
        }
    }
    if (!service || service->empty()) {
        n->state = NodeState::Failed;  // no driver: the node waits for one
        return;
    }
    DriverRecord* d = nullptr;
    NTSTATUS s = loadDriver(*service, &d);
    // Several devices can share one driver, so finding the image already loaded is the normal case
    // for the second of them and not a failure.
    if (!NT_SUCCESS(s) && s != STATUS_IMAGE_ALREADY_LOADED) {
        logEvent(*service, STATUS_DRIVER_UNABLE_TO_LOAD, s);
        n->state = NodeState::Failed;
        return;
    }
    // Without an AddDevice routine the driver cannot attach to this PDO. It is unloaded again
    // unless it owns other device objects.
    PDRIVER_ADD_DEVICE add = d->object->DriverExtension->AddDevice;
    if (!add) {
        n->state = NodeState::Failed;
        unloadIfIdle(d);
        return;
    }
    {
        DriverScope scope(d);
        s = add(d->object, n->pdo);
    }
    if (!NT_SUCCESS(s)) {
        n->state = NodeState::Failed;
        unloadIfIdle(d);
        return;
    }
    n->function = d;
    s = pnpIrp(n, IRP_MN_START_DEVICE, nullptr);
    if (!NT_SUCCESS(s)) {
        // AddDevice has already attached the driver to the stack, so a failed start needs a
        // removal request to detach it. The state is not Removed at this point, so a root PDO
        // survives this request and the node stays in the tree as Failed.
        pnpIrp(n, IRP_MN_REMOVE_DEVICE, nullptr);
        n->state = NodeState::Failed;
        n->function = nullptr;
        unloadIfIdle(d);
        return;
    }
    // Must come before enumerate, which returns at once for a node that is not started.
    n->state = NodeState::Started;
    enumerate(n);
}

// Compares the children a bus driver reports now with those in the tree, removes the missing ones
// and starts the new ones. startNode calls this for every node it starts, so the tree is built
// depth first. STATUS_NOT_SUPPORTED, or success without a list, counts as an empty report and
// removes all children.
void enumerate(DeviceNode* n) {
    if (n->state != NodeState::Started) return;
    ULONG_PTR info = 0;
    const NTSTATUS s = pnpIrp(
        n, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION st) { st->Parameters.QueryDeviceRelations.Type = BusRelations; },
        &info);
    std::vector<PDEVICE_OBJECT> reported;
    if (NT_SUCCESS(s) && info) {
        auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(info);
        for (ULONG i = 0; i < rel->Count && i < 1024; ++i) reported.push_back(rel->Objects[i]);
        ExFreePool(rel);
    } else if (!NT_SUCCESS(s) && s != STATUS_NOT_SUPPORTED) {
        return;  // a failed query changes nothing
    }
    // Differences are collected under the lock and acted on after it is released: g_pnp is not
    // recursive, and drivers called during start or removal may take it through functions such as
    // IoRegisterDeviceInterface.
    std::vector<DeviceNode*> fresh, gone;
    {
        std::lock_guard guard(g_pnp);
        for (DeviceNode* c : n->children) c->reported = false;
        for (PDEVICE_OBJECT pdo : reported) {
            // New children join the list inside the loop, so a PDO that appears twice in one
            // report is found here the second time and its extra reference dropped.
            auto it = std::find_if(n->children.begin(), n->children.end(),
                                   [&](DeviceNode* c) { return c->pdo == pdo; });
            if (it != n->children.end()) {
                (*it)->reported = true;
                dereferenceObject(pdo);  // the bus driver's reference of this report
                continue;
            }
            auto* c = new DeviceNode;
            c->pdo = pdo;  // keeps the reported reference
            c->parent = n;
            c->reported = true;
            record(pdo)->node = c;
            n->children.push_back(c);
            fresh.push_back(c);
        }
        for (DeviceNode* c : n->children) {
            if (!c->reported) gone.push_back(c);
        }
    }
    // Removal comes first. If a device vanished and came back under a new PDO with the same
    // instance path, the old node would otherwise still hold the path and pathInUse would refuse
    // the new one.
    for (DeviceNode* c : gone) removeStack(c, true);
    for (DeviceNode* c : fresh) startNode(c);
}

// Takes the node out of its parent's list, or out of the roots, without freeing it. From here on
// findNode and the power walks no longer meet it.
void detachNode(DeviceNode* n) {
    std::lock_guard guard(g_pnp);
    auto& list = n->parent ? n->parent->children : g_roots;
    list.erase(std::remove(list.begin(), list.end(), n), list.end());
}

// Sums the open handles over the stack, from the PDO up through each attached device. With 0 on
// the PDO, 2 on the function device and 1 on a filter the result is 3. Children are left out;
// openCount includes them.
int stackOpens(DeviceNode* n) {
    int total = 0;
    for (PDEVICE_OBJECT d = n->pdo; d; d = d->AttachedDevice) total += record(d)->opens.load();
    return total;
}

// The REMOVE_DEVICE of a node and what goes with it.
void finishRemoval(DeviceNode* n) {
    PDEVICE_OBJECT pdo = n->pdo;
    pnpIrp(n, IRP_MN_REMOVE_DEVICE, nullptr);
    // Saved because the driver can be judged idle only after its device objects are gone, and by
    // then the node has been deleted.
    DriverRecord* function = n->function;
    n->function = nullptr;
    forgetInterfacesOf(pdo);
    {
        std::lock_guard guard(g_pnp);
        g_zombies.erase(std::remove(g_zombies.begin(), g_zombies.end(), n), g_zombies.end());
    }
    {
        std::lock_guard guard(g_pnp);
        // Cut before the node is freed, so lookups that start from the device object, such as
        // nodeOf, find null and not a dangling pointer.
        record(pdo)->node = nullptr;
    }
    // Until here this reference has kept the PDO's memory valid, even though rootPnp already
    // called IoDeleteDevice on a root PDO during the request above.
    dereferenceObject(pdo);  // the plug-and-play manager's reference
    // enumKey reads the path from the node, so the registry cleanup has to precede the delete.
    if (n->root && n->uninstall) {
        zv::platform::regDeleteTree(zv::platform::HKEY_LOCAL_MACHINE, enumKey(n).c_str());
        zv::platform::regDeleteKey(zv::platform::HKEY_LOCAL_MACHINE, enumKey(n).c_str());
    }
    delete n;
    unloadIfIdle(function);
}

// Children first; a started stack hears of a surprise before its one REMOVE_DEVICE, which
// waits, as on Windows, until the last handle to the stack is closed.
void removeStack(DeviceNode* n, bool surprise) {
    std::vector<DeviceNode*> children;
    {
        std::lock_guard guard(g_pnp);
        // Works on a copy because every child removes itself from n->children through detachNode
        // while the loop runs.
        children = n->children;
    }
    for (DeviceNode* c : children) removeStack(c, surprise);
    // Remembered before the state is overwritten, since only a started stack is told of a surprise
    // removal.
    const bool wasStarted = n->state == NodeState::Started;
    // Set before any request is sent: rootPnp deletes its PDO only in this state, and
    // deviceRemovalPending starts to answer true.
    n->state = NodeState::Removed;
    disableInterfacesOf(n->pdo);
    detachNode(n);
    if (surprise && wasStarted) {
        pnpIrp(n, IRP_MN_SURPRISE_REMOVAL, nullptr);
        // Open handles postpone the rest in the surprise case alone. fileClosed later finishes the
        // node, or pnpStop does. Orderly removal goes straight on, which is why removeDevice
        // counts the handles beforehand.
        if (stackOpens(n) > 0) {
            std::lock_guard guard(g_pnp);
            n->zombie = true;
            g_zombies.push_back(n);
            return;
        }
    }
    finishRemoval(n);
}

// The pointer is used after the lock is released. That holds because nodes are deleted on the
// plug-and-play thread and the callers run there too. Failed nodes are found as well, so a device
// that did not start can still be removed.
DeviceNode* findNode(const std::string& path) {
    std::function<DeviceNode*(const std::vector<DeviceNode*>&)> walk =
        [&](const std::vector<DeviceNode*>& list) -> DeviceNode* {
        for (DeviceNode* n : list) {
            if (zv::driverstore::sameText(n->instancePath, path) && n->state != NodeState::Removed)
                return n;
            if (DeviceNode* c = walk(n->children)) return c;
        }
        return nullptr;
    };
    std::lock_guard guard(g_pnp);
    return walk(g_roots);
}

// Lists children before their parent: a root A with children B and C gives B, C, A. Removal and
// sleep use this order and waking uses its reverse. It takes no lock itself, so callers hold
// g_pnp.
std::vector<DeviceNode*> postOrder(const std::vector<DeviceNode*>& list) {
    std::vector<DeviceNode*> out;
    for (DeviceNode* n : list) {
        auto sub = postOrder(n->children);
        out.insert(out.end(), sub.begin(), sub.end());
        out.push_back(n);
    }
    return out;
}

std::vector<DeviceNode*> startedPostOrder() {
    std::lock_guard guard(g_pnp);
    auto all = postOrder(g_roots);
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](DeviceNode* n) { return n->state != NodeState::Started; }),
              all.end());
    return all;
}

// Handles open anywhere in the subtree, because removing a device takes its children with it.
int openCount(DeviceNode* n) {
    int total = 0;
    for (PDEVICE_OBJECT d = n->pdo; d; d = d->AttachedDevice) total += record(d)->opens.load();
    for (DeviceNode* c : n->children) total += openCount(c);
    return total;
}

// ---- the root enumerator's physical device objects --------------------------------------------

NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR info = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The inverse of takeMultiString: each string gets its own terminator and one more closes the
// list. "A" and "B" take 5 characters, so 10 bytes; an empty list is a single terminator. Gives 0
// when the pool is exhausted; otherwise the receiver frees the buffer.
ULONG_PTR multiString(const std::vector<std::string>& list) {
    std::u16string all;
    for (const auto& s : list) {
        all += u16FromUtf8(s);
        all.push_back(0);
    }
    all.push_back(0);
    auto* p =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, all.size() * 2, ZvPoolTag("PnpI")));
    if (!p) return 0;
    std::memcpy(p, all.data(), all.size() * 2);
    return reinterpret_cast<ULONG_PTR>(p);
}

NTSTATUS rootPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    DeviceNode* n = record(device)->node;
    switch (st->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            if (!n) return completeWith(irp, STATUS_NO_SUCH_DEVICE);
            const std::string& path = n->instancePath;
            // The last backslash splits the path: "ROOT\DEV\0000" has device ID "ROOT\DEV" and
            // instance ID "0000".
            const std::size_t cut = path.rfind('\\');
            std::vector<std::string> v;
            switch (st->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    v = {path.substr(0, cut)};
                    break;
                case BusQueryInstanceID:
                    v = {path.substr(cut + 1)};
                    break;
                case BusQueryHardwareIDs:
                    v = n->hardwareIds;
                    break;
                default:
                    return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
            const ULONG_PTR p = multiString(v);
            return p ? completeWith(irp, STATUS_SUCCESS, p)
                     : completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES c = st->Parameters.DeviceCapabilities.Capabilities;
            c->SilentInstall = 1;
            c->RawDeviceOK = 0;
            // Working maps to full power, and every sleeping or off state to D3.
            c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                c->DeviceState[s] = PowerDeviceD3;
            c->SystemWake = PowerSystemUnspecified;
            c->DeviceWake = PowerDeviceUnspecified;
            return completeWith(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (st->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto* rel = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), ZvPoolTag("PnpR")));
                if (!rel) return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
                rel->Count = 1;
                rel->Objects[0] = device;
                // The receiver of a device relations list drops a reference for each object in it,
                // so one is added here.
                referenceObject(device);
                return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
            }
            // Bus relations are left to the function driver above; this PDO has no children of its
            // own to add.
            return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return completeWith(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE:
            completeWith(irp, STATUS_SUCCESS);
            // A removal request also follows a failed start, and then the PDO has to survive along
            // with its node. removeStack sets Removed before sending, which tells the two cases
            // apart.
            if (n && n->state == NodeState::Removed)
                IoDeleteDevice(device);  // the root enumerator's PDO goes
            return STATUS_SUCCESS;
        default:
            return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// Agrees to every power change and query, since there is no hardware behind a root PDO. Other
// power requests, such as wait-wake, go back with the status they came with.
NTSTATUS rootPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (st->MinorFunction == IRP_MN_SET_POWER || st->MinorFunction == IRP_MN_QUERY_POWER) {
        return completeWith(irp, STATUS_SUCCESS);
    }
    return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS rootOther(PDEVICE_OBJECT, PIRP irp) {
    return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Creates a root PDO and its node and puts the node among the roots, but does not start it. The
// caller follows with startNode on the plug-and-play thread. Null means that the device object
// could not be created and nothing was added.
DeviceNode* makeRootNode(const std::string& path, const std::vector<std::string>& hardwareIds) {
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(&g_rootDriver, 0, nullptr, FILE_DEVICE_CONTROLLER,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
        return nullptr;
    }
    // The I/O manager clears this flag just for devices made in DriverEntry; for others the
    // creator has to, or the device cannot be opened or attached to.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    referenceObject(pdo);  // the plug-and-play manager's, as for a reported child
    auto* n = new DeviceNode;
    n->instancePath = path;
    n->hardwareIds = hardwareIds;
    n->pdo = pdo;
    n->root = true;
    std::lock_guard guard(g_pnp);
    record(pdo)->node = n;
    g_roots.push_back(n);
    return n;
}

}  // namespace

void pnpStart() {
    // Static because g_rootName points into its buffer for as long as the driver object is used.
    // The lengths are in bytes: 18 characters give 36.
    static const std::u16string kRoot = u"\\Driver\\PnpManager";
    g_userPresent = 0;
    g_rootDriver = DRIVER_OBJECT{};
    g_rootDriver.Type = 4;
    g_rootName.Buffer = const_cast<PWSTR>(kRoot.c_str());
    g_rootName.Length = static_cast<USHORT>(kRoot.size() * 2);
    g_rootName.MaximumLength = g_rootName.Length;
    g_rootDriver.DriverName = g_rootName;
    // Fills every slot first, so the specific handlers below must be assigned after it.
    for (auto& f : g_rootDriver.MajorFunction) f = rootOther;
    g_rootDriver.MajorFunction[IRP_MJ_PNP] = rootPnp;
    g_rootDriver.MajorFunction[IRP_MJ_POWER] = rootPower;
    // No WMI: a system-control request ends at the bottom as unsupported.
    g_rootDriver.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        return completeWith(irp, STATUS_NOT_SUPPORTED);
    };
    {
        std::lock_guard guard(g_queueMutex);
        // Cleared so that a start after an earlier pnpStop does not end the new thread at once.
        g_queueStop = false;
    }
    g_pnpThread = std::thread(pnpThread);
}

// Removes all devices, finishes the zombies even if handles are still open, then lets the thread
// drain its queue and joins it. Both lists are copied first because removal erases from the
// originals.
void pnpStop() {
    runOnPnpThread([] {
        std::vector<DeviceNode*> roots;
        {
            std::lock_guard guard(g_pnp);
            roots = g_roots;
        }
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
            (*it)->uninstall = false;  // the registry keeps the nodes for the next start
            removeStack(*it, false);
        }
        std::vector<DeviceNode*> zombies;
        {
            std::lock_guard guard(g_pnp);
            zombies = g_zombies;
        }
        for (DeviceNode* n : zombies) finishRemoval(n);
    });
    {
        // Set after the removal task has returned, because the thread leaves as soon as it sees
        // stop with an empty queue.
        std::lock_guard guard(g_queueMutex);
        g_queueStop = true;
        g_queueCv.notify_all();
    }
    g_pnpThread.join();
    std::lock_guard guard(g_pnp);
    g_interfaces.clear();
}

// Resolves a link to its PDO, ignoring case. A disabled interface is treated like an unknown one.
// The pointer comes without a reference of its own.
PDEVICE_OBJECT interfaceDevice(const std::u16string& link) {
    std::lock_guard guard(g_pnp);
    for (const auto& i : g_interfaces) {
        if (i.enabled && equalNoCase(i.link, link)) return i.pdo;
    }
    return nullptr;
}

// To be called after a handle on the device has closed. For a zombie it queues a check whether
// that was the last one; other devices need nothing.
void fileClosed(PDEVICE_OBJECT device) {
    DeviceNode* n = record(bottomOfStack(device))->node;
    if (!n) return;
    {
        std::lock_guard guard(g_pnp);
        if (!n->zombie || std::find(g_zombies.begin(), g_zombies.end(), n) == g_zombies.end())
            return;
    }
    // Removal has to run on the plug-and-play thread. Two closes in a row can queue two checks,
    // and the first may delete the node, so the second looks the bare pointer up in the zombie
    // list before using it.
    post([n] {
        bool still;
        {
            std::lock_guard guard(g_pnp);
            still = std::find(g_zombies.begin(), g_zombies.end(), n) != g_zombies.end();
        }
        if (still && stackOpens(n) == 0) finishRemoval(n);
    });
}

// True from the moment removeStack marks the node until finishRemoval unlinks it from the PDO. Any
// device object of the stack can be passed, since the lookup starts from its bottom.
bool deviceRemovalPending(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT bottom = bottomOfStack(device);
    std::lock_guard guard(g_pnp);
    DeviceNode* n = record(bottom)->node;
    return n && n->state == NodeState::Removed;
}

}  // namespace zv::kernel::detail

using namespace zv::kernel::detail;

// ---- host entry points ----------------------------------------------------------------------

namespace zv::kernel {

NTSTATUS createRootDevice(const std::string& hardwareId, std::string* instancePath) {
    return createRootDeviceForService(hardwareId, "", instancePath);
}

NTSTATUS createRootDeviceForService(const std::string& hardwareId, const std::string& service,
                                    std::string* instancePath) {
    if (hardwareId.empty() || hardwareId.size() > 200) return STATUS_INVALID_PARAMETER;
    std::string name;
    // Letters are raised to upper case and characters other than digits, underscore and hyphen
    // become underscores, so "bus\dev.1" gives "BUS_DEV_1". Different IDs can end up with one
    // name; the instance number then keeps them apart, and the registry stores the ID as given.
    for (char c : hardwareId) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        name.push_back(ok ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_');
    }
    NTSTATUS result = STATUS_SUCCESS;
    runOnPnpThread([&] {
        std::string path;
        // Looks for the first instance number without a registry key. A device removed without
        // uninstall keeps its key, and so its number: with 0000 and 0001 present the new one is
        // 0002.
        for (int i = 0; i < 10000; ++i) {
            char inst[8];
            std::snprintf(inst, sizeof inst, "%04d", i);
            path = "ROOT\\" + name + "\\" + inst;
            zv::platform::HKEY k{};
            const std::string key = std::string(kEnumKey) + "\\" + path;
            if (zv::platform::regOpenKey(zv::platform::HKEY_LOCAL_MACHINE, key.c_str(),
                                         zv::platform::KEY_READ,
                                         &k) == zv::platform::ERROR_SUCCESS) {
                zv::platform::regCloseKey(k);
                continue;
            }
            break;
        }
        // The registry values must exist before startNode, which reads Service from there.
        if (!writeMultiString(std::string(kEnumKey) + "\\" + path, "HardwareID", {hardwareId}) ||
            (!service.empty() &&
             !writeString(std::string(kEnumKey) + "\\" + path, "Service", service))) {
            result = STATUS_UNSUCCESSFUL;
            return;
        }
        DeviceNode* n = makeRootNode(path, {hardwareId});
        if (!n) {
            result = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        // Filled in before the start, so the caller learns the path even if the start fails. The
        // node and its registry key remain in that case.
        if (instancePath) *instancePath = path;
        startNode(n);
        if (n->state != NodeState::Started) result = STATUS_PLUGPLAY_NO_DEVICE;
    });
    return result;
}

// Recreates root devices from their registry keys, laid out as ROOT, then name, then instance.
// Devices already in the tree are passed over, so a second call does not duplicate them, and keys
// without hardware IDs are ignored.
void startRegisteredRootDevices() {
    runOnPnpThread([] {
        zv::platform::HKEY root{};
        const std::string rootKey = std::string(kEnumKey) + "\\ROOT";
        if (zv::platform::regOpenKey(zv::platform::HKEY_LOCAL_MACHINE, rootKey.c_str(),
                                     zv::platform::KEY_READ,
                                     &root) != zv::platform::ERROR_SUCCESS) {
            return;
        }
        // Paths are gathered completely before any device starts. Starting can install a driver
        // and change the registry, which could disturb an enumeration that goes by index.
        std::vector<std::string> paths;
        char name[256];
        for (std::uint32_t i = 0;; ++i) {
            // Reset on each pass: it goes in as the buffer's size and comes back as the name's
            // length.
            std::uint32_t size = sizeof name;
            if (zv::platform::regEnumKey(root, i, name, &size) != zv::platform::ERROR_SUCCESS)
                break;
            const std::string id(name, size);
            zv::platform::HKEY dev{};
            if (zv::platform::regOpenKey(root, id.c_str(), zv::platform::KEY_READ, &dev) !=
                zv::platform::ERROR_SUCCESS)
                continue;
            char inst[256];
            for (std::uint32_t j = 0;; ++j) {
                std::uint32_t isize = sizeof inst;
                if (zv::platform::regEnumKey(dev, j, inst, &isize) != zv::platform::ERROR_SUCCESS)
                    break;
                paths.push_back("ROOT\\" + id + "\\" + std::string(inst, isize));
            }
            zv::platform::regCloseKey(dev);
        }
        zv::platform::regCloseKey(root);
        for (const auto& path : paths) {
            if (findNode(path)) continue;
            const auto ids = readMultiString(std::string(kEnumKey) + "\\" + path, "HardwareID");
            if (ids.empty()) continue;
            if (DeviceNode* n = makeRootNode(path, ids)) startNode(n);
        }
    });
}

// Asks every started device of the subtree, children first, whether it may go, and then checks for
// open handles. One refusal or one handle leaves everything in place. uninstall also deletes the
// registry key, which applies to root devices.
NTSTATUS removeDevice(const std::string& instancePath, bool uninstall) {
    NTSTATUS result = STATUS_SUCCESS;
    runOnPnpThread([&] {
        DeviceNode* n = findNode(instancePath);
        if (!n) {
            result = STATUS_NO_SUCH_DEVICE;
            return;
        }
        std::vector<DeviceNode*> queried;
        std::vector<DeviceNode*> subtree;
        {
            std::lock_guard guard(g_pnp);
            subtree = postOrder({n});
        }
        for (DeviceNode* d : subtree) {
            if (d->state != NodeState::Started) continue;
            const NTSTATUS s = pnpIrp(d, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
            // Recorded before the answer is examined, so the device that refused gets the cancel
            // request too.
            queried.push_back(d);
            if (!NT_SUCCESS(s)) {
                result = s;
                break;
            }
        }
        if (NT_SUCCESS(result) && openCount(n) > 0)
            result = STATUS_DEVICE_BUSY;  // an open handle vetoes
        if (!NT_SUCCESS(result)) {
            for (DeviceNode* d : queried) pnpIrp(d, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
            return;
        }
        n->uninstall = uninstall;
        removeStack(n, false);
    });
    return result;
}

// Stops and starts the device with its drivers still attached, then enumerates again to pick up
// changed children. The stop is asked for first, and a refusal is followed by a cancel that leaves
// the device running.
NTSTATUS restartDevice(const std::string& instancePath) {
    NTSTATUS result = STATUS_SUCCESS;
    runOnPnpThread([&] {
        DeviceNode* n = findNode(instancePath);
        if (!n || n->state != NodeState::Started) {
            result = STATUS_NO_SUCH_DEVICE;
            return;
        }
        result = pnpIrp(n, IRP_MN_QUERY_STOP_DEVICE, nullptr);
        if (!NT_SUCCESS(result)) {
            pnpIrp(n, IRP_MN_CANCEL_STOP_DEVICE, nullptr);
            return;
        }
        pnpIrp(n, IRP_MN_STOP_DEVICE, nullptr);
        n->state = NodeState::Stopped;
        result = pnpIrp(n, IRP_MN_START_DEVICE, nullptr);
        if (!NT_SUCCESS(result)) {
            // A device that does not start again is removed with all its children. This frees n,
            // so nothing may use it after this call.
            removeStack(n, false);
            return;
        }
        n->state = NodeState::Started;
        enumerate(n);
    });
    return result;
}

std::vector<std::string> startedDevices() {
    std::vector<std::string> out;
    runOnPnpThread([&] {
        for (DeviceNode* n : startedPostOrder()) out.push_back(n->instancePath);
    });
    std::sort(out.begin(), out.end());
    return out;
}

// Work in one queue can create work in the other, so both are waited for repeatedly, three rounds
// in all. Must not be called from a plug-and-play task: the busy flag would stay set and the wait
// would not end.
void waitForPnpIdle() {
    for (int round = 0; round < 3; ++round) {
        waitForIdleQueues();
        std::unique_lock lock(g_queueMutex);
        g_queueCv.wait(lock, [] { return g_queue.empty() && !g_queueBusy; });
    }
}

// Asks each started device, children first, whether the system may sleep, and stops at the first
// refusal. A true answer changes no power state by itself; setSystemSleep does that.
bool querySystemSleep() {
    bool ok = true;
    runOnPnpThread([&] {
        std::vector<DeviceNode*> queried;
        POWER_STATE sleep;
        sleep.SystemState = PowerSystemSleeping3;
        for (DeviceNode* n : startedPostOrder()) {
            queried.push_back(n);
            if (!NT_SUCCESS(powerIrp(n, IRP_MN_QUERY_POWER, SystemPowerState, sleep))) {
                ok = false;
                break;
            }
        }
        // A set-power request for the working state cancels the query. It goes to the devices
        // asked so far, including the one that refused, parents before children.
        if (!ok) {
            POWER_STATE working;
            working.SystemState = PowerSystemWorking;
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                powerIrp(*it, IRP_MN_SET_POWER, SystemPowerState, working);
            }
        }
    });
    return ok;
}

// Puts children to sleep before the parents they depend on. Answers are not examined, since
// consent is the business of querySystemSleep.
void setSystemSleep() {
    runOnPnpThread([] {
        POWER_STATE sleep;
        sleep.SystemState = PowerSystemSleeping3;
        for (DeviceNode* n : startedPostOrder())
            powerIrp(n, IRP_MN_SET_POWER, SystemPowerState, sleep);
    });
}

void setSystemWorking() {
    runOnPnpThread([] {
        POWER_STATE working;
        working.SystemState = PowerSystemWorking;
        auto nodes = startedPostOrder();
        // The reverse of the sleep order: a bus has to be working before the devices on it are
        // woken.
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            powerIrp(*it, IRP_MN_SET_POWER, SystemPowerState, working);
    });
}

std::vector<std::string> interfaceLinks(const GUID& classGuid) {
    std::vector<std::string> out;
    std::lock_guard guard(g_pnp);
    for (const auto& i : g_interfaces) {
        if (i.enabled && IsEqualGUID(i.guid, classGuid))
            out.push_back("\\\\?\\" + utf8FromU16(i.link.substr(4)));
    }
    return out;
}

}  // namespace zv::kernel

// ---- driver entry points ------------------------------------------------------------------------

namespace {
// Finds a node from its PDO. Device objects higher in the stack have no node in their record, so
// passing one of those gives null.
DeviceNode* nodeOf(PDEVICE_OBJECT pdo) {
    DeviceRecord* r = record(pdo);
    std::lock_guard guard(g_pnp);
    return r ? r->node : nullptr;
}

std::string guidText(const GUID& g) {
    // Braces, 32 digits and 4 hyphens make 38 characters, which fit with the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}
}  // namespace

// Queues a new enumeration of the bus and returns at once, so a driver may call it while handling
// a request. Other relation types are ignored.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations || !pdo) return;
    // The PDO pointer is only compared with those in the tree. If the device has gone by the time
    // the task runs, no node matches and nothing happens.
    post([pdo] {
        std::function<DeviceNode*(const std::vector<DeviceNode*>&)> walk =
            [&](const std::vector<DeviceNode*>& l) -> DeviceNode* {
            for (DeviceNode* n : l) {
                if (n->pdo == pdo) return n;
                if (DeviceNode* c = walk(n->children)) return c;
            }
            return nullptr;
        };
        DeviceNode* n;
        {
            std::lock_guard guard(g_pnp);
            n = walk(g_roots);
        }
        if (n) enumerate(n);
    });
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT pdo) {
    post([pdo] {
        DeviceNode* n = nullptr;
        {
            std::lock_guard guard(g_pnp);
            for (DeviceNode* c : postOrder(g_roots)) {
                if (c->pdo == pdo) n = c;
            }
        }
        if (!n || n->state != NodeState::Started) return;
        ULONG_PTR state = 0;
        if (NT_SUCCESS(pnpIrp(n, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &state)) &&
            (state & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED))) {
            // A device reported as removed is taken out as a surprise removal; one reported just
            // as failed gets an orderly one. With both bits set, the surprise wins.
            removeStack(n, (state & PNP_DEVICE_REMOVED) != 0);
        }
    });
}

// Builds the link from the instance path, the class GUID and the optional reference string, and
// returns it in a new string. Registering the same link again keeps the existing entry with its
// enabled state; a new entry starts disabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* classGuid,
                                   PUNICODE_STRING reference, PUNICODE_STRING link) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) stop("IoRegisterDeviceInterface above PASSIVE_LEVEL");
    DeviceNode* n = nodeOf(pdo);
    if (!n || !classGuid || !link) return STATUS_INVALID_DEVICE_REQUEST;
    std::string path = n->instancePath;
    // Backslashes separate names in a link, so the path is folded into one component:
    // "ROOT\DEV\0000" becomes "ROOT#DEV#0000".
    std::replace(path.begin(), path.end(), '\\', '#');
    std::u16string text = u"\\??\\" + u16FromUtf8(path + "#" + guidText(*classGuid));
    if (reference && reference->Length) text += u"\\" + toU16(reference);
    {
        std::lock_guard guard(g_pnp);
        auto it = std::find_if(g_interfaces.begin(), g_interfaces.end(),
                               [&](const Interface& i) { return equalNoCase(i.link, text); });
        if (it == g_interfaces.end())
            g_interfaces.push_back(Interface{*classGuid, pdo, text, false});
    }
    return makeUnicodeString(text, link);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link, BOOLEAN enable) {
    const std::u16string text = toU16(link);
    std::lock_guard guard(g_pnp);
    for (auto& i : g_interfaces) {
        if (equalNoCase(i.link, text)) {
            i.enabled = enable != FALSE;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Collects the property as bytes in data and then copies it out. Strings are UTF-16 with
// terminator, so "ABC" takes 8 bytes. A property without a value gives
// STATUS_OBJECT_NAME_NOT_FOUND, an unknown one STATUS_INVALID_PARAMETER_2.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                             PVOID buffer, PULONG result) {
    DeviceNode* n = nodeOf(pdo);
    if (!n) return STATUS_INVALID_DEVICE_REQUEST;
    const std::string key = std::string(kEnumKey) + "\\" + n->instancePath;
    std::vector<std::uint8_t> data;
    auto text = [&](const std::optional<std::string>& s) -> bool {
        if (!s) return false;
        std::u16string w = u16FromUtf8(*s);
        w.push_back(0);
        data.resize(w.size() * 2);
        std::memcpy(data.data(), w.data(), data.size());
        return true;
    };
    auto multi = [&](const std::vector<std::string>& v) -> bool {
        if (v.empty()) return false;
        std::u16string w;
        for (const auto& s : v) {
            w += u16FromUtf8(s);
            w.push_back(0);
        }
        w.push_back(0);
        data.resize(w.size() * 2);
        std::memcpy(data.data(), w.data(), data.size());
        return true;
    };
    bool have = false;
    switch (property) {
        case DevicePropertyDeviceDescription:
            have = text(readString(key, "DeviceDesc"));
            break;
        case DevicePropertyHardwareID:
            have = multi(n->hardwareIds);
            break;
        case DevicePropertyCompatibleIDs:
            have = multi(n->compatibleIds);
            break;
        case DevicePropertyClassName:
            have = text(readString(key, "Class"));
            break;
        case DevicePropertyClassGuid:
            have = text(readString(key, "ClassGUID"));
            break;
        case DevicePropertyDriverKeyName:
            have = text(readString(key, "Driver"));
            break;
        case DevicePropertyManufacturer:
            have = text(readString(key, "Mfg"));
            break;
        case DevicePropertyFriendlyName:
            have = text(readString(key, "FriendlyName"));
            break;
        case DevicePropertyPhysicalDeviceObjectName:
            have = text(utf8FromU16(record(pdo)->name));
            break;
        case DevicePropertyEnumeratorName:
            // The part before the first backslash, so "ROOT" for a root device.
            have = text(n->instancePath.substr(0, n->instancePath.find('\\')));
            break;
        case DevicePropertyUINumber:
            if (n->uiNumber != 0xFFFFFFFF) {
                data.resize(4);
                std::memcpy(data.data(), &n->uiNumber, 4);
                have = true;
            }
            break;
        default:
            return STATUS_INVALID_PARAMETER_2;
    }
    if (!have) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Reported before the length check, so a caller can pass length 0, learn the size needed and
    // call again with a large enough buffer.
    if (result) *result = static_cast<ULONG>(data.size());
    if (length < data.size() || !buffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data.data(), data.size());
    return STATUS_SUCCESS;
}

// Opens the device's own parameter key or its driver's key under Class. If both bits are set, the
// device key is the one opened. The driver key depends on the node's Driver value, so it cannot be
// found before a driver has been recorded.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG keyType, ACCESS_MASK, PHANDLE key) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) stop("IoOpenDeviceRegistryKey above PASSIVE_LEVEL");
    DeviceNode* n = nodeOf(pdo);
    if (!n || !key) return STATUS_INVALID_DEVICE_REQUEST;
    const std::string node = std::string(kEnumKey) + "\\" + n->instancePath;
    if (keyType & PLUGPLAY_REGKEY_DEVICE)
        return openKeyHandle(node + "\\Device Parameters", true, key);
    if (keyType & PLUGPLAY_REGKEY_DRIVER) {
        auto driver = readString(node, "Driver");
        if (!driver) return STATUS_OBJECT_NAME_NOT_FOUND;
        return openKeyHandle("SYSTEM\\CurrentControlSet\\Control\\Class\\" + *driver, true, key);
    }
    return STATUS_INVALID_PARAMETER;
}

// ---- power -----------------------------------------------------------------------------------

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }
// PoCallDriver passes power requests on without holding any back, so there is no next one to
// release here.
VOID PoStartNextPowerIrp(PIRP) {}
VOID PoSetSystemState(EXECUTION_STATE flags) {
    if (flags & ES_USER_PRESENT) g_userPresent.fetch_add(1);
}
unsigned zv::kernel::userPresentCount() { return g_userPresent.load(); }

// Records the new device power state and returns the previous one; no request is sent. System
// states and devices without a node give back a zeroed value and record nothing.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE old{};
    if (type != DevicePowerState) return old;
    PDEVICE_OBJECT bottom = bottomOfStack(device);
    std::lock_guard guard(g_pnp);
    DeviceNode* n = record(bottom)->node;
    if (!n) return old;
    old.DeviceState = n->power;
    n->power = state.DeviceState;
    return old;
}

namespace {
// Carries the caller's completion data from PoRequestPowerIrp to powerRequestDone, which deletes
// it. The target is referenced for that time.
struct PowerRequest {
    PDEVICE_OBJECT target;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE complete;
    PVOID context;
};

// Runs when the stack has finished the request. It tells the requester, if a callback was given,
// and releases everything PoRequestPowerIrp set up.
NTSTATUS powerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<PowerRequest*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    if (r->complete) {
        DriverScope scope(driverOfAddress(reinterpret_cast<const void*>(r->complete)));
        r->complete(r->target, r->minor, r->state, r->context, &status);
    }
    dereferenceObject(r->target);
    delete r;
    IoFreeIrp(irp);
    // The IRP has just been freed, so the I/O manager must be told to stop processing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

// Sends a power request to the top of the device's stack without waiting. The outcome arrives
// through the callback, and STATUS_PENDING is returned even if the request completed during the
// call.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE complete, PVOID context, PIRP* irpOut) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) stop("PoRequestPowerIrp above DISPATCH_LEVEL");
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // One location more than the stack needs: the kernel's own completion sits on top.
    PIRP irp;
    {
        DriverScope scope(nullptr);
        irp = allocateIrp(static_cast<CCHAR>(top->StackSize + 1), IrpKind::Allocated);
    }
    // Makes the extra location current: a stack of 3 devices has 4 locations here. The completion
    // routine is stored in the next one down, and the device object set in the extra one is what
    // the routine receives.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION mine = IoGetCurrentIrpStackLocation(irp);
    mine->DeviceObject = pdo;
    auto* r = new PowerRequest{pdo, minor, state, complete, context};
    referenceObject(pdo);
    IoSetCompletionRoutine(irp, powerRequestDone, r, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = state;
    }
    // The status the requester sees if no driver in the stack handles the request, as can happen
    // with a wait-wake on a root device.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Must be stored before the call below, since the IRP may be completed and freed inside it.
    // Neither irp nor r may be used after that.
    if (irpOut) *irpOut = irp;
    IoCallDriver(top, irp);
    dereferenceObject(top);
    return STATUS_PENDING;
}
