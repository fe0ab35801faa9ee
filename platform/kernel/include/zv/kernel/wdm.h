// The kernel interface a driver module is written against: types, structures and routines with
// their Windows names and meanings, served by libzvkernel.so in the driver host. Every routine
// a driver may call is declared here; the host's own interface is zv/kernel/host.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/kernel/ntstatus.h"

// Routines marked this way keep their plain C names and stay visible outside libzvkernel.so, so a
// driver module's references to them can be bound when the module is loaded, whatever visibility
// the library is built with.
#define NTKERNELAPI extern "C" __attribute__((visibility("default")))
#define NTAPI
// Gives a driver's entry point an unmangled name and default visibility, so that it can be looked
// up by that name even in a module built with hidden symbols.
#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

// ---- basic types -------------------------------------------------------------------------

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef std::uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
typedef USHORT* PUSHORT;
// Fixed at 32 bits: on 64-bit Linux a plain long has 64 bits, which would change the layout of
// every structure here that holds a LONG or a ULONG.
typedef std::int32_t LONG;
typedef LONG* PLONG;
typedef std::uint32_t ULONG;
typedef ULONG* PULONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
// Wide enough to hold a pointer, unlike LONG and ULONG, so values that may carry either a number
// or an address use this pair.
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef std::size_t SIZE_T;
// One byte wide, so a masked flag above bit 7 is lost when stored: flags & 0x100 becomes 0.
// Compare with != 0 before assigning.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
// 16 bits, as in Windows, where Linux's own wchar_t has 32. Driver strings are therefore written
// u"..."; an L"..." literal does not convert to PCWSTR.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
typedef CHAR CCHAR;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The two halves overlay QuadPart in little-endian order, and HighPart is signed so that negative
// values split correctly. A relative time-out of 1 ms is -10000, which reads as LowPart 0xFFFFD8F0
// and HighPart -1. The halves are reached through u, not directly.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;

// Compares member by member and stops at the first difference; the eight bytes of Data4 are looked
// at only when the three leading numbers agree.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// ---- interlocked operations ------------------------------------------------------------------

inline LONG InterlockedIncrement(LONG volatile* p) {
    // Returns the value after the addition, whereas InterlockedExchangeAdd returns the value
    // before it; mixing the two up shifts a count by one.
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
// Returns the new value, so exactly one of several threads dropping references sees 0. With a
// count of 2, one caller gets 1 and the other gets 0 and may free the object.
inline LONG InterlockedDecrement(LONG volatile* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Returns the old value: with *p at 5 and v at 3 the result is 5 and *p becomes 8.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
// The returned value is the one before the change, so a caller can tell whether it was the one
// that set a bit: (old & bit) == 0 means it was.
inline LONG InterlockedOr(LONG volatile* p, LONG v) {
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) {
    return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
// Stores exchange only when *p equals comparand, and returns what was found either way; the caller
// knows the store took place when the result equals comparand. With *p at 5, comparand 5 and
// exchange 7 give 5 and leave 7; comparand 4 gives 5 and leaves 5.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On failure the builtin writes the value it found into comparand, and on success the two were
    // equal already, so comparand holds the old value in both cases. The false asks for the strong
    // form: a spurious failure would return comparand without a store, which callers would take
    // for success.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value found
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// The pointer form of InterlockedCompareExchange, with the same rule: a result equal to comparand
// means that the exchange was stored. A common use is to publish an object once, where the loser
// frees its own copy.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- lists ---------------------------------------------------------------------------------

typedef struct _LIST_ENTRY {
    // In a list head, Flink is the first entry and Blink the last. The list is circular, so the
    // last entry's Flink leads back to the head, and a walk ends when it reaches the head's
    // address rather than at null.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Steps back from an embedded field to the structure around it: with the field at offset 16,
// address 0x1010 gives 0x1000. The cast checks nothing, so the field must be the one that was
// linked, and a list head must not be passed as if it were an entry.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// An empty list is a head that points to itself both ways. Insertion and removal rely on this and
// have no null checks, so a zeroed head must be initialized before first use.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Joins the two neighbours and returns TRUE when they are the same node, which means that just the
// head is left. The entry's own links keep their old values, so a second removal would write
// through stale neighbours; initialize the entry again if it may be removed twice.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself, not null, so callers test IsListEmpty first,
// under the same lock as the removal. Paired with InsertTailList it gives first-in, first-out
// order.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// As with RemoveHeadList, an empty list yields the head itself, so test for emptiness before using
// CONTAINING_RECORD on the result.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    // The old last entry has to be read before head->Blink is overwritten. On an empty list it is
    // the head, so last->Flink = entry then sets the head's own Flink and no special case is
    // needed.
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
// Puts the entry in front, so that together with RemoveHeadList the list works as a stack. It can
// also return a request to the front of a queue from which it was just taken.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// ---- counted strings -------------------------------------------------------------------------

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminating zero
    USHORT MaximumLength;  // bytes
    // Not necessarily zero-terminated: code must go by Length, which counts bytes, so the number
    // of characters is Length / sizeof(WCHAR).
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// The 8-bit counterpart of UNICODE_STRING. Bytes and CHAR units coincide here, so the text COM1
// has Length 4, against 8 in the 16-bit form.
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;
typedef const STRING* PCANSI_STRING;

// Copies no text: the string points at the source, which must outlive it and must not be passed to
// RtlFreeUnicodeString. For u"COM1" Length is 8 and MaximumLength 10, the latter counting the
// terminating zero.
NTKERNELAPI VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
NTKERNELAPI VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// Copies no more than the destination's MaximumLength and reports no truncation, so the
// destination needs a buffer of its own, with its size set, before the call.
NTKERNELAPI VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Appends in place and does not grow the buffer: Length plus the source's Length must fit in
// MaximumLength, otherwise an error status is returned. Check the result where a cut-off path
// would name another object.
NTKERNELAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination,
                                                    PCUNICODE_STRING source);
NTKERNELAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTKERNELAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                          BOOLEAN caseInsensitive);
NTKERNELAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                         BOOLEAN caseInsensitive);
// With allocate set, the destination buffer comes from paged pool and is freed with the matching
// RtlFree... routine.
NTKERNELAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                                  BOOLEAN allocate);
NTKERNELAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                                  BOOLEAN allocate);
// For strings whose buffer a conversion routine allocated. A string set up by RtlInitUnicodeString
// points at memory that does not come from pool and must not be passed here.
NTKERNELAPI VOID RtlFreeUnicodeString(PUNICODE_STRING string);
NTKERNELAPI VOID RtlFreeAnsiString(PANSI_STRING string);
NTKERNELAPI NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTKERNELAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
NTKERNELAPI WCHAR RtlUpcaseUnicodeChar(WCHAR c);

