// An in-process broker of small integer life-cycle messages, and the resource bookkeeper that
// listens to it. Subscribing, sending and unsubscribing belong to start-up and shut-down, which
// run on one thread.
#pragma once

#include <cstdint>

#include "zvcrypt/Blob.h"

namespace zvcrypt {

class zvMessageClient {
  public:
    explicit zvMessageClient(int mask) : m_mask(mask) {}
    virtual ~zvMessageClient();
    zvMessageClient(const zvMessageClient&) = delete;
    zvMessageClient& operator=(const zvMessageClient&) = delete;

    // Called for every message whose bits all lie in the mask.
    virtual int zvMessageAction(int message) = 0;
    int getMask() const { return m_mask; }

  private:
    int m_mask;
};

class zvMessage {
  public:
    // The process broker, made on first call (again after a message 8 has ended it).
    static zvMessage* instance();
    virtual ~zvMessage();

    // Replays the history the client's mask covers, then adds the client.
    bool subscribe(zvMessageClient* client);
    bool unsubscribe(zvMessageClient* client);
    // Message 8 (the logger ending) also ends the broker.
    int send(int message);

  private:
    zvMessage() = default;
};

// Reports every resource still registered, on the messages it receives (4 and 8) and when the
// last instance ends; tells the logger the name registered for a handle (a thread id).
class zvResManInit : public zvMessageClient {
  public:
    zvResManInit();
    ~zvResManInit() override;

    int zvMessageAction(int message) override;
    static Blob handleName(uintptr_t handle);

    static void registerHandle(uintptr_t handle, const char* name);
    static void unregisterHandle(uintptr_t handle);
    static void registerMemory(const void* block, const char* name);
    static void unregisterMemory(const void* block);
    static void registerBlob(const Blob& blob);
};

}  // namespace zvcrypt
