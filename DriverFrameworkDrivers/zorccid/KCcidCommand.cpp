/*
 * Creates, signals and frees one CCID message together with the state its sender waits on. Make
 * puts the object and its message bytes into a single pool block, which is why Delete has to
 * release it. The sender waits twice on one auto-reset event: WaitSent takes the signal of
 * MarkSent, and WaitReply takes that of Complete. When both come before the sender wakes they
 * merge into one, and the completed flag then stands in for the second.
 */
#include "KCcidCommand.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "zv/kclass/kclass.h"

namespace zorccid {
namespace {
constexpr ULONG kTag = ZvPoolTag("CcCm");
ULONG g_minimumWaitMs = 75;
}  // namespace

// The tick is in units of 100 ns and the division truncates: 156250 gives 15, hence 75 ms.
void ComputeMinimumWaitMs() { g_minimumWaitMs = 5 * (KeQueryTimeIncrement() / 10000); }
ULONG MinimumWaitMs() { return g_minimumWaitMs; }

KCcidCommand* KCcidCommand::Make(UCHAR type, UCHAR slot, ULONG dataLength, UCHAR byte7,
                                 USHORT level) {
    if (dataLength > kMaxMessageLength) return nullptr;
    void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(KCcidCommand) + kHeaderLength + dataLength,
                                    kTag);
    if (!p) return nullptr;
    auto* c = new (p) KCcidCommand;
    KeInitializeEvent(&c->m_event, SynchronizationEvent, FALSE);
    InitializeListHead(&c->m_link);
    c->m_dataLength = dataLength;
    std::memset(c->m_message, 0, kHeaderLength + dataLength);
    c->m_message[0] = type;
    putLe32(c->m_message + 1, dataLength);
    c->m_message[5] = slot;
    c->m_message[7] = byte7;
    putLe16(c->m_message + 8, level);
    return c;
}

void KCcidCommand::Delete(KCcidCommand* c) {
    if (!c) return;
    // A completion seen by the flag may still be inside its signal of the event.
    while (c->m_signalling.load() != 0) std::this_thread::yield();
    c->~KCcidCommand();
    ExFreePoolWithTag(c, kTag);
}

void KCcidCommand::MarkSent() {
    ++m_signalling;
    m_completed = 0;
    KeSetEvent(&m_event, IO_NO_INCREMENT, FALSE);
    --m_signalling;
}

void KCcidCommand::Complete() {
    ++m_signalling;
    m_completed = 1;
    KeSetEvent(&m_event, IO_NO_INCREMENT, FALSE);
    --m_signalling;
}

void KCcidCommand::WaitSent() {
    KeWaitForSingleObject(&m_event, Executive, KernelMode, FALSE, nullptr);
}

bool KCcidCommand::WaitReply(ULONG timeoutMs) {
    if (m_completed) return true;
    LARGE_INTEGER t = KRelativeMs(timeoutMs);
    if (KeWaitForSingleObject(&m_event, Executive, KernelMode, FALSE, timeoutMs ? &t : nullptr) ==
        STATUS_SUCCESS)
        return true;
    // The wait ran out. Time granted meanwhile is taken once and starts a new wait: 2000 ms
    // granted during a wait of 1000 allow 3000 in total. Without a grant the flag decides, as the
    // reply may have come just now.
    for (;;) {
        const ULONG granted = m_extension.exchange(0);
        if (granted == 0) return m_completed != 0;
        t = KRelativeMs(std::max(MinimumWaitMs(), granted));
        if (KeWaitForSingleObject(&m_event, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
            return true;
    }
}

bool KCcidCommand::Wait(ULONG timeoutMs) {
    WaitSent();
    return WaitReply(timeoutMs);
}

}  // namespace zorccid