// Becomes memcpy, so source and destination must not overlap; shifting data within one buffer
// needs RtlMoveMemory.
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
// Takes the length before the value, the reverse of memset, and the macro swaps them. Passing them
// in memset's order still compiles and fills the wrong number of bytes.
#define RtlFillMemory(d, n, v) __builtin_memset((d), (v), (n))
// True when the blocks are equal, unlike memcmp, which gives 0 for that.
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
// Returns how many leading bytes match, not an ordering: equal blocks give length, so the test for
// equality is a comparison with length, not with 0.
NTKERNELAPI SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T length);

// ---- system version --------------------------------------------------------------------------

typedef struct _OSVERSIONINFOW {
    // The caller sets this to the size of the structure before RtlGetVersion, by the Windows
    // convention for structures that can have longer forms.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// The host answers as a current Windows does (10.0, build 19045).
NTKERNELAPI NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info);
NTKERNELAPI BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csd);

// ---- interrupt request level -------------------------------------------------------------------

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
// The level of DPC routines and of code that holds a spin lock. Code at this level must not block
// in a wait or touch pageable memory, so such work is passed to a work item or a thread.
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

NTKERNELAPI KIRQL KeGetCurrentIrql();
// The previous level goes to oldIrql and has to be handed back to KeLowerIrql; lowering to a fixed
// PASSIVE_LEVEL instead would break a caller that was already raised.
NTKERNELAPI VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
NTKERNELAPI VOID KeLowerIrql(KIRQL newIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel();

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL and then takes the lock, with the former level stored for
// KeReleaseSpinLock. The lock is not recursive: taking it again on the same thread deadlocks. Keep
// oldIrql in a local variable, since a shared one could be overwritten by the next holder.
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
// For code already at DISPATCH_LEVEL, such as a DPC routine: the level is left alone. Pair it with
// KeReleaseSpinLockFromDpcLevel, because KeReleaseSpinLock would set a level that was never saved.
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

NTKERNELAPI VOID KeEnterCriticalRegion();
NTKERNELAPI VOID KeLeaveCriticalRegion();

// Stops the host with a report that names the driver at fault; never returns.
NTKERNELAPI __attribute__((noreturn)) VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2,
                                                        ULONG_PTR p3, ULONG_PTR p4);

// ---- pool ----------------------------------------------------------------------------------

typedef enum _POOL_TYPE {
    // Bit 0 separates the two kinds: the paged types are odd (1 and 5) and the nonpaged ones even
    // (0, 2, 4 and 512). Memory used at DISPATCH_LEVEL must come from a nonpaged type.
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// Returns null on failure, which callers must handle. The contents are not zeroed, so a structure
// needs RtlZeroMemory before its fields are relied upon.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID block, ULONG tag);
NTKERNELAPI VOID ExFreePool(PVOID block);

// A tag written as its four characters, first character in the lowest byte ('SCV2' in a dump).
constexpr ULONG ZvPoolTag(const char (&t)[5]) {
    // The parameter type takes exactly four characters and the terminating zero, so a literal of
    // another length does not compile. "SCV2" gives 0x32564353: 'S' (0x53) lowest, '2' (0x32)
    // highest. Going through UCHAR keeps a character above 0x7F from being sign-extended over the
    // higher bytes.
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}

// ---- dispatcher objects ------------------------------------------------------------------------

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    // Shared by the waitable objects: a positive value lets a wait through. For an event it is the
    // set state, for a semaphore the remaining count. Drivers read it through the KeReadState...
    // routines rather than directly.
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

// A notification event stays set until it is reset and releases all its waiters; a synchronization
// event releases one waiter and clears itself. The timer types below follow the same rule on
// expiry.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// WaitAll is 0 and WaitAny is 1, so a zero passed by habit means waiting for all the objects.
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 } KWAIT_REASON;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef struct _KEVENT {
    // The header comes first here and in KSEMAPHORE, KMUTANT and KTIMER, so a wait routine that
    // receives a bare PVOID can read the header before it knows which object it has. It must stay
    // the first member.
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// The thread structure is left undeclared for drivers. PKTHREAD and PETHREAD are the same pointer
// type here, so no cast is needed between them.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KTHREAD* PRKTHREAD;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, KMUTEX, *PKMUTANT, *PKMUTEX, *PRKMUTEX;

// Not a dispatcher object: it starts with a count instead of a DISPATCHER_HEADER, so it must not
// be passed to KeWaitForSingleObject. Its own Ex... routines are the way to take and release it.
typedef struct _FAST_MUTEX {
    LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

typedef struct _KDPC* PKDPC;
// A function type rather than a pointer, so a driver can declare its routine as KDEFERRED_ROUTINE
// MyDpc; and have the signature checked. The context is the one given to KeInitializeDpc; the two
// system arguments come with each queueing.
typedef VOID KDEFERRED_ROUTINE(PKDPC dpc, PVOID context, PVOID systemArgument1,
                               PVOID systemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // non-null while queued
} KDPC, *PRKDPC;

typedef struct _KTIMER {
    // The timer is itself waitable through this header; the DPC is optional, so a driver may wait
    // on the timer, be called back, or both.
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time of the expiry, 100-ns units
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;  // milliseconds; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state, nonzero when the event was set already. Setting an event twice
// before anyone waits is remembered once, so an event cannot count; a semaphore can.
NTKERNELAPI LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
NTKERNELAPI VOID KeClearEvent(PRKEVENT event);
// Like KeClearEvent, but also reports the state before the reset.
NTKERNELAPI LONG KeResetEvent(PRKEVENT event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT event);

// The count starts between 0 and limit, and a release must not take it past limit; size limit for
// the largest number of outstanding signals.
NTKERNELAPI VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment,
                                    BOOLEAN wait);
NTKERNELAPI LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// The mutex starts free. Its owner may take it again, and then has to release it as many times; a
// release by another thread is an error.
NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX mutex);

NTKERNELAPI VOID ExInitializeFastMutex(PFAST_MUTEX mutex);
NTKERNELAPI VOID ExAcquireFastMutex(PFAST_MUTEX mutex);
NTKERNELAPI VOID ExReleaseFastMutex(PFAST_MUTEX mutex);
NTKERNELAPI BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);

