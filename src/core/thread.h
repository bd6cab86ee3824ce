// Worker threads. A DrvThread is at the same time the event object its
// thread waits on and through which it is told to stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/event.h"
#include "platform/thread.h"

using ThreadFunc = void (*)(void *arg);

struct DrvThread : EventObj {
    std::atomic<PlatThread *> Thread{nullptr};  // null when not started or stopped
    std::atomic<int32_t> Run{0};      // the thread function loops while 1
    std::atomic<int32_t> Priority{0}; // driver priority code
    ThreadFunc Func = nullptr;
    void *Arg = nullptr;
    // Counts starts (under the event lock), so that a thread left running
    // after a timed-out stop does not report the end of a later start.
    uint32_t Generation = 0;
};

// start != 0 starts the thread at once; null when the object cannot be made
// or, with start, the thread cannot be started.
DrvThread *ThreadCreate(ThreadFunc func, void *arg, int32_t priority, int32_t start);
int32_t ThreadStart(DrvThread *thread);
int32_t ThreadStartWith(DrvThread *thread, void *arg);
int32_t ThreadSetPriority(DrvThread *thread, int32_t priority);
int32_t ThreadIsRunning(const DrvThread *thread);
// timeout in ms, 0 = no limit. A thread that has not ended by then is left
// to finish on its own; the object is back in its created state either way.
int32_t ThreadStop(DrvThread *thread, uint32_t timeout);
int32_t ThreadDestroy(DrvThread **thread, uint32_t timeout);
