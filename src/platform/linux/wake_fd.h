// Linux wake sources built on file descriptors.
#pragma once

#include "platform/wake.h"

// A source that wakes a wait each time new input arrives on fd (edge
// triggered: bytes left unread do not wake it again). The fd stays owned by
// the caller and must outlive the source; it is released with
// PlatWakeSourceDestroy (wake.h).
PlatWakeSource *PlatWakeSourceFromFd(int fd);

// A driver thread keeps the eventfd of its blocking waits from its creation
// to its end, instead of making one per wait: the driver's own threads wait
// every turn, while an application's thread that waits now and then holds no
// descriptor between its waits. The creator makes it (-1 when it cannot:
// the thread then makes one at its first wait), so that it exists as soon as
// the thread does; the new thread adopts it first thing, and drops it as the
// last thing before it reports its end, so that a joined thread holds none.
int WakeMakeThreadFd();
void WakeKeepThreadFd(int fd);
void WakeDropThreadFd();