NTKERNELAPI VOID KeInitializeTimer(PKTIMER timer);
NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// dueTime: negative relative, positive absolute system time, in 100-ns units. TRUE when the
// timer was set already.
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// Mixes two units: dueTime is in 100-ns units and periodMs in milliseconds. A first expiry after
// 10 ms and then one every 10 ms takes dueTime -100000 and periodMs 10.
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// FALSE means that the timer was not set, perhaps because it has just expired, and its DPC may
// then still be queued or running. Before freeing memory the DPC uses, cancel the timer and then
// call KeFlushQueuedDpcs.
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER timer);

NTKERNELAPI VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Returns FALSE when the DPC is queued already; the new arguments are then dropped and the routine
// runs once. Data that must not be lost belongs in a queue that the routine drains, not in the
// arguments.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits until every DPC queued before the call has run.
NTKERNELAPI VOID KeFlushQueuedDpcs();

// timeout: null waits without limit; negative relative, positive absolute, in 100-ns units.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                           BOOLEAN alertable, PLARGE_INTEGER timeout);
typedef struct _KWAIT_BLOCK {
    PVOID Object;
} KWAIT_BLOCK, *PKWAIT_BLOCK;
inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;
// The most objects one wait may name. Up to THREAD_WAIT_OBJECTS (3) a caller may pass null for
// waitBlocks; above that it supplies an array with one KWAIT_BLOCK per object.
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
// With WaitAny, success is STATUS_WAIT_0 plus the index of the object that ended the wait, so
// comparing the result with STATUS_SUCCESS recognizes just the first object.
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type,
                                              KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                              BOOLEAN alertable, PLARGE_INTEGER timeout,
                                              PKWAIT_BLOCK waitBlocks);
#define KeWaitForMutexObject KeWaitForSingleObject

// The interval follows the sign rule of the waits: negative is relative. A pause of 50 ms is
// -500000.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                            PLARGE_INTEGER interval);
NTKERNELAPI VOID KeStallExecutionProcessor(ULONG microseconds);

// ---- time --------------------------------------------------------------------------------------

NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER time);  // 100-ns units since 1601
// Counts ticks, not time: multiply by KeQueryTimeIncrement to get 100-ns units. With the default
// increment of 156250, 64 ticks make 10000000 units, which is one second.
NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER ticks);
NTKERNELAPI ULONG KeQueryTimeIncrement();  // 100-ns units per tick
// Runs on from the start and does not follow changes of the system clock, which makes it the
// better base for measuring intervals.
NTKERNELAPI ULONGLONG KeQueryInterruptTime();
NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);

// ---- threads -----------------------------------------------------------------------------------

typedef VOID KSTART_ROUTINE(PVOID context);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

// The handle must be closed with ZwClose. To wait for the thread's end, as an unload routine must
// before its code goes away, first turn the handle into an object with ObReferenceObjectByHandle,
// wait on that object and then dereference it.
NTKERNELAPI NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                                          POBJECT_ATTRIBUTES attributes, HANDLE process,
                                          PCLIENT_ID clientId, PKSTART_ROUTINE start,
                                          PVOID context);
// Does not return, so the thread must release its locks and free its memory before the call;
// destructors of its local objects cannot be relied upon.
NTKERNELAPI __attribute__((noreturn)) NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
NTKERNELAPI PKTHREAD KeGetCurrentThread();
#define PsGetCurrentThread KeGetCurrentThread
NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
NTKERNELAPI HANDLE PsGetCurrentThreadId();

// ---- objects and handles
// -------------------------------------------------------------------------

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// A pointer to the type pointer, so callers pass *PsThreadType to ObReferenceObjectByHandle.
// Giving the expected type makes a handle of another kind fail instead of yielding a pointer that
// is misread.
NTKERNELAPI POBJECT_TYPE* PsThreadType;
NTKERNELAPI POBJECT_TYPE* IoFileObjectType;
NTKERNELAPI POBJECT_TYPE* ExEventObjectType;

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_OPENIF = 0x00000080;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES;

// Stores the name pointer and not the text, so both the UNICODE_STRING and its buffer must stay
// valid until the Zw... call that uses the attributes has returned. With a root handle, the name
// is relative to that key or directory.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->Attributes = attributes;
    p->ObjectName = name;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}

