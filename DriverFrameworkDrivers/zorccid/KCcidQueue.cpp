// The command queue of a CCID device: the pending and in-flight lists, the send and receive
// threads, the waits with their time-outs and time extensions, the abort sequence, the
// hold-back of a power-on after an inactive card, interactive commands and the failing of all
// commands.
#include <algorithm>
#include <cstring>
#include <new>

#include "KCcidUsbDevice.h"

namespace zorccid {

// Counts the threads that are inside a sending call of the device. The event m_callersIdle changes
// under the same lock as the count, so the two cannot disagree when one caller leaves while
// another enters.
class CallerScope {
  public:
    explicit CallerScope(KCcidUsbDevice* d) : m_d(d) {
        KIRQL irql;
        KeAcquireSpinLock(&d->m_callersLock, &irql);
        if (d->m_callers++ == 0) KeClearEvent(&d->m_callersIdle);
        KeReleaseSpinLock(&d->m_callersLock, irql);
    }
    ~CallerScope() {
        KIRQL irql;
        KeAcquireSpinLock(&m_d->m_callersLock, &irql);
        if (--m_d->m_callers == 0) KeSetEvent(&m_d->m_callersIdle, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&m_d->m_callersLock, irql);
    }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

  private:
    KCcidUsbDevice* m_d;
};

// What StartInteractiveCommand shares with the PIN thread. The thread deletes the command and
// fills reply; the struct itself lives until ReleaseInteractiveReply has joined the thread, so
// reply is read only after a join.
struct KCcidUsbDevice::PinThread {
    KCcidUsbDevice* device;
    KCcidCommand* command;
    KCcidInteractiveHandler* handler;
    ULONG timeoutMs;
    std::vector<UCHAR> reply;  // the stored interactive reply
    KSystemThread thread;
};

void KCcidUsbDevice::Acquire(KMUTEX* m) {
    KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
}

ULONG KCcidUsbDevice::BusyLimit() const {
    // A reader that names no busy slots counts as taking one command at a time.
    return std::max<ULONG>(1, m_class.MaxBusySlots());
}

// The number is given under the pending lock, so commands stand in the list in the order of their
// numbers. It is one byte and comes round again after 256 commands; replies are matched by slot
// and number together.
UCHAR KCcidUsbDevice::QueueCommand(KCcidCommand* c) {
    KIRQL irql;
    KeAcquireSpinLock(&m_pendingLock, &irql);
    const UCHAR seq = m_sequence++;
    c->SetSeq(seq);
    InsertTailList(&m_pending, &c->m_link);
    KeReleaseSpinLock(&m_pendingLock, irql);
    KeSetEvent(&m_sendEvent, IO_NO_INCREMENT, FALSE);
    return seq;
}

// Takes out the command that may go next, or returns null. With a power-on and a data block queued
// ahead of an abort, the abort leaves first and the other two keep their order. The result is on
// neither list until the caller links it again; both callers hold m_sendMutex, which hides that
// gap from GiveUp.
KCcidCommand* KCcidUsbDevice::PopPending(bool roomInFlight, bool abortOnly) {
    KIRQL irql;
    KeAcquireSpinLock(&m_pendingLock, &irql);
    KCcidCommand* c = nullptr;
    // An abort message goes first and even when the reader is busy: it is what frees the slot.
    for (PLIST_ENTRY e = m_pending.Flink; e != &m_pending; e = e->Flink) {
        KCcidCommand* k = CONTAINING_RECORD(e, KCcidCommand, m_link);
        if (k->Type() == PC_to_RDR_Abort) {
            c = k;
            break;
        }
    }
    if (!c && roomInFlight && !abortOnly && !IsListEmpty(&m_pending))
        c = CONTAINING_RECORD(m_pending.Flink, KCcidCommand, m_link);
    if (c) RemoveEntryList(&c->m_link);
    KeReleaseSpinLock(&m_pendingLock, irql);
    if (c) InitializeListHead(&c->m_link);
    return c;
}

// Whoever unlinks a command has to complete or delete it, so false means that another thread got
// there first. The search compares addresses and does not read c, which in SendLoop may already be
// completed and deleted by then.
bool KCcidUsbDevice::UnlinkInFlight(KCcidCommand* c) {
    KIRQL irql;
    KeAcquireSpinLock(&m_inFlightLock, &irql);
    bool found = false;
    for (PLIST_ENTRY e = m_inFlight.Flink; e != &m_inFlight; e = e->Flink) {
        if (e == &c->m_link) {
            RemoveEntryList(e);
            InitializeListHead(e);
            --m_inFlightCount;
            found = true;
            break;
        }
    }
    KeReleaseSpinLock(&m_inFlightLock, irql);
    return found;
}

void KCcidUsbDevice::StoreReply(UCHAR slot, const UCHAR* bytes, ULONG length) {
    if (slot >= m_slots.size()) return;
    SlotEntry& s = *m_slots[slot];
    KIRQL irql;
    // The lock keeps AttachSlot and DetachSlot from exchanging the buffer during the copy.
    KeAcquireSpinLock(&m_slotLock, &irql);
    // A reply larger than the buffer is cut; the short-reply rule then fails it.
    const ULONG n = std::min(length, s.capacity);
    if (n) std::memcpy(s.reply, bytes, n);
    s.length = n;
    KeReleaseSpinLock(&m_slotLock, irql);
}

// Builds a reply that the reader did not send, in the same ten-byte layout with a data length of
// 0, so that FinishReply handles a local failure like any other reply.
void KCcidUsbDevice::StoreFailure(UCHAR slot, UCHAR seq, UCHAR status, UCHAR error) {
    UCHAR r[kHeaderLength] = {RDR_to_PC_SlotStatus, 0, 0, 0, 0, slot, seq, status, error, 0};
    StoreReply(slot, r, kHeaderLength);
}

// The pointer leads into the live buffer and no lock is held: the bytes last only until the slot's
// next reply or until its buffer is exchanged.
const UCHAR* KCcidUsbDevice::Reply(UCHAR slot) const {
    return slot < m_slots.size() ? m_slots[slot]->reply : nullptr;
}

ULONG KCcidUsbDevice::ReplyLength(UCHAR slot) const {
    return slot < m_slots.size() ? m_slots[slot]->length : 0;
}

// A buffer that cannot hold even a header is passed over for the slot's own one, and the call
// still succeeds. An accepted buffer stays the caller's memory and is written to until DetachSlot
// or another attach replaces it.
NTSTATUS KCcidUsbDevice::AttachSlot(UCHAR slot, KCcidSlotClient* client, UCHAR* buffer,
                                    ULONG capacity) {
    if (slot >= m_slots.size()) return STATUS_INVALID_PARAMETER;
    SlotEntry& s = *m_slots[slot];
    KIRQL irql;
    KeAcquireSpinLock(&m_slotLock, &irql);
    s.client = client;
    if (buffer && capacity >= kHeaderLength) {
        s.reply = buffer;
        s.capacity = capacity;
    } else {
        s.reply = s.own.data();
        s.capacity = static_cast<ULONG>(s.own.size());
    }
    // No reply of the former client shows through to the new one.
    s.length = 0;
    KeReleaseSpinLock(&m_slotLock, irql);
    return STATUS_SUCCESS;
}

// A null client detaches whichever client is attached; otherwise the slot changes only if that
// client still holds it, so a late detach does not remove a successor.
void KCcidUsbDevice::DetachSlot(UCHAR slot, KCcidSlotClient* client) {
    if (slot >= m_slots.size()) return;
    SlotEntry& s = *m_slots[slot];
    KIRQL irql;
    KeAcquireSpinLock(&m_slotLock, &irql);
    const bool leaves = !client || s.client == client;
    if (leaves) {
        s.client = nullptr;
        s.reply = s.own.data();
        s.capacity = static_cast<ULONG>(s.own.size());
        s.length = 0;
    }
    KeReleaseSpinLock(&m_slotLock, irql);
    // Waits until the last running ClientCall is over, so that afterwards the client can be
    // destroyed. It must be outside the slot lock, which the ClientCall destructor needs, and a
    // client must not detach itself from inside such a call, as it would wait for itself.
    if (leaves) KeWaitForSingleObject(&s.clientIdle, Executive, KernelMode, FALSE, nullptr);
}

// Holds the slot's client in place for the length of a call. The lock covers only the look-up and
// the count, so the client is called without it. With a bad slot or no client nothing is counted,
// and the destructor returns early to match.
KCcidUsbDevice::ClientCall::ClientCall(KCcidUsbDevice* device, UCHAR slot) : m_device(device) {
    if (slot >= device->m_slots.size()) return;
    m_entry = device->m_slots[slot].get();
    KIRQL irql;
    KeAcquireSpinLock(&device->m_slotLock, &irql);
    m_client = m_entry->client;
    if (m_client && m_entry->clientCalls++ == 0) KeClearEvent(&m_entry->clientIdle);
    KeReleaseSpinLock(&device->m_slotLock, irql);
}

KCcidUsbDevice::ClientCall::~ClientCall() {
    if (!m_client) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_device->m_slotLock, &irql);
    if (--m_entry->clientCalls == 0) KeSetEvent(&m_entry->clientIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_device->m_slotLock, irql);
}

