/*
 * Implements event objects: setters record enabled bits in Pending and signal the own wake handle,
 * and waiters take the pending bits or block on that handle together with an attached source.
 * Terminate is sticky: once set it replaces all pending bits, and every later wait or take returns
 * it until EventReset clears that bit. References count owners; the last release closes the handle
 * and frees the record through Free or delete. All state changes run under the recursive Lock, so
 * code already holding it through EventLock may still call EventSet.
 */
#include "core/event.h"

#include <new>

namespace {

// Covers EVSTAT_SIGNALED and EVSTAT_TERMINATED; EVSTAT_VALID and EVSTAT_THREAD_ENDED lie outside
// and survive every clear.
constexpr uint32_t kStatusWakeBits = 0xF0;  // EVSTAT_SIGNALED, EVSTAT_TERMINATED, ...

using Guard = std::lock_guard<std::recursive_mutex>;

// The helpers below run under ev->Lock.

void SignalHandle(EventObj *ev)
{
    if (!ev->HandleSignaled) {
        PlatWakeSourceSignal(ev->Handles[0]);
        ev->HandleSignaled = true;
    }
}

void ResetHandle(EventObj *ev)
{
    if (ev->HandleSignaled) {
        PlatWakeSourceReset(ev->Handles[0]);
        ev->HandleSignaled = false;
    }
}

void ClearWakeStatus(EventObj *ev)
{
    ev->Status.fetch_and(~kStatusWakeBits, std::memory_order_relaxed);
}

// Takes what a wait returns from the pending bits; the terminate state stays.
uint32_t TakePending(EventObj *ev)
{
    // Pending and the handle are left as they are, so every later wait returns EV_TERMINATE at
    // once.
    if (ev->Pending & EV_TERMINATE) {
        ev->Status.fetch_or(EVSTAT_TERMINATED, std::memory_order_relaxed);
        return EV_TERMINATE;
    }
    uint32_t bits = ev->Pending;
    ev->Pending = 0;
    ResetHandle(ev);
    return bits;
}

}  // namespace

int32_t EventInit(EventObj *ev, EventFreeFn free)
{
    if (!ev)
        return -1;
    ev->Handles[0] = PlatWakeSourceCreate();
    if (!ev->Handles[0])
        return -1;
    ev->Free = free;
    return 0;
}

EventObj *EventCreate()
{
    auto *ev = new (std::nothrow) EventObj;
    if (ev && EventInit(ev, nullptr) != 0) {
        delete ev;
        return nullptr;
    }
    return ev;
}

void EventRetain(EventObj *ev)
{
    if (ev)
        ev->Refs.fetch_add(1, std::memory_order_relaxed);
}

void EventRelease(EventObj *ev)
{
    // Only the caller that drops the count from 1 to 0 frees; acq_rel orders the other holders'
    // writes before it.
    if (!ev || ev->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    PlatWakeSourceDestroy(&ev->Handles[0]);
    if (ev->Free)
        ev->Free(ev);
    else
        delete ev;
}

void EventDestroy(EventObj **ev)
{
    if (!ev || !*ev)
        return;
    EventObj *obj = *ev;
    *ev = nullptr;
    EventRelease(obj);
}

uint32_t EventGetMask(const EventObj *ev)
{
    return ev ? ev->EnableMask.load(std::memory_order_relaxed) : 0;
}

void EventSetMask(EventObj *ev, uint32_t mask)
{
    if (ev)
        ev->EnableMask.store(mask, std::memory_order_relaxed);
}

void EventSetHeld(EventObj *ev, uint32_t bits)
{
    if (!ev || bits == 0)
        return;
    if (bits & EV_TERMINATE) {
        ev->Pending = EV_TERMINATE;
        ev->Status.fetch_or(EVSTAT_TERMINATED, std::memory_order_relaxed);
        SignalHandle(ev);
    } else if (bits & ev->EnableMask.load(std::memory_order_relaxed)) {
        ev->Pending |= bits;
        ev->Status.fetch_or(EVSTAT_SIGNALED, std::memory_order_relaxed);
        SignalHandle(ev);
    }
}

void EventSet(EventObj *ev, uint32_t bits)
{
    if (!ev || bits == 0)
        return;
    Guard g(ev->Lock);
    EventSetHeld(ev, bits);
}

void EventReset(EventObj *ev, uint32_t bits)
{
    if (!ev || bits == 0)
        return;
    Guard g(ev->Lock);
    ev->Pending &= ~bits;
    // The handle and wake status clear only once no bit is left.
    if (ev->Pending == 0) {
        ResetHandle(ev);
        ClearWakeStatus(ev);
    }
}

uint32_t EventWait(EventObj *ev, uint32_t timeout)
{
    if (!ev)
        return 0;
    PlatWakeSource *attached = nullptr;
    {
        Guard g(ev->Lock);
        uint32_t bits = TakePending(ev);
        if (bits != 0)
            return bits;
        ClearWakeStatus(ev);
        // Our own reference: the owner may detach and destroy the source
        // while we block.
        if (ev->WaitCount == 2)
            attached = PlatWakeSourceRetain(ev->Handles[1]);
    }

    uint32_t result = 0;
    // Blocking happens outside the lock so setters can proceed; another taker may empty Pending
    // first, so a wake can still return 0.
    int32_t woke = PlatWaitTwo(ev->Handles[0], attached, timeout);
    if (woke != PLAT_WAIT_TIMEOUT) {
        Guard g(ev->Lock);
        result = TakePending(ev);
        // A source detached during the wait no longer speaks for this object.
        if (result != EV_TERMINATE && woke == PLAT_WAIT_SECOND && attached == ev->Handles[1]) {
            result |= EV_HANDLE1;
            // Reset so the same arrival does not end the next wait too.
            PlatWakeSourceReset(attached);
        }
    }
    PlatWakeSourceDestroy(&attached);
    return result;
}

uint32_t EventTake(EventObj *ev)
{
    if (!ev)
        return 0;
    Guard g(ev->Lock);
    uint32_t bits = TakePending(ev);
    if (bits == 0)
        ClearWakeStatus(ev);
    return bits;
}

uint32_t EventStatus(EventObj *ev)
{
    if (!ev)
        return 0;
    Guard g(ev->Lock);
    return ev->Status.load(std::memory_order_relaxed);
}

int32_t EventAttachHandle(EventObj *ev, PlatWakeSource *source)
{
    if (!ev)
        return -1;
    Guard g(ev->Lock);
    ev->Handles[1] = source;
    ev->WaitCount = source ? 2 : 1;
    return 0;
}

void EventLock(EventObj *ev)
{
    if (ev)
        ev->Lock.lock();
}

void EventUnlock(EventObj *ev)
{
    if (ev)
        ev->Lock.unlock();
}