// A successful call adds a reference that the caller gives back with ObDereferenceObject. The
// object then stays valid even after the handle is closed.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                               KPROCESSOR_MODE mode, PVOID* object,
                                               PVOID handleInformation);
NTKERNELAPI VOID ObfReferenceObject(PVOID object);
NTKERNELAPI VOID ObfDereferenceObject(PVOID object);
#define ObReferenceObject ObfReferenceObject
#define ObDereferenceObject ObfDereferenceObject
NTKERNELAPI NTSTATUS ZwClose(HANDLE handle);

// ---- device and driver objects
// --------------------------------------------------------------------

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT driver);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// One signature serves every major function, so a driver can enter the same routine in several
// MajorFunction slots and tell the requests apart by the current stack location.
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT device, PIRP irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
// Entered with the global cancel spin lock held. The routine must release it with
// IoReleaseCancelSpinLock(irp->CancelIrql), and does so before it completes the request.
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT device, PIRP irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion and leaves the request with the
// driver, which must then complete or free it. With another result, a routine that finds
// PendingReturned set passes the mark on with IoMarkIrpPending, unless its dispatch routine waited
// for the request.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
// Equal to IRP_MJ_PNP, the highest code; MajorFunction adds one to it and so has 0x1C (28) slots,
// 0x00 to 0x1B.
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug and play minor functions.
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
// A query asks whether removal is possible and can be refused. It is followed either by the
// removal or by IRP_MN_CANCEL_REMOVE_DEVICE, so a driver must be able to go back to its former
// state.
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
inline constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
inline constexpr UCHAR IRP_MN_EJECT = 0x11;
inline constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
// The hardware is gone already and this cannot be refused. Pending requests are failed here, while
// the device object is kept until the IRP_MN_REMOVE_DEVICE that follows once the open handles are
// closed.
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
inline constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;

// Power minor functions.
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
// The minor codes overlap between major functions: 0x02 is also IRP_MN_REMOVE_DEVICE. A minor code
// has a meaning only together with MajorFunction.
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

inline constexpr ULONG FILE_DEVICE_CONTROLLER = 0x00000004;
inline constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x0000001B;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
inline constexpr ULONG FILE_DEVICE_SMARTCARD = 0x00000031;

inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
inline constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;

inline constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
// Chooses how reads and writes hand over their data: with this flag in AssociatedIrp.SystemBuffer,
// with DO_DIRECT_IO through MdlAddress, with neither in UserBuffer. A device in a stack copies the
// choice of the device below it. Device control requests ignore the flags and follow the method in
// their control code.
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_EXCLUSIVE = 0x00000008;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_DEVICE_HAS_NAME = 0x00000040;
// Set by IoCreateDevice. A device created in an AddDevice routine must have it cleared by the
// driver as its last step, since until then nothing can attach to or open the device.
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_POWER_INRUSH = 0x00004000;

inline constexpr ULONG DRVO_LEGACY_DRIVER = 0x00000002;

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<service>"
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the major function code. DriverEntry fills in the slots the driver supports.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    // Links devices of the same driver, while AttachedDevice links devices of one stack, which
    // usually belong to different drivers. There is no link downwards: a driver has to keep the
    // pointer that IoAttachDeviceToDeviceStack returned.
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;  // the device above in the stack
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    // The driver's own per-device memory, of the size passed to IoCreateDevice. It goes with the
    // device object, so whatever it points to must be released before IoDeleteDevice.
    PVOID DeviceExtension;
    ULONG DeviceType;
    // How many stack locations a request sent to this device needs: one for each driver from here
    // down. Use it as the stackSize for IoAllocateIrp; too small a value leaves the lowest driver
    // without a location.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    USHORT SectorSize;
    PVOID DeviceObjectExtension;  // the kernel's record of the device
};

typedef struct _IO_STATUS_BLOCK {
    // Status and Pointer share their storage, so on a 64-bit system the union is as wide as a
    // pointer and Information starts at offset 8.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // The number of bytes transferred for data requests, but a pointer for some queries: bus
    // relations come back as the address of a DEVICE_RELATIONS. Set it on every path, with 0 on
    // failure, as it decides how much is copied back.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

inline constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr SHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// Sets up a description of the buffer without making it usable: MmBuildMdlForNonPagedPool or
// MmProbeAndLockPages must follow. Undo in reverse, with MmUnlockPages for locked pages and then
// IoFreeMdl.
NTKERNELAPI PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                               BOOLEAN chargeQuota, PIRP irp);
NTKERNELAPI VOID IoFreeMdl(PMDL mdl);
NTKERNELAPI VOID MmBuildMdlForNonPagedPool(PMDL mdl);
NTKERNELAPI VOID MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
NTKERNELAPI VOID MmUnlockPages(PMDL mdl);
// Can return null when no mapping can be made, so the result is checked before use and the request
// is failed in that case.
NTKERNELAPI PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) {
    // The buffer's address is kept as a page base and an offset into it: StartVa 0x7000 with
    // ByteOffset 0x123 gives 0x7123. This is the address in the requester's view; drivers access
    // the data through MmGetSystemAddressForMdlSafe.
    return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}

struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    // Left to the driver, as is FsContext2, for state that belongs to one open. Set it on create
    // and free it on close, since requests may still refer to it during cleanup.
    PVOID FsContext;
    PVOID FsContext2;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
};

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// ---- plug and play and power records
// --------------------------------------------------------------

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE;

