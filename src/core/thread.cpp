#include "core/thread.h"

#include <new>

namespace {

// What one start hands to its thread. Func and Arg are taken at the start so
// that a late thread never reads fields a later start rewrites.
struct ThreadRun {
    DrvThread *thread;
    uint32_t generation;
    ThreadFunc func;
    void *arg;
};

void FreeThread(EventObj *ev)
{
    delete static_cast<DrvThread *>(ev);
}

void StartRoutine(void *arg)
{
    auto *run = static_cast<ThreadRun *>(arg);
    DrvThread *t = run->thread;
    run->func(run->arg);
    EventLock(t);
    if (t->Generation == run->generation)
        t->Status.fetch_or(EVSTAT_THREAD_ENDED, std::memory_order_relaxed);
    EventUnlock(t);
    delete run;
    // The reference taken by ThreadStart: the object may go with it.
    EventRelease(t);
}

}  // namespace

DrvThread *ThreadCreate(ThreadFunc func, void *arg, int32_t priority, int32_t start)
{
    auto *t = new (std::nothrow) DrvThread;
    if (!t)
        return nullptr;
    if (EventInit(t, FreeThread) != 0) {
        delete t;
        return nullptr;
    }
    t->Func = func;
    t->Arg = arg;
    t->Priority = priority;
    if (start && ThreadStart(t) != 0)
        ThreadDestroy(&t, 0);
    return t;
}

int32_t ThreadStart(DrvThread *t)
{
    if (!t || !t->Func || t->Run.load() != 0)
        return -1;
    auto *run = new (std::nothrow) ThreadRun{t, 0, t->Func, t->Arg};
    if (!run)
        return -1;
    EventLock(t);
    t->Status.fetch_and(~EVSTAT_THREAD_ENDED, std::memory_order_relaxed);
    run->generation = ++t->Generation;
    EventUnlock(t);
    t->Run = 1;
    EventRetain(t);
    PlatThread *p = PlatThreadCreate(StartRoutine, run, t->Priority.load());
    if (!p) {
        t->Run = 0;
        EventRelease(t);
        delete run;
        return -1;
    }
    t->Thread = p;
    return 0;
}

int32_t ThreadStartWith(DrvThread *t, void *arg)
{
    if (!t)
        return -1;
    t->Arg = arg;
    return ThreadStart(t);
}

int32_t ThreadSetPriority(DrvThread *t, int32_t priority)
{
    if (!t)
        return 0;
    t->Priority = priority;
    if (PlatThread *p = t->Thread.load())
        PlatThreadSetPriority(p, priority);
    return 0;
}

int32_t ThreadIsRunning(const DrvThread *t)
{
    return t && t->Thread.load() ? 1 : 0;
}

int32_t ThreadStop(DrvThread *t, uint32_t timeout)
{
    if (!t)
        return 0;
    PlatThread *p = t->Thread.load();
    if (!p)
        return 0;
    t->Run = 0;
    EventSet(t, EV_TERMINATE);
    // A thread still running after the time-out cannot be ended by force:
    // it keeps its own reference to the object and finishes on its own.
    PlatThreadJoin(p, timeout);
    t->Thread = nullptr;
    PlatThreadClose(&p);
    EventReset(t, 0xFFFFFFFFu);
    return 0;
}

int32_t ThreadDestroy(DrvThread **thread, uint32_t timeout)
{
    if (!thread || !*thread)
        return 0;
    DrvThread *t = *thread;
    *thread = nullptr;
    ThreadStop(t, timeout);
    EventObj *ev = t;
    EventDestroy(&ev);
    return 0;
}
