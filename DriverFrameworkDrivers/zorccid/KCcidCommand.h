// One queued CCID message: made for one exchange by its sender and deleted by it after the
// wait (the abort sequence's own message belongs to the receive thread).
#pragma once

#include <atomic>

#include "ccid_messages.h"

namespace zorccid {

class KCcidCommand {
  public:
    // The 10-byte header and dataLength bytes behind it; null when the pool has no room.
    static KCcidCommand* Make(UCHAR type, UCHAR slot, ULONG dataLength, UCHAR byte7 = 0,
                              USHORT level = 0);
    static void Delete(KCcidCommand* c);

    UCHAR* Message() { return m_message; }
    ULONG MessageLength() const { return kHeaderLength + m_dataLength; }
    UCHAR* Data() { return m_message + kHeaderLength; }
    UCHAR Type() const { return m_message[0]; }
    UCHAR Slot() const { return m_message[5]; }
    UCHAR Seq() const { return m_message[6]; }
    void SetSeq(UCHAR seq) { m_message[6] = seq; }

    // Waits without limit for the first signal (sent, or failed before it was sent); then true
    // when already completed, else waits timeoutMs (0: no limit), extended while the reader
    // asks for time.
    bool Wait(ULONG timeoutMs);
    void WaitSent();
    bool WaitReply(ULONG timeoutMs);
    // The first signal of the send thread.
    void MarkSent();
    // The reply (or a failure) is stored.
    void Complete();
    bool Completed() const { return m_completed.load() != 0; }
    void AddExtension(ULONG ms) { m_extension.fetch_add(ms); }
    // The reply leaves the slot's card-state code as it was (a power-down that only prepares
    // a reset).
    void KeepCardState() { m_keepCardState = true; }
    bool KeepsCardState() const { return m_keepCardState; }

    LIST_ENTRY m_link;  // the pending list, later the in-flight list

  private:
    KCcidCommand() = default;
    KEVENT m_event;
    std::atomic<ULONG> m_extension{0};
    std::atomic<UCHAR> m_completed{0};
    std::atomic<int> m_signalling{0};  // signallers inside MarkSent or Complete
    ULONG m_dataLength = 0;
    bool m_keepCardState = false;
    UCHAR m_message[1];
};

// Every bounded wait and every delay of the driver is at least this long (five clock ticks).
ULONG MinimumWaitMs();
void ComputeMinimumWaitMs();

}  // namespace zorccid