// Variable in length: Objects is declared with one element but holds Count. On a 64-bit system the
// array starts at offset 8, so three children take 8 + 3 * 8 = 32 bytes. Each object in the list
// carries a reference taken by the driver that reports it, and the receiver gives it back.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum {
    BusQueryDeviceID,
    // Answered with several strings in one block, each zero-terminated and an extra zero at the
    // end; the device and instance IDs are single strings.
    BusQueryHardwareIDs,
    BusQueryCompatibleIDs,
    BusQueryInstanceID,
    BusQueryDeviceSerialNumber,
    BusQueryContainerID
} BUS_QUERY_ID_TYPE;

typedef enum { DeviceTextDescription, DeviceTextLocationInformation } DEVICE_TEXT_TYPE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // The numbers rise as power falls, so a larger value means a deeper sleep. D0 is 1, not 0,
    // since 0 stands for unspecified.
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE;

// Both members share the storage and nothing in the union tells which is meant; the accompanying
// POWER_STATE_TYPE does. The value 4 is PowerSystemSleeping3 as a system state and PowerDeviceD3
// as a device state.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum {
    PowerActionNone = 0,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4
} POWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    // The 18 one-bit flags and the 14 reserved bits fill exactly one ULONG. A new flag must be
    // taken out of Reserved, or Address and all the fields after it would move.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    // Tells whether the instance ID is unique across the whole system. When it is clear, the ID is
    // unique just below its parent bus and the PnP manager adds to it.
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE: each entry is the highest-powered device state the device can
    // keep in that system state. The seven entries cover 0 to PowerSystemShutdown (6).
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
inline constexpr ULONG PNP_DEVICE_DISABLED = 0x00000001;
inline constexpr ULONG PNP_DEVICE_DONT_DISPLAY_IN_UI = 0x00000002;
inline constexpr ULONG PNP_DEVICE_FAILED = 0x00000004;
inline constexpr ULONG PNP_DEVICE_REMOVED = 0x00000008;
inline constexpr ULONG PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED = 0x00000010;
inline constexpr ULONG PNP_DEVICE_NOT_DISABLEABLE = 0x00000020;

// The common start of an interface that one driver hands to another. Specific interfaces repeat
// these members first and add their functions after them. Context is passed back on each call, and
// the user calls InterfaceDereference when finished.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    VOID (*InterfaceReference)(PVOID context);
    VOID (*InterfaceDereference)(PVOID context);
} INTERFACE, *PINTERFACE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

// ---- requests ----------------------------------------------------------------------------------

inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
// This and the next two bits record in Control for which outcomes the completion routine is to
// run: cancelled, successful or failed.
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The valid member follows from MajorFunction and, for plug-and-play and power requests,
    // MinorFunction. Reading another member reinterprets the same bytes, so decide on the codes
    // first.
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // Both lengths come from the requester. Check them against the structures of the
            // control code before touching the buffer, and report no more than OutputBufferLength
            // in IoStatus.Information.
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID AllocatedResources;
            PVOID AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // The order of members matters: IoCopyCurrentIrpStackLocationToNext copies everything in front
    // of this field. A new member to be passed down must stand before it, and one private to a
    // driver after it.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        // With buffered I/O control, one buffer serves for both input and output. A driver must
        // take what it needs from the input before writing its answer, which overwrites the same
        // bytes.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Carries the pending mark of the location below up to a completion routine, since that
    // location's Control is no longer the current one by then.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    // Exchanged atomically, never by plain assignment, because IoCancelIrp takes it from another
    // thread; see IoSetCancelRoutine.
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    struct {
        union {
            // Shares its storage with DriverContext: linking the request into a list overwrites
            // DriverContext[0] and [1], while [2] and [3] lie beyond the two links and are kept.
            LIST_ENTRY ListEntry;
            PVOID DriverContext[4];
        };
        PETHREAD Thread;
        PIO_STACK_LOCATION CurrentStackLocation;
        PFILE_OBJECT OriginalFileObject;
    } Tail;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    // Locations are used from high addresses to low, so the next lower driver's location is the
    // one before the current. The lowest driver has none and must not call this.
    return irp->Tail.CurrentStackLocation - 1;
}
// Steps back by one so that the step forward in IoCallDriver lands on the same location again:
// from 3 to 4, then back to 3 for the lower driver. Do not combine it with IoSetCompletionRoutine,
// which would then write into this driver's own location and replace the routine the driver above
// set there.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.CurrentStackLocation++;
}
// Lets the creator of a request move into a location of its own, to keep a device or context there
// for its completion routine. The request then needs one location more than the target's
// StackSize.
inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.CurrentStackLocation--;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Stops before CompletionRoutine, so this driver's caller's routine and context are not
    // copied; they would otherwise run twice, once for each location.
    __builtin_memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Control is among the bytes copied, so it is cleared: the invoke bits and the pending mark
    // belong to the current location only.
    next->Control = 0;
}
inline void IoMarkIrpPending(PIRP irp) {
    // Call this before the request is queued or passed to another thread, as it could be completed
    // and gone right after. The dispatch routine must then return STATUS_PENDING.
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
// Writes into the next location, so it comes after IoCopyCurrentIrpStackLocationToNext, which
// clears Control and would wipe the invoke bits, and before IoCallDriver. With all three
// conditions FALSE the routine is not called.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    // The exchange settles the race between cancelling and completing. Clearing with null and
    // getting the old routine back means that this caller owns the request; getting null back
    // means that the cancel routine has been taken and will complete it, so leave the request
    // alone.
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

inline constexpr CCHAR IO_NO_INCREMENT = 0;
inline constexpr CCHAR IO_SERIAL_INCREMENT = 2;

NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize,
                                    PUNICODE_STRING deviceName, ULONG deviceType,
                                    ULONG characteristics, BOOLEAN exclusive,
                                    PDEVICE_OBJECT* device);
