// Wake sources on Windows: manual-reset events, waited on together with
// WaitForMultipleObjects. A set releases every wait blocked at that moment,
// whatever a reset does afterwards.
#include <new>

#include "platform/windows/wake_win.h"

bool WakeSourceInit(PlatWakeSource *source, const WakeSourceHooks *hooks)
{
    source->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    source->Hooks = hooks;
    return source->Event != nullptr;
}

PlatWakeSource *PlatWakeSourceCreate()
{
    auto *source = new (std::nothrow) PlatWakeSource;
    if (source && !WakeSourceInit(source, nullptr)) {
        delete source;
        return nullptr;
    }
    return source;
}

void PlatWakeSourceSignal(PlatWakeSource *source)
{
    // Hooked sources are set by the system, so a hand signal does nothing to them.
    if (source && !source->Hooks)
        SetEvent(source->Event);
}

void PlatWakeSourceReset(PlatWakeSource *source)
{
    if (!source)
        return;
    if (source->Hooks)
        source->Hooks->Reset(source);
    else
        ResetEvent(source->Event);
}

int32_t PlatWakeSourceWaitCount(PlatWakeSource *source)
{
    // Only waits that pass this source as first are counted, and hooked sources always report 0.
    return source && !source->Hooks ? source->Waiting.load(std::memory_order_relaxed) : 0;
}

PlatWakeSource *PlatWakeSourceRetain(PlatWakeSource *source)
{
    if (source)
        source->Refs.fetch_add(1, std::memory_order_relaxed);
    return source;
}

void PlatWakeSourceDestroy(PlatWakeSource **source)
{
    if (!source || !*source)
        return;
    PlatWakeSource *s = *source;
    *source = nullptr;
    // Only the release of the last reference frees the record; a hooked record goes to its Free
    // hook instead of delete.
    if (s->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (s->Event)
        CloseHandle(s->Event);
    if (s->Hooks)
        s->Hooks->Free(s);
    else
        delete s;
}

int32_t PlatWaitTwo(PlatWakeSource *first, PlatWakeSource *second, uint32_t timeout)
{
    HANDLE handles[2];
    DWORD n = 0;
    if (first)
        handles[n++] = first->Event;
    if (second)
        handles[n++] = second->Event;
    // With no sources there is nothing to wait on, so this returns at once without blocking.
    if (n == 0)
        return PLAT_WAIT_TIMEOUT;
    for (PlatWakeSource *s : {first, second})
        if (s && s->Hooks)
            s->Hooks->Prepare(s);
    if (first)
        first->Waiting.fetch_add(1, std::memory_order_relaxed);
    // A timeout of 0 waits without limit.
    DWORD r = WaitForMultipleObjects(n, handles, FALSE, timeout == 0 ? INFINITE : timeout);
    if (first)
        first->Waiting.fetch_sub(1, std::memory_order_relaxed);
    // With first null the single handle is second's event, so index 0 means the second source:
    // PlatWaitTwo(nullptr, s, 0) signalled returns PLAT_WAIT_SECOND.
    if (r == WAIT_OBJECT_0)
        return first ? PLAT_WAIT_FIRST : PLAT_WAIT_SECOND;
    if (r == WAIT_OBJECT_0 + 1)
        return PLAT_WAIT_SECOND;
    // A failed wait is reported as a timeout, too.
    return PLAT_WAIT_TIMEOUT;
}
