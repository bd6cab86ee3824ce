// Event objects: 32 event bits, a wake-up handle that one wait can watch
// together with an attached byte-arrival source, and a re-entrant lock that
// also guards the object lists naming this object as their lock holder.
#pragma once

#include <cstdint>

#include "platform/wake.h"

constexpr uint32_t EVSTAT_SIGNALED = 0x10;
constexpr uint32_t EVSTAT_TERMINATED = 0x20;
constexpr uint32_t EVSTAT_VALID = 0x100;
constexpr uint32_t EVSTAT_THREAD_ENDED = 0x200;

constexpr uint32_t EV_TERMINATE = 0x80000000u;  // EVENT_TERMINATE
constexpr uint32_t EV_HANDLE1 = 0x20000000u;    // EVENT_HANDLE1

struct EventObj;  // defined in event.cpp; DrvThread extends it

EventObj *EventCreate();
void EventDestroy(EventObj **ev);
uint32_t EventGetMask(const EventObj *ev);
void EventSetMask(EventObj *ev, uint32_t mask);
void EventSet(EventObj *ev, uint32_t bits);
void EventSetHeld(EventObj *ev, uint32_t bits);
void EventReset(EventObj *ev, uint32_t bits);
// timeout in ms, 0 = no limit
uint32_t EventWait(EventObj *ev, uint32_t timeout);
uint32_t EventStatus(EventObj *ev);
// Attach (or detach with nullptr) another owner's wake source.
int32_t EventAttachHandle(EventObj *ev, PlatWakeSource *source);
void EventLock(EventObj *ev);
void EventUnlock(EventObj *ev);
