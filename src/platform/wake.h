// Wake sources: something a wait on an event object can watch beside the
// event's own signalling handle. A transport hands one out so that bytes
// arriving from the adapter wake the device thread.
//
// Every source is manual-reset: once woken it stays woken until it is reset,
// so a wake that happens between a look at the event bits and the blocking
// wait is never missed.
#pragma once

#include <cstdint>

struct PlatWakeSource;  // opaque; created by the platform layer

// A source that its owner signals and resets by hand. Event objects use one
// as their own signalling handle; owners without a file descriptor (and
// tests) use one as an attached source. Null when the system has no handle
// left.
PlatWakeSource *PlatWakeSourceCreate();
// Wakes the source (a source made from a descriptor ignores this).
void PlatWakeSourceSignal(PlatWakeSource *source);
// Returns a woken source to the quiet state: a hand-signalled one is reset;
// one made from a descriptor forgets the arrivals it has reported, so only
// bytes that arrive afterwards wake it again.
void PlatWakeSourceReset(PlatWakeSource *source);

// Waits blocked on a hand-signalled source at this moment (0 for a source
// made from a descriptor): lets a test know its threads really wait.
int32_t PlatWakeSourceWaitCount(PlatWakeSource *source);

// Sources are shared: a wait that found a source under some lock and blocks
// on it after releasing that lock holds its own reference, so the owner may
// destroy the source meanwhile. Each retain is paired with one destroy.
PlatWakeSource *PlatWakeSourceRetain(PlatWakeSource *source);
// Drops the caller's reference and sets it to null; the source goes when the
// last reference does. A null reference does nothing.
void PlatWakeSourceDestroy(PlatWakeSource **source);

constexpr int32_t PLAT_WAIT_TIMEOUT = 0;
constexpr int32_t PLAT_WAIT_FIRST = 1;
constexpr int32_t PLAT_WAIT_SECOND = 2;

// Blocks until first or second (may be null) is woken, or timeout ms pass
// (0: no limit). When both are woken, first is reported. Nothing is reset.
// A signal releases every wait blocked on the source at that moment, even
// when another of them resets it before this one runs.
int32_t PlatWaitTwo(PlatWakeSource *first, PlatWakeSource *second, uint32_t timeout);
