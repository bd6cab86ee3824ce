// Native threads. A thread that does not end when asked cannot be ended by
// force on every platform, so the handle can be closed while the thread still
// runs: the thread keeps what it needs alive until it really ends.
#pragma once

#include <cstdint>

struct PlatThread;  // opaque handle

using PlatThreadFn = void (*)(void *arg);

// Starts fn(arg) on a new thread at the given driver priority code (see
// PlatThreadSetPriority). Null when no thread can be created.
PlatThread *PlatThreadCreate(PlatThreadFn fn, void *arg, int32_t priority);

// Waits until the thread's function has returned, at most timeout ms
// (0: no limit). 0 when it has ended, -1 when it still runs (also when a
// thread would wait for itself).
int32_t PlatThreadJoin(PlatThread *thread, uint32_t timeout);

// Releases the handle and sets it to null. A thread still running is left to
// finish on its own.
void PlatThreadClose(PlatThread **thread);

// Applies a driver priority code to a running thread, best effort:
//   0 normal, 1 above normal, 2 highest, 3 and negative time-critical,
//   4 and above time-critical at the top of the range.
// 1 when the code took effect (or, before the new thread runs, was stored
// for it to apply at its start); 0 when the process lacks the right, and the
// thread then runs at normal priority. Never an error.
int32_t PlatThreadSetPriority(PlatThread *thread, int32_t priority);