// The failure is stored before Complete, because the waiter reads the buffer as soon as it wakes.
// After Complete the command may already be deleted by its sender and must not be touched.
void KCcidUsbDevice::FailCommand(KCcidCommand* c) {
    StoreFailure(c->Slot(), c->Seq(), kStatusFailed, kErrorHardware);
    c->Complete();
}

// Fails one command that leaves the queue; the abort message is the receive thread's and goes.
static bool isAbort(KCcidCommand* c) { return c->Type() == PC_to_RDR_Abort; }

// Empties both lists. The send mutex keeps the send thread out, so no command is on its way from
// one list to the other and missed. Ordinary commands are completed for their waiting senders;
// abort messages have no waiter and are deleted here.
void KCcidUsbDevice::FailAllCommands() {
    Acquire(&m_sendMutex);
    while (KCcidCommand* c = PopPending()) {
        if (isAbort(c)) {
            if (c->Slot() < m_slots.size()) m_slots[c->Slot()]->abortPending = false;
            KCcidCommand::Delete(c);
        } else {
            FailCommand(c);
        }
    }
    // One command is taken per round and the lock dropped again, so that storing the failure and
    // waking the sender happen outside it.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&m_inFlightLock, &irql);
        KCcidCommand* c = nullptr;
        if (!IsListEmpty(&m_inFlight)) {
            c = CONTAINING_RECORD(RemoveHeadList(&m_inFlight), KCcidCommand, m_link);
            InitializeListHead(&c->m_link);
            --m_inFlightCount;
        }
        KeReleaseSpinLock(&m_inFlightLock, irql);
        if (!c) break;
        if (isAbort(c)) {
            // The abort whose reply never came: its slot may abort again.
            if (c->Slot() < m_slots.size()) m_slots[c->Slot()]->abortPending = false;
            KCcidCommand::Delete(c);
        } else {
            FailCommand(c);
        }
    }
    KeReleaseMutex(&m_sendMutex, FALSE);
}

