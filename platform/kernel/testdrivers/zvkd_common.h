// Helpers the test drivers share.
#pragma once

#include <cstring>

#include "zv/kernel/wdm.h"

namespace zvkd {

// Gives the drivers one way to end a request, move 32-bit values through unaligned buffers, wait
// for a lower driver and read a setting from the registry. Completing a request hands it away, so
// complete returns its own copy of the status instead of reading the request again. forwardAndWait
// and signalled work as a pair through an event on the waiting thread's stack.
inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline ULONG readU32(const void* p) {
    ULONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void writeU32(void* p, ULONG v) { std::memcpy(p, &v, sizeof v); }

// Passes a request down and waits for it there (START and the like).
inline NTSTATUS signalled(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The returned status stops completion at this driver, so the request stays with the caller of
    // forwardAndWait, which must complete it itself.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS forwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signalled, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// A u32 value of the service's Parameters key; fallback when absent.
inline ULONG serviceParameter(PUNICODE_STRING registryPath, const WCHAR* name, ULONG fallback) {
    ULONG value = fallback;
    WCHAR path[256] = {};
    const std::size_t n = registryPath->Length / sizeof(WCHAR);
    static const WCHAR kSuffix[] = u"\\Parameters";
    // The suffix size counts its zero, 12 characters in all, so a path of up to 243 characters
    // passes.
    if (n + sizeof kSuffix / sizeof(WCHAR) >= 256) return fallback;
    std::memcpy(path, registryPath->Buffer, n * sizeof(WCHAR));
    std::memcpy(path + n, kSuffix, sizeof kSuffix);
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof fallback;
    RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr,
                           nullptr);
    return value;
}

}  // namespace zvkd
