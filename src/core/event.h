// Event objects: 32 event bits, a wake-up handle that one wait can watch
// together with an attached byte-arrival source, and a re-entrant lock that
// also guards the object lists naming this object as their lock holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/wake.h"

constexpr uint32_t EVSTAT_SIGNALED = 0x10;
constexpr uint32_t EVSTAT_TERMINATED = 0x20;
constexpr uint32_t EVSTAT_VALID = 0x100;
constexpr uint32_t EVSTAT_THREAD_ENDED = 0x200;

constexpr uint32_t EV_TERMINATE = 0x80000000u;  // EVENT_TERMINATE
constexpr uint32_t EV_HANDLE1 = 0x20000000u;    // EVENT_HANDLE1

struct EventObj;
// Releases a record that begins with an EventObj once its last reference is
// gone (its signalling handle is already closed).
using EventFreeFn = void (*)(EventObj *ev);

struct EventObj {
    uint32_t Pending = 0;                     // under Lock; bit 31 = terminate
    std::atomic<uint32_t> EnableMask{0};
    std::atomic<uint32_t> Status{EVSTAT_VALID};  // written under Lock
    int32_t WaitCount = 0;                    // under Lock
    PlatWakeSource *Handles[2] = {};          // own handle, attached source
    std::recursive_mutex Lock;

    // Whether Handles[0] is signalled (under Lock): a set on a signalled
    // handle then costs no system call.
    bool HandleSignaled = false;
    // The owner holds one reference; a worker thread holds another while it
    // runs, so a thread that outlives its stop never sees freed memory.
    std::atomic<int32_t> Refs{1};
    EventFreeFn Free = nullptr;               // null: a plain EventObj
};

EventObj *EventCreate();
// Sets up the event part of a record that begins with an EventObj and was
// allocated by the caller (worker threads); free releases the whole record.
// 0, or -1 when no signalling handle can be had.
int32_t EventInit(EventObj *ev, EventFreeFn free);
// Drops the owner's reference and sets it to null.
void EventDestroy(EventObj **ev);
// Extra references for whoever must keep the object alive on its own.
void EventRetain(EventObj *ev);
void EventRelease(EventObj *ev);

uint32_t EventGetMask(const EventObj *ev);
void EventSetMask(EventObj *ev, uint32_t mask);
void EventSet(EventObj *ev, uint32_t bits);
void EventSetHeld(EventObj *ev, uint32_t bits);
void EventReset(EventObj *ev, uint32_t bits);
// timeout in ms, 0 = no limit
uint32_t EventWait(EventObj *ev, uint32_t timeout);
// What a wait would return at once, without blocking: the pending bits (and
// the terminate state, which stays), or 0 when nothing is pending. For a
// thread that knows it has work left and must not sleep, yet has to see a
// stop or a command.
uint32_t EventTake(EventObj *ev);
uint32_t EventStatus(EventObj *ev);
// Attach (or detach with nullptr) another owner's wake source.
int32_t EventAttachHandle(EventObj *ev, PlatWakeSource *source);
void EventLock(EventObj *ev);
void EventUnlock(EventObj *ev);