// sddl: an SDDL string; a device whose list grants nothing to the world or to authenticated
// users is opened by administrators only.
NTKERNELAPI NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extensionSize,
                                          PUNICODE_STRING deviceName, ULONG deviceType,
                                          ULONG characteristics, BOOLEAN exclusive,
                                          PCUNICODE_STRING sddl, LPCGUID classGuid,
                                          PDEVICE_OBJECT* device);
// The device must be detached from the one below and its links and interfaces withdrawn first. Its
// extension must not be used after this call.
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT device);
// Attaches to the top of the target's stack and returns the device that was there, which need not
// be the target. Requests are forwarded to the returned device; null means failure.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source,
                                                       PDEVICE_OBJECT target);
// Takes the lower device, the one that IoAttachDeviceToDeviceStack returned, not the caller's own.
NTKERNELAPI VOID IoDetachDevice(PDEVICE_OBJECT target);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
// The reference taken is on the file object: releasing it with ObDereferenceObject ends the use of
// the device, so the device pointer must not be used afterwards.
NTKERNELAPI NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access,
                                              PFILE_OBJECT* file, PDEVICE_OBJECT* device);
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link);

NTKERNELAPI PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP irp);
NTKERNELAPI VOID IoReuseIrp(PIRP irp, NTSTATUS status);
NTKERNELAPI VOID IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);
// The request is freed by the kernel when it completes, so the driver must not call IoFreeIrp.
// When the call returns STATUS_PENDING, wait on the event and take the result from status; both
// usually live on the caller's stack and must stay there until then.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                               ULONG inputLength, PVOID output, ULONG outputLength,
                                               BOOLEAN internal, PKEVENT event,
                                               PIO_STATUS_BLOCK status);
NTKERNELAPI PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer,
                                              ULONG length, PLARGE_INTEGER offset, PKEVENT event,
                                              PIO_STATUS_BLOCK status);
NTKERNELAPI PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer,
                                               ULONG length, PLARGE_INTEGER offset,
                                               PIO_STATUS_BLOCK status);
// Moves to the next stack location and calls that device's dispatch routine. The request may be
// complete and freed when this returns, so nothing in it may be read afterwards unless a
// completion routine kept it.
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Set IoStatus before this call, and hold no spin lock during it, as completion routines of the
// drivers above run inside it. The request no longer belongs to the driver afterwards.
NTKERNELAPI VOID IofCompleteRequest(PIRP irp, CCHAR boost);
#define IoCallDriver IofCallDriver
#define IoCompleteRequest IofCompleteRequest
// Asks for cancellation and calls the cancel routine if one is set; FALSE means that there was
// none. The request is not necessarily finished on return, so its owner still waits for
// completion.
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL irql);
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL irql);
NTKERNELAPI BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);

// ---- cancel-safe queues ------------------------------------------------------------------------

typedef struct _IO_CSQ IO_CSQ, *PIO_CSQ;
// Identifies one queued request for IoCsqRemoveIrp. It must stay valid while the request is
// queued, and spares the driver from keeping a pointer to a request that cancellation may already
// have completed.
typedef struct _IO_CSQ_IRP_CONTEXT {
    ULONG Type;
    PIRP Irp;
    PIO_CSQ Csq;
} IO_CSQ_IRP_CONTEXT, *PIO_CSQ_IRP_CONTEXT;

// Called with the queue's lock held, as are the remove and peek callbacks, so they touch the list
// and must not take the lock again. The callback that completes a cancelled request runs without
// it.
typedef VOID IO_CSQ_INSERT_IRP(PIO_CSQ csq, PIRP irp);
typedef NTSTATUS IO_CSQ_INSERT_IRP_EX(PIO_CSQ csq, PIRP irp, PVOID insertContext);
typedef VOID IO_CSQ_REMOVE_IRP(PIO_CSQ csq, PIRP irp);
// A null irp means to start at the head of the queue, otherwise the search goes on behind irp. The
// callback returns a match, or null at the end, without removing it.
typedef PIRP IO_CSQ_PEEK_NEXT_IRP(PIO_CSQ csq, PIRP irp, PVOID peekContext);
typedef VOID IO_CSQ_ACQUIRE_LOCK(PIO_CSQ csq, PKIRQL irql);
typedef VOID IO_CSQ_RELEASE_LOCK(PIO_CSQ csq, KIRQL irql);
typedef VOID IO_CSQ_COMPLETE_CANCELED_IRP(PIO_CSQ csq, PIRP irp);

struct _IO_CSQ {
    ULONG Type;
    IO_CSQ_INSERT_IRP* CsqInsertIrp;
    IO_CSQ_REMOVE_IRP* CsqRemoveIrp;
    IO_CSQ_PEEK_NEXT_IRP* CsqPeekNextIrp;
    IO_CSQ_ACQUIRE_LOCK* CsqAcquireLock;
    IO_CSQ_RELEASE_LOCK* CsqReleaseLock;
    IO_CSQ_COMPLETE_CANCELED_IRP* CsqCompleteCanceledIrp;
    PVOID ReservePointer;  // the insert routine of the Ex form
};

NTKERNELAPI NTSTATUS IoCsqInitialize(PIO_CSQ csq, IO_CSQ_INSERT_IRP* insert,
                                     IO_CSQ_REMOVE_IRP* remove, IO_CSQ_PEEK_NEXT_IRP* peek,
                                     IO_CSQ_ACQUIRE_LOCK* acquire, IO_CSQ_RELEASE_LOCK* release,
                                     IO_CSQ_COMPLETE_CANCELED_IRP* complete);
NTKERNELAPI NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, IO_CSQ_INSERT_IRP_EX* insert,
                                       IO_CSQ_REMOVE_IRP* remove, IO_CSQ_PEEK_NEXT_IRP* peek,
                                       IO_CSQ_ACQUIRE_LOCK* acquire, IO_CSQ_RELEASE_LOCK* release,
                                       IO_CSQ_COMPLETE_CANCELED_IRP* complete);
