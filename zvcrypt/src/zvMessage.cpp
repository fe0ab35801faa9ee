/*
 * Carries integer messages to subscribed clients and keeps a record of open handles, memory blocks
 * and blobs. send() adds the message to a history and calls the clients whose mask covers it,
 * while subscribe() replays that history so that a late client catches up. Message 8 ends the
 * broker together with its client list and history. The record keeper is itself a client and logs
 * the handles and memory still registered when it is called. Its registries live from the first
 * zvResManInit to the last, under one lock; outside that time registering and unregistering do
 * nothing.
 */
#include "zvcrypt/zvMessage.h"

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "LogInit.h"
#include "zvcrypt/zvCritSec.h"
#include "zvcrypt/zvLog.h"

namespace zvcrypt {
namespace {

// Made on first use and dropped with the broker; start-up and shut-down run on one thread.
zvMessage* g_broker = nullptr;
std::vector<zvMessageClient*>* g_clients = nullptr;
std::vector<int>* g_history = nullptr;

// Every bit of the message must be in the mask: 12 covers 4, 8 and 12, but not 1 or 9.
bool covers(int mask, int message) { return (mask | message) == mask; }

}  // namespace

zvMessageClient::~zvMessageClient() { zvMessage::instance()->unsubscribe(this); }

zvMessage* zvMessage::instance() {
    // After message 8 the next call makes a fresh broker, with an empty history and no clients.
    if (!g_broker) g_broker = new zvMessage();
    return g_broker;
}

zvMessage::~zvMessage() {
    delete g_clients;
    g_clients = nullptr;
    delete g_history;
    g_history = nullptr;
}

bool zvMessage::subscribe(zvMessageClient* client) {
    if (!client) return false;
    if (g_history) {
        // A copy, because a client may call send() from its action and so grow the vector under
        // the loop.
        const std::vector<int> replay = *g_history;
        for (int m : replay)
            if (covers(client->getMask(), m)) client->zvMessageAction(m);
    }
    if (!g_clients) g_clients = new std::vector<zvMessageClient*>();
    // A client added twice is called twice, and one unsubscribe() removes both entries.
    g_clients->push_back(client);
    return true;
}

bool zvMessage::unsubscribe(zvMessageClient* client) {
    if (!client) return false;
    if (g_clients) {
        std::erase(*g_clients, client);
        if (g_clients->empty()) {
            delete g_clients;
            g_clients = nullptr;
        }
    }
    return true;
}

int zvMessage::send(int message) {
    if (!g_history) g_history = new std::vector<int>();
    // Recorded before delivery: a client that subscribes from within an action gets this message
    // by replay and, as it is not in the copied list, gets it once.
    g_history->push_back(message);
    if (g_clients) {
        // A client may unsubscribe while it is called: deliver to the list as it was.
        const std::vector<zvMessageClient*> clients = *g_clients;
        for (zvMessageClient* c : clients) {
            if (!covers(c->getMask(), message)) continue;
            zvDebugOut("->CALLING zvMessageAction %p", static_cast<void*>(c));
            c->zvMessageAction(message);
        }
    }
    if (message == 8 && g_broker == this) {
        // The object is gone after this, so neither the rest of this function nor the caller may
        // use it.
        g_broker = nullptr;
        delete this;
    }
    return 1;
}

namespace {

struct Registries {
    std::map<const void*, std::string> memory;
    std::map<uintptr_t, Blob> handles;
    std::list<Blob> blobs;
};

int g_resManInstances = 0;
Registries* g_registries = nullptr;

// Guards the registries; made before any other thread can ask for a handle name.
zvCritSec& registryLock() {
    // Never deleted, so that static objects destroyed at exit can still take the lock.
    static zvCritSec* lock = new zvCritSec();
    return *lock;
}

}  // namespace

zvResManInit::zvResManInit() : zvMessageClient(12) {
    if (g_resManInstances++ == 0) {
        SyncObjectLocker<zvCritSec> guard(registryLock());
        g_registries = new Registries();
    }
    // Comes after the registries exist and the lock is released, because the replay may call
    // zvMessageAction() at once, which takes the same lock and reads them.
    zvMessage::instance()->subscribe(this);
}

zvResManInit::~zvResManInit() {
    // Only the last instance logs what is left and frees the registries. The base class destructor
    // then unsubscribes the instance.
    if (--g_resManInstances == 0) {
        SyncObjectLocker<zvCritSec> guard(registryLock());
        if (g_registries) {
            for (Blob& b : g_registries->blobs) b.release();
            for (const auto& [handle, name] : g_registries->handles)
                zvDebugOut("[zvResMan]\tdtor Handle (0x%016lX) %s stayed open",
                           static_cast<unsigned long>(handle), name.text());
            for (const auto& [block, name] : g_registries->memory)
                zvDebugOut("[zvResMan]\tdtor memory (0x%016lX) %s stayed open",
                           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)),
                           name.c_str());
            delete g_registries;
            g_registries = nullptr;
        }
    }
}

int zvResManInit::zvMessageAction(int) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    if (!g_registries) {
        zvDebugOut("[zvResman] mpHandleList==NULL");
        return 1;
    }
    for (const auto& [handle, name] : g_registries->handles)
        zvDebugOut(
            "[zvResMan]\tzvResManInit::zvMessageAction:  Handle (0x%016lX = %ld) %s stayed open",
            static_cast<unsigned long>(handle), static_cast<long>(handle), name.text());
    for (const auto& [block, name] : g_registries->memory)
        zvDebugOut(
            "[zvResMan]\tzvResManInit::zvMessageAction:  memory (0x%016lX = %ld) %s stayed open",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)),
            static_cast<long>(reinterpret_cast<intptr_t>(block)), name.c_str());
    return 1;
}

Blob zvResManInit::handleName(uintptr_t handle) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    if (!g_registries) {
        zvDebugOut("[zvResman] mpHandleList==NULL");
        return Blob("noting found mpHandleList==NULL");
    }
    auto it = g_registries->handles.find(handle);
    if (it == g_registries->handles.end()) return Blob("nothing found");
    return it->second;
}

void zvResManInit::registerHandle(uintptr_t handle, const char* name) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    // Registering a handle again replaces its name, and a null name is stored as empty text.
    if (g_registries) g_registries->handles.insert_or_assign(handle, Blob(name ? name : ""));
}

void zvResManInit::unregisterHandle(uintptr_t handle) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    if (g_registries) g_registries->handles.erase(handle);
}

void zvResManInit::registerMemory(const void* block, const char* name) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    if (g_registries) g_registries->memory.insert_or_assign(block, name ? name : "");
}

void zvResManInit::unregisterMemory(const void* block) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    if (g_registries) g_registries->memory.erase(block);
}

void zvResManInit::registerBlob(const Blob& blob) {
    SyncObjectLocker<zvCritSec> guard(registryLock());
    if (g_registries) g_registries->blobs.push_back(blob);
}

// The library's one bookkeeper; the logger (made by the counter above) outlives it.
zvResManInit g_resMan;

}  // namespace zvcrypt
