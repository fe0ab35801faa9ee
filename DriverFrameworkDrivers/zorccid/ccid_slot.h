// What the queue asks of a slot's reader device (the reader object and its protocol handler
// attach here): the protocol and waiting times for time extensions, card-state changes,
// presence, failing its requests and vendor notifications; and of an interactive command's
// handler.
#pragma once

#include "zv/kernel/wdm.h"

namespace zorccid {

inline constexpr ULONG SCARD_PROTOCOL_T0 = 1;
inline constexpr ULONG SCARD_PROTOCOL_T1 = 2;

class KCcidSlotClient {
  public:
    virtual ~KCcidSlotClient() = default;
    virtual ULONG SelectedProtocol() const = 0;
    virtual ULONG BlockWaitingTimeUs() const = 0;  // T=1 BWT
    virtual ULONG WorkWaitingTimeUs() const = 0;   // T=0 WT
    // The slot's card-state code changed (6 active, 2 inactive, 0 no card, 1 failed).
    virtual void CardStateChanged(UCHAR code) = 0;
    // NotifySlotChange: a card came or went.
    virtual void PresenceChanged(bool present) = 0;
    // The device failed: the requests queued at the reader end with this status.
    virtual void FailRequests(NTSTATUS status) = 0;
    virtual void HandleNotification(const UCHAR* message, ULONG length) = 0;
};

// The handler that started an interactive (PIN) command.
class KCcidInteractiveHandler {
  public:
    virtual ~KCcidInteractiveHandler() = default;
    // true: the reply finished the request; false: it is kept as the interactive reply.
    virtual bool HandleFinishIRP(const UCHAR* reply, ULONG length) = 0;
    // The interactive state after the reply: lowered by 16 (kept) or 0 (finished).
    virtual void InteractiveDone(bool finished) = 0;
};

}  // namespace zorccid