NTKERNELAPI VOID IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context);
// The insert routine's status; a request cancelled before it was queued is completed as
// cancelled at once (and the status is still the insert routine's).
NTKERNELAPI NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context,
                                      PVOID insertContext);
// Null means that no request matched. One that is returned can no longer be cancelled through the
// queue, and the caller must complete it.
NTKERNELAPI PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext);
// Null means that the request has left the queue, because it was cancelled or removed elsewhere;
// the caller must then not complete it.
NTKERNELAPI PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context);

// ---- remove locks ----------------------------------------------------------------------------

inline constexpr ULONG kRemoveLockTagSlots = 16;
typedef struct _IO_REMOVE_LOCK {
    struct {
        BOOLEAN Removed;
        BOOLEAN Reserved[3];
        // Counts the acquisitions in progress; removal waits on RemoveEvent until the count has
        // run out.
        LONG IoCount;
        KEVENT RemoveEvent;
    } Common;
    struct {
        ULONG Signature;
        ULONG Tags[kRemoveLockTagSlots];  // the tags held, one slot per acquisition
        LONG Counts[kRemoveLockTagSlots];
        KSPIN_LOCK Spin;
    } Dbg;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

NTKERNELAPI VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG maxMinutes,
                                          ULONG highWatermark, ULONG size);
// Fails once removal has begun; the request is then completed with the returned status and the
// lock is not released. The tag must be the same at acquisition and release, for which the IRP
// pointer is the usual choice.
NTKERNELAPI NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, PCSTR file, ULONG line,
                                           ULONG size);
NTKERNELAPI VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG size);
// Used on the removal path, which must itself hold the lock: it bars new acquisitions, gives up
// the caller's own and waits for the rest. After it returns, detach and delete the device.
NTKERNELAPI VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG size);
#define IoInitializeRemoveLock(l, t, m, h) \
    IoInitializeRemoveLockEx((l), (t), (m), (h), sizeof(IO_REMOVE_LOCK))
// Records the place of the call through __FILE__ and __LINE__ and passes the size of the lock as
// the driver was compiled with it.
#define IoAcquireRemoveLock(l, t) \
    IoAcquireRemoveLockEx((l), (PVOID)(t), __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(l, t) IoReleaseRemoveLockEx((l), (PVOID)(t), sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(l, t) \
    IoReleaseRemoveLockAndWaitEx((l), (PVOID)(t), sizeof(IO_REMOVE_LOCK))

// ---- work items ---------------------------------------------------------------------------------

typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT device, PVOID context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue
} WORK_QUEUE_TYPE;

NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
NTKERNELAPI VOID IoFreeWorkItem(PIO_WORKITEM item);
// Moves work from DISPATCH_LEVEL to a thread where it may wait. An item must not be queued again
// before its routine has started, nor freed while it is queued.
NTKERNELAPI VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine,
                                 WORK_QUEUE_TYPE queue, PVOID context);

// ---- device interfaces, properties and registry keys of devices
// -----------------------------------

NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* classGuid,
                                               PUNICODE_STRING referenceString,
                                               PUNICODE_STRING symbolicLinkName);
// Registration alone leaves an interface disabled. Enable it when the device has started and
// disable it on removal, with the link name that IoRegisterDeviceInterface gave.
NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);

typedef enum {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyClassName = 4,
    DevicePropertyClassGuid = 5,
    DevicePropertyDriverKeyName = 6,
    DevicePropertyManufacturer = 7,
    DevicePropertyFriendlyName = 8,
    DevicePropertyPhysicalDeviceObjectName = 14,
    DevicePropertyUINumber = 16,
    DevicePropertyEnumeratorName = 17,
} DEVICE_REGISTRY_PROPERTY;

// When the buffer is too small, resultLength tells the size needed, so a call with length 0 can
// come first. Text properties are WCHAR strings and their lengths are in bytes.
NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT physicalDevice,
                                         DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                         PVOID buffer, PULONG resultLength);

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType,
                                             ACCESS_MASK access, PHANDLE key);

// Tells the PnP manager that the set of children has changed; it then asks the bus again with
// IRP_MN_QUERY_DEVICE_RELATIONS. Update the driver's list of children before calling.
NTKERNELAPI VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT physicalDevice,
                                             DEVICE_RELATION_TYPE type);
NTKERNELAPI VOID IoInvalidateDeviceState(PDEVICE_OBJECT physicalDevice);

// ---- power -----------------------------------------------------------------------------------

typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                    PVOID context, PIO_STATUS_BLOCK status);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
NTKERNELAPI VOID PoStartNextPowerIrp(PIRP irp);
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type,
                                        POWER_STATE state);
// A driver asks for a device power change this way instead of building the request itself. The
// callback runs when the whole stack is through with it, and STATUS_PENDING is the normal
// successful result.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT physicalDevice, UCHAR minor,
                                       POWER_STATE state, PREQUEST_POWER_COMPLETE complete,
                                       PVOID context, PIRP* irp);
typedef ULONG EXECUTION_STATE;
inline constexpr ULONG ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr ULONG ES_USER_PRESENT = 0x00000004;
NTKERNELAPI VOID PoSetSystemState(EXECUTION_STATE flags);

// ---- registry ----------------------------------------------------------------------------------

inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
// READ_CONTROL with the query, enumerate and notify rights: 0x20000 + 0x01 + 0x08 + 0x10.
// KEY_WRITE likewise adds the set-value and create-subkey rights, 0x02 + 0x04, to READ_CONTROL.
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
// A volatile key lives in memory and is gone after a restart; nothing meant to last may be stored
// under it.
inline constexpr ULONG REG_OPTION_VOLATILE = 1;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation
} KEY_VALUE_INFORMATION_CLASS;

