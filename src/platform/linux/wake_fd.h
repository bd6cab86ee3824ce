// Linux wake sources built on file descriptors.
#pragma once

#include "platform/wake.h"

// A source that wakes a wait each time new input arrives on fd (edge
// triggered: bytes left unread do not wake it again). The fd stays owned by
// the caller and must outlive the source; it is released with
// PlatWakeSourceDestroy (wake.h).
PlatWakeSource *PlatWakeSourceFromFd(int fd);