// The flag comes first, so that new commands are refused while the clients and then the queued
// commands are failed. Clients are given an error in each case: when a pipe reset succeeded and
// its STATUS_SUCCESS is passed in, they see STATUS_UNSUCCESSFUL.
void KCcidUsbDevice::FailDevice(NTSTATUS status) {
    m_failed = true;
    const NTSTATUS s = NT_ERROR(status) ? status : STATUS_UNSUCCESSFUL;
    for (ULONG n = 0; n < m_slots.size(); ++n) {
        if (ClientCall client{this, static_cast<UCHAR>(n)}) client->FailRequests(s);
    }
    FailAllCommands();
}

// ---- the send thread ----------------------------------------------------------------------

VOID KCcidUsbDevice::SendThread(PVOID self) {
    static_cast<KCcidUsbDevice*>(self)->SendLoop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// One wake-up sends until nothing more may go. Both mutexes are released after each command, which
// gives AbortSlot, GiveUp and FailAllCommands their turn. The order is send mutex first, then the
// interactive one.
void KCcidUsbDevice::SendLoop() {
    PVOID wake[2] = {&m_sendEvent, &m_stopEvent};
    for (;;) {
        KeWaitForMultipleObjects(2, wake, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (m_stopping) return;
        while (!m_stopping) {
            Acquire(&m_sendMutex);
            // While a PIN thread waits for its entry only an abort message goes: it is what ends
            // the entry. The PIN thread wakes this loop again when it lets go.
            LARGE_INTEGER now;
            // A time-out of 0 only tries the mutex. Waiting for it here, with the send mutex held,
            // would shut out AbortSlot, which is needed to end the entry.
            now.QuadPart = 0;
            const bool interactive =
                KeWaitForSingleObject(&m_interactiveMutex, Executive, KernelMode, FALSE, &now) ==
                STATUS_SUCCESS;
            // With a limit of 1 and one command in flight there is no room, so only an abort
            // message is returned; the receive thread sets m_sendEvent when a reply makes room.
            KCcidCommand* c =
                PopPending(static_cast<ULONG>(m_inFlightCount.load()) < BusyLimit(), !interactive);
            if (!c) {
                if (interactive) KeReleaseMutex(&m_interactiveMutex, FALSE);
                KeReleaseMutex(&m_sendMutex, FALSE);
                break;
            }
            {
                KIRQL irql;
                KeAcquireSpinLock(&m_inFlightLock, &irql);
                ++m_inFlightCount;
                InsertTailList(&m_inFlight, &c->m_link);  // before the write: a fast reply finds it
                KeReleaseSpinLock(&m_inFlightLock, irql);
            }
            // A power-on that follows a reply with an inactive card waits for the rest of the hold
            // time, or for the stop. The timer belongs to the device, so the reply may have come
            // from another slot. The send mutex stays held, so nothing else is sent meanwhile.
            if (c->Type() == PC_to_RDR_IccPowerOn && m_holdArmed) {
                PVOID hold[2] = {&m_holdTimer, &m_stopEvent};
                KeWaitForMultipleObjects(2, hold, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         nullptr);
                m_holdArmed = false;
            }
            // Both are read now, because once the write has begun a fast reply can complete the
            // command and c may be deleted before Transfer returns.
            const bool abort = isAbort(c);
            const UCHAR slot = c->Slot();
            // It has to come before the write: MarkSent clears the completed flag and would
            // otherwise wipe out a reply that was already in. The sender's time-out starts here,
            // so time spent in the queue or in the hold does not count.
            if (!abort) c->MarkSent();
            ULONG written = 0;
            const NTSTATUS s = IsRemoving()
                                   ? STATUS_DELETE_PENDING
                                   : m_bulkOut.Transfer(c->Message(), c->MessageLength(), &written);
            if (!NT_SUCCESS(s)) {
                // If the command is no longer in flight, the receive thread has already dealt with
                // it and it must not be completed twice.
                if (UnlinkInFlight(c)) {
                    if (abort) {
                        if (slot < m_slots.size()) m_slots[slot]->abortPending = false;
                        KCcidCommand::Delete(c);
                    } else {
                        FailCommand(c);
                    }
                }
                m_bulkOut.Reset();
            } else {
                KeSetEvent(&m_receiveEvent, IO_NO_INCREMENT, FALSE);
            }
            if (interactive) KeReleaseMutex(&m_interactiveMutex, FALSE);
            KeReleaseMutex(&m_sendMutex, FALSE);
        }
    }
}

// ---- the receive thread ----------------------------------------------------------------

VOID KCcidUsbDevice::ReceiveThread(PVOID self) {
    static_cast<KCcidUsbDevice*>(self)->ReceiveLoop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Turns the reader's multiplier into milliseconds, rounded up. With T=1, m = 3 and a block waiting
// time of 1600000 us give 4800 ms; otherwise the work waiting time counts twice, so m = 1 and
// 960000 us give 1920. The product is formed in 64 bits and capped at 32. A result of 0 grants
// nothing, and the sender's wait ends as planned.
ULONG KCcidUsbDevice::ExtensionMs(UCHAR slot, UCHAR m) const {
    const ULONG level = m_class.ExchangeLevel();
    ClientCall client{const_cast<KCcidUsbDevice*>(this), slot};
    const ULONG protocol = client ? client->SelectedProtocol() : 0;
    if (level == 0 || (level == 0x10000 && protocol == SCARD_PROTOCOL_T1)) return 0;
    if (!client) return 0;
    const ULONGLONG ms =
        protocol == SCARD_PROTOCOL_T1
            ? (static_cast<ULONGLONG>(m) * client->BlockWaitingTimeUs() + 999) / 1000
            : (2ULL * m * client->WorkWaitingTimeUs() + 999) / 1000;
    return static_cast<ULONG>(std::min<ULONGLONG>(ms, 0xFFFFFFFFULL));
}

// Reads on into the receive buffer until want bytes are there; a failure fails the device.
NTSTATUS KCcidUsbDevice::ReadMore(ULONG* have, ULONG want) {
    while (*have < want) {
        ULONG got = 0;
        const NTSTATUS s = m_bulkIn.Transfer(m_receive.data() + *have,
                                             static_cast<ULONG>(m_receive.size()) - *have, &got);
        // A stop leaves without failing the device. A cancelled read fails it and leaves the pipe
        // alone, while other errors and a removal also reset the pipe.
        if (m_stopping) return STATUS_CANCELLED;
        if (s == STATUS_CANCELLED) {
            FailDevice(STATUS_CANCELLED);
            return s;
        }
        if (!NT_SUCCESS(s) || IsRemoving()) {
            FailDevice(m_bulkIn.Reset());
            // A read that succeeded during removal must still return an error, or ReceiveLoop
            // would go on with a partial reply.
            return NT_SUCCESS(s) ? STATUS_DELETE_PENDING : s;
        }
        *have += got;
    }
    return STATUS_SUCCESS;
}

// Reads only while commands are in flight. After FailDevice the lists have been emptied, so the
// continue normally leads out of the inner loop and back to the wait.
void KCcidUsbDevice::ReceiveLoop() {
    PVOID wake[2] = {&m_receiveEvent, &m_stopEvent};
    for (;;) {
        KeWaitForMultipleObjects(2, wake, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (m_stopping) return;
        while (!m_stopping && m_inFlightCount.load() > 0) {
            // A delay of 0 is skipped, but a small one is raised: 10 ms become 75 with the default
            // minimum.
            if (m_readDelay) KSleepMs(std::max(m_readDelay, MinimumWaitMs()));
            ULONG have = 0;
            const NTSTATUS s =
                m_bulkIn.Transfer(m_receive.data(), static_cast<ULONG>(m_receive.size()), &have);
            if (m_stopping) return;
            if (s == STATUS_CANCELLED) {
                FailDevice(STATUS_CANCELLED);
                continue;
            }
            if (!NT_SUCCESS(s) || IsRemoving()) {
                FailDevice(m_bulkIn.Reset());
                continue;
            }
            if (have == 0) continue;
            ULONG total = 0;
            const NTSTATUS checked =
                CheckReply(m_receive.data(), have, static_cast<ULONG>(m_receive.size()),
                           static_cast<ULONG>(m_slots.size()), &total);
            if (!NT_SUCCESS(checked)) {
                if (have < kHeaderLength) m_bulkIn.Reset();  // a broken transfer: clear the pipe
                FailDevice(checked);
                continue;
            }
            const UCHAR* r = m_receive.data();
            if (!NT_SUCCESS(ReadMore(&have, total))) {
                if (m_stopping) return;
                continue;
            }
            const UCHAR slot = ReplyHeader::Slot(r), seq = ReplyHeader::Seq(r);
            KCcidCommand* c = nullptr;
            KIRQL irql;
            KeAcquireSpinLock(&m_inFlightLock, &irql);
            // Slot and number must both match. The late reply to a command that GiveUp has taken
            // out finds no partner, unless its number is in use again, and is dropped below.
            for (PLIST_ENTRY e = m_inFlight.Flink; e != &m_inFlight; e = e->Flink) {
                KCcidCommand* k = CONTAINING_RECORD(e, KCcidCommand, m_link);
                if (k->Slot() == slot && k->Seq() == seq) {
                    c = k;
                    break;
                }
            }
            // The in-flight lock stays held while the time is added, since otherwise GiveUp could
            // unlink the command and its sender delete it. ExtensionMs takes the slot lock inside,
            // so the in-flight lock must not be requested under the slot lock, and the client
            // methods it calls must not wait.
            if (c && ReplyHeader::CommandStatus(r) == 2) {
                // More time: the command stays in flight.
                c->AddExtension(ExtensionMs(slot, ReplyHeader::Error(r)));
                KeReleaseSpinLock(&m_inFlightLock, irql);
                continue;
            }
            if (c) {
                RemoveEntryList(&c->m_link);
                InitializeListHead(&c->m_link);
                --m_inFlightCount;
            }
            KeReleaseSpinLock(&m_inFlightLock, irql);
            if (!c) continue;  // a reply that matches nothing is dropped
            // The negative value makes the time relative, in units of 100 ns: 100000 is 10 ms. The
            // hold is armed before the sender is woken, so that a power-on it sends at once
            // already meets it.
            if (ReplyHeader::IccStatus(r) == 1) {
                LARGE_INTEGER due;
                due.QuadPart = -static_cast<LONGLONG>(m_emvWaitTime);
                KeSetTimer(&m_holdTimer, due, nullptr);
                m_holdArmed = true;
            }
            SlotEntry& entry = *m_slots[slot];
            if (isAbort(c)) {
                // The abort's own reply frees it and never takes the place of the aborted
                // command's reply in the slot's buffer.
                if (entry.abortSeq == seq) entry.abortPending = false;
                KCcidCommand::Delete(c);
            } else {
                StoreReply(slot, r, total);
                c->Complete();
            }
            // A place in the reader is free again, so the send thread may have something to send.
            KeSetEvent(&m_sendEvent, IO_NO_INCREMENT, FALSE);
        }
    }
}

// ---- waits, abort and interactive commands ------------------------------------------------

void KCcidUsbDevice::AbortSlot(UCHAR slot) {
    if (!m_abortSupported || slot >= m_slots.size()) return;
    SlotEntry& s = *m_slots[slot];
    // Test and set are one step, so two callers cannot both start an abort for the slot.
    if (s.abortPending.exchange(true)) return;
    KCcidCommand* c = KCcidCommand::Make(PC_to_RDR_Abort, slot, 0);
    if (!c) {
        s.abortPending = false;
        return;
    }
    // Held across both halves of the abort: the send thread cannot write the bulk message before
    // abortSeq is stored and the control request has been made.
    Acquire(&m_sendMutex);
    // The control request has to carry the number of the bulk message so that the reader can pair
    // them: number 0x2A on slot 1 gives the value 0x2A01.
    s.abortSeq = QueueCommand(c);
    ULONG none = 0;
    const NTSTATUS r =
        IsRemoving() ? STATUS_DELETE_PENDING
                     : m_usb.ControlRequest(URB_FUNCTION_CLASS_INTERFACE, false, kRequestAbort,
                                            static_cast<USHORT>(s.abortSeq << 8 | slot),
                                            m_interfaceNumber, nullptr, &none);
    if (!NT_SUCCESS(r)) s.abortPending = false;
    KeReleaseMutex(&m_sendMutex, FALSE);
}

// Ends a command that the reader does not answer. On return it is on neither list and completed,
// so its sender may delete it.
void KCcidUsbDevice::GiveUp(KCcidCommand* c) {
    const UCHAR slot = c->Slot();
    Acquire(&m_sendMutex);  // the send thread is not writing it now
    bool mine = UnlinkInFlight(c);
    if (!mine) {
        // Still pending (a full reader): it leaves the pending list.
        KIRQL irql;
        KeAcquireSpinLock(&m_pendingLock, &irql);
        for (PLIST_ENTRY e = m_pending.Flink; e != &m_pending; e = e->Flink) {
            if (e == &c->m_link) {
                RemoveEntryList(e);
                InitializeListHead(e);
                mine = true;
                break;
            }
        }
        KeReleaseSpinLock(&m_pendingLock, irql);
    }
    if (mine) {
        // To the caller this is a mute card, unlike the hardware error that FailCommand stores.
        StoreFailure(slot, c->Seq(), static_cast<UCHAR>(kStatusFailed | 1), kErrorMute);
        c->Complete();
        // The slot's abort message goes too, so that the slot may abort again and the reader's
        // busy slots are not held by a reply that never comes.
        SlotEntry& s = *m_slots[slot];
        if (s.abortPending) {
            KCcidCommand* abort = nullptr;
            // The abort message may be written already or still be waiting. The lists are searched
            // one after the other, and the held send mutex keeps it from moving between them
            // meanwhile.
            for (bool inFlight : {true, false}) {
                KSPIN_LOCK* lock = inFlight ? &m_inFlightLock : &m_pendingLock;
                LIST_ENTRY* list = inFlight ? &m_inFlight : &m_pending;
                KIRQL irql;
                KeAcquireSpinLock(lock, &irql);
                for (PLIST_ENTRY e = list->Flink; e != list && !abort; e = e->Flink) {
                    KCcidCommand* k = CONTAINING_RECORD(e, KCcidCommand, m_link);
                    if (isAbort(k) && k->Slot() == slot && k->Seq() == s.abortSeq) {
                        RemoveEntryList(e);
                        InitializeListHead(e);
                        if (inFlight) --m_inFlightCount;
                        abort = k;
                    }
                }
                KeReleaseSpinLock(lock, irql);
            }
            if (abort) {
                s.abortPending = false;
                KCcidCommand::Delete(abort);
            }
        }
        KeSetEvent(&m_sendEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseMutex(&m_sendMutex, FALSE);
    // Not found: the receive thread has it and completes it at once.
    c->WaitReply(0);
}

// Judges the stored reply and corrects it in place, so a later look through Reply sees the
// corrected bytes. It returns the card-state code, and 1 also when the slot is out of range or not
// even a header is stored.
UCHAR KCcidUsbDevice::FinishReply(KCcidCommand* c, bool timedOut, std::vector<UCHAR>* copy) {
    const UCHAR slot = c->Slot();
    if (slot >= m_slots.size()) return 1;
    SlotEntry& s = *m_slots[slot];
    UCHAR code = 1;
    bool changed = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_slotLock, &irql);
    if (s.length >= kHeaderLength) {
        UCHAR* r = s.reply;
        // After a time-out the reader's "aborted" is a mute card to the caller.
        if (timedOut && ReplyHeader::CommandStatus(r) == 1 &&
            ReplyHeader::Error(r) == kErrorAborted)
            r[8] = kErrorMute;
        // The short-reply rule: fewer bytes than the header names is a mute card.
        if (s.length < static_cast<ULONGLONG>(ReplyHeader::Length(r)) + kHeaderLength) {
            // A header that names 20 data bytes needs 30 in all, so 25 stored bytes end up here.
            // The two card-status bits stay as the reader sent them.
            r[7] = static_cast<UCHAR>((r[7] & 0x03) | kStatusFailed);
            r[8] = kErrorMute;
        }
        code = CardStateCode(r);
        if (!c->KeepsCardState()) {
            changed = code != s.cardState;
            s.cardState = code;
        }
        if (copy) copy->assign(r, r + s.length);
    }
    KeReleaseSpinLock(&m_slotLock, irql);
    // Reported after the lock is released, because ClientCall takes the same spin lock and would
    // hang on it.
    if (changed) {
        if (ClientCall client{this, slot}) client->CardStateChanged(code);
    }
    return code;
}

// Sends a command and blocks until it is answered, aborted or given up. The command remains the
// caller's to delete, and the reply lies in the slot's buffer. False stands for card-state code 1
// or a refused command.
bool KCcidUsbDevice::SendCommandAndWait(KCcidCommand* c, ULONG timeoutMs) {
    CallerScope inside(this);
    // Zero stays zero, as it means no limit; adding the delta would turn it into a short wait.
    if (timeoutMs) timeoutMs += m_timeoutDelta;
    if (m_failed || !m_queueRunning || c->Slot() >= m_slots.size()) {
        if (c->Slot() < m_slots.size()) {
            FailCommand(c);
        } else {
            c->Complete();
        }
        return false;
    }
    QueueCommand(c);
    bool timedOut = false;
    if (!c->Wait(timeoutMs)) {
        timedOut = true;
        AbortSlot(c->Slot());
        // Bounded: a reader silent also after the abort (or without abort support) does not
        // hold its caller for good.
        if (!c->WaitReply(std::max(m_timeoutDelta, MinimumWaitMs()))) GiveUp(c);
    }
    return FinishReply(c, timedOut, nullptr) != 1;
}

VOID KCcidUsbDevice::PinThreadBody(PVOID context) {
    auto* p = static_cast<PinThread*>(context);
    KCcidUsbDevice* d = p->device;
    KCcidCommand* c = p->command;
    // The interactive mutex only once the command is out: the send thread needs it to send.
    c->WaitSent();
    d->Acquire(&d->m_interactiveMutex);
    bool timedOut = false;
    if (!c->WaitReply(p->timeoutMs)) {
        timedOut = true;
        // Not held across the abort: the send thread may wait for it holding the send mutex.
        KeReleaseMutex(&d->m_interactiveMutex, FALSE);
        KeSetEvent(&d->m_sendEvent, IO_NO_INCREMENT, FALSE);
        d->AbortSlot(c->Slot());
        if (!c->WaitReply(std::max(d->m_timeoutDelta, MinimumWaitMs()))) d->GiveUp(c);
        d->Acquire(&d->m_interactiveMutex);
    }
    std::vector<UCHAR> reply;
    d->FinishReply(c, timedOut, &reply);
    // The handler runs with the interactive mutex held, so no ordinary command is sent before it
    // has dealt with the entry.
    const bool finished =
        p->handler->HandleFinishIRP(reply.data(), static_cast<ULONG>(reply.size()));
    // Only an unfinished entry keeps its reply; after a finished one InteractiveReply returns an
    // empty vector.
    if (!finished) p->reply = std::move(reply);
    p->handler->InteractiveDone(finished);
    KCcidCommand::Delete(c);
    p->command = nullptr;
    KeReleaseMutex(&d->m_interactiveMutex, FALSE);
    KeSetEvent(&d->m_sendEvent, IO_NO_INCREMENT, FALSE);  // what waited behind the entry goes
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Takes over the command on every path, so the caller must not touch it afterwards. The handler is
// called only after STATUS_PENDING. A refused command returns STATUS_SUCCESS with the failure
// stored in the slot's buffer, if the slot exists.
NTSTATUS KCcidUsbDevice::StartInteractiveCommand(KCcidCommand* c, ULONG timeoutMs,
                                                 KCcidInteractiveHandler* handler) {
    CallerScope inside(this);
    if (timeoutMs) timeoutMs += m_timeoutDelta;
    if (m_failed || !m_queueRunning || c->Slot() >= m_slots.size()) {
        if (c->Slot() < m_slots.size()) FailCommand(c);
        KCcidCommand::Delete(c);
        return STATUS_SUCCESS;
    }
    // There is one place for a PIN thread, so an earlier one is waited for and its reply discarded
    // first.
    ReleaseInteractiveReply();
    auto* p = new (std::nothrow) PinThread{this, c, handler, timeoutMs, {}, {}};
    if (!p) {
        KCcidCommand::Delete(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QueueCommand(c);
    const NTSTATUS s = p->thread.Start(PinThreadBody, p);
    if (!NT_SUCCESS(s)) {
        // Without its thread the command still ends: waited for here.
        c->Wait(0);
        KCcidCommand::Delete(c);
        delete p;
        return s;
    }
    m_pin = p;
    return STATUS_PENDING;
}

// Blocks until the entry has ended, so the handler must not call it from its callbacks, which run
// on the PIN thread. The reply is copied and can be fetched again until it is released.
std::vector<UCHAR> KCcidUsbDevice::InteractiveReply() {
    if (!m_pin) return {};
    m_pin->thread.Join();
    return m_pin->reply;
}

void KCcidUsbDevice::ReleaseInteractiveReply() {
    PinThread* p = m_pin;
    m_pin = nullptr;
    if (!p) return;
    p->thread.Join();
    delete p;
}

// ---- interrupt messages ------------------------------------------------------------------

void KCcidUsbDevice::InterruptHandler(PVOID self, const UCHAR* data, ULONG length) {
    static_cast<KCcidUsbDevice*>(self)->OnInterrupt(data, length);
}

void KCcidUsbDevice::OnInterrupt(const UCHAR* data, ULONG length) {
    if (!data || length == 0) return;
    if (data[0] == RDR_to_PC_NotifySlotChange) {
        for (ULONG n = 0; n < m_slots.size(); ++n) {
            // Each slot has two bits from byte 1 on, the lower for presence and the upper for a
            // change. A byte of 0x03 says that slot 0 changed and holds a card; slot 5 uses bits 2
            // and 3 of byte 2. Both bits share a byte, so one length check covers them.
            const ULONG bit = 2 * n;
            if (1 + (bit + 1) / 8 >= length) break;  // the message names no further slot
            const bool changed = data[1 + (bit + 1) / 8] & (1 << ((bit + 1) % 8));
            const bool present = data[1 + bit / 8] & (1 << (bit % 8));
            if (!changed) continue;
            if (ClientCall client{this, static_cast<UCHAR>(n)}) client->PresenceChanged(present);
        }
        return;
    }
    if (data[0] == RDR_to_PC_HardwareError) return;
    // Other messages are not tied to a slot here, so each attached client gets the whole message.
    for (ULONG n = 0; n < m_slots.size(); ++n) {
        if (ClientCall client{this, static_cast<UCHAR>(n)})
            client->HandleNotification(data, length);
    }
}

}  // namespace zorccid