// Data starts at offset 12, but sizeof is 16 because of padding. Work out buffers from offsetof: 6
// bytes of data need 18, and a REG_DWORD needs 12 + 4 = 16.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // Counted in bytes from the start of this structure; the name lies between the fixed members
    // and the data. NameLength is in bytes too, and the name has no terminating zero.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    // The longest subkey name, in bytes. With the other maximum lengths it lets a caller allocate
    // one buffer that serves a whole enumeration.
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

NTKERNELAPI NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTKERNELAPI NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                 ULONG titleIndex, PUNICODE_STRING className, ULONG options,
                                 PULONG disposition);
NTKERNELAPI NTSTATUS ZwDeleteKey(HANDLE key);
// A too-short buffer gives an error status and the needed size in resultLength, so callers often
// ask twice. Check both Type and DataLength before using the data, since anything may be stored
// under the name.
NTKERNELAPI NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING name,
                                     KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                                     ULONG length, PULONG resultLength);
NTKERNELAPI NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING name, ULONG titleIndex, ULONG type,
                                   PVOID data, ULONG dataSize);
NTKERNELAPI NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING name);
// Called with index 0, 1, 2 and so on until it returns STATUS_NO_MORE_ENTRIES. Deleting a key
// shifts those behind it, so a loop that deletes stays at the same index or runs backwards.
NTKERNELAPI NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass,
                                    PVOID info, ULONG length, PULONG resultLength);
NTKERNELAPI NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index,
                                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                                         ULONG length, PULONG resultLength);
NTKERNELAPI NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass, PVOID info,
                                ULONG length, PULONG resultLength);
NTKERNELAPI NTSTATUS ZwFlushKey(HANDLE key);

inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
inline constexpr ULONG RTL_REGISTRY_SERVICES = 1;
inline constexpr ULONG RTL_REGISTRY_CONTROL = 2;
inline constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
// This bit and RTL_REGISTRY_OPTIONAL are combined with a base value above. With it, the path
// argument is really an open key handle cast to PCWSTR.
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
inline constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

inline constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;

typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR valueName, ULONG valueType, PVOID valueData,
                                            ULONG valueLength, PVOID context, PVOID entryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// One value to fetch. It goes either to QueryRoutine or, with RTL_QUERY_REGISTRY_DIRECT, straight
// to EntryContext, whose type must then fit the value stored. Zero the whole table first, so that
// the entry behind the last one ends it.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    // The type of the value to use when the registry has none under Name; REG_NONE means that
    // there is no default.
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// The table ends with an entry whose QueryRoutine is null and whose Name is null. With
// RTL_QUERY_REGISTRY_DIRECT a REG_DWORD goes to EntryContext as a ULONG, a string into the
// UNICODE_STRING there (a buffer from paged pool when it has none).
NTKERNELAPI NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path,
                                            PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                            PVOID environment);
NTKERNELAPI NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName,
                                           ULONG valueType, PVOID valueData, ULONG valueLength);

// ---- the loader --------------------------------------------------------------------------------

// serviceKey: "\Registry\Machine\System\CurrentControlSet\Services\<name>".
NTKERNELAPI NTSTATUS ZwLoadDriver(PUNICODE_STRING serviceKey);
NTKERNELAPI NTSTATUS ZwUnloadDriver(PUNICODE_STRING serviceKey);

// ---- event log ---------------------------------------------------------------------------------

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;  // bytes
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    // Declared with one element but extended by the allocation. For three values allocate
    // sizeof(IO_ERROR_LOG_PACKET) + 2 * sizeof(ULONG) and set DumpDataSize to 12.
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

// The limit for the packet with its dump data and strings; it fits the UCHAR entrySize of
// IoAllocateErrorLogEntry, so check a computed size against it before narrowing.
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

// object: a DEVICE_OBJECT or DRIVER_OBJECT. The packet is zeroed; entrySize includes the packet.
NTKERNELAPI PVOID IoAllocateErrorLogEntry(PVOID object, UCHAR entrySize);
// Takes over the packet, which must not be used or freed afterwards; IoFreeErrorLogEntry is for a
// packet that was not written.
NTKERNELAPI VOID IoWriteErrorLogEntry(PVOID entry);
NTKERNELAPI VOID IoFreeErrorLogEntry(PVOID entry);

// ---- WMI ----------------------------------------------------------------------------------------

// There is no WMI in the host: registration succeeds and no WMI request is ever sent.
inline constexpr ULONG WMIREG_ACTION_REGISTER = 1;
inline constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
NTKERNELAPI NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action);

// ---- control codes ------------------------------------------------------------------------------

inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
// The requester's own addresses reach the driver, in Type3InputBuffer and UserBuffer, without a
// copy or a check by the I/O manager, so the driver must validate them itself.
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
// The access part of a control code says which rights the file must have been opened with. The
// values match FILE_READ_DATA and FILE_WRITE_DATA, so they can be compared directly with granted
// rights.
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;
inline constexpr ULONG FILE_READ_DATA = 0x0001;
inline constexpr ULONG FILE_WRITE_DATA = 0x0002;

// Device type from bit 16, access in bits 14 and 15, function in bits 2 to 13, method in bits 0
// and 1. Type 0x22, function 0x800, METHOD_BUFFERED and access 3 give 0x0022E000. Nothing is
// masked, so a function of 0x1000 or more would run into the access bits.
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
// The low two bits hold the method: 0x0022E000 gives 0, METHOD_BUFFERED. It tells where the
// buffers of a request are found.
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }
constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) { return (code & 0xFFFF0000) >> 16; }
