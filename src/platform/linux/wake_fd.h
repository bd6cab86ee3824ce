// Linux wake sources built on file descriptors.
#pragma once

#include "platform/wake.h"

// A source that wakes a wait each time new input arrives on fd (edge
// triggered: bytes left unread do not wake it again). The fd stays owned by
// the caller and must outlive the source; it is released with
// PlatWakeSourceDestroy (wake.h).
PlatWakeSource *PlatWakeSourceFromFd(int fd);

// The calling thread keeps the eventfd of its blocking waits until it ends,
// instead of making one per wait. For the driver's own threads, which wait
// every turn; an application's thread that waits now and then holds no
// descriptor between its waits.
void WakeKeepThreadFd();
