// POSIX threads. Join with a time-out is built on a completion flag and a
// condition variable on the monotonic clock, so that a wall-clock jump does
// not stretch or cut a stop's time-out.
//
// Priority codes map onto Linux scheduling like this (the Windows base
// priorities the codes stand for in brackets):
//   0          SCHED_OTHER, nice 0     (normal, 8)
//   1          SCHED_OTHER, nice -5    (above normal, 9)
//   2          SCHED_OTHER, nice -10   (highest, 10)
//   3, <0      SCHED_FIFO, priority 15 (time-critical, 15)
//   >=4        SCHED_FIFO, priority 31 (time-critical in the real-time
//              class, 31). Linux has no process-wide priority class; the
//              code raises only this thread, above every other code.
// When the process may not apply a code (no CAP_SYS_NICE, RLIMIT_NICE or
// RLIMIT_RTPRIO too low), the thread runs at SCHED_OTHER, nice 0.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/linux/wake_fd.h"
#include "platform/thread.h"

struct PlatThread {
    pthread_t id{};
    PlatThreadFn fn = nullptr;
    void *arg = nullptr;
    std::mutex lock;             // guards the fields below
    std::condition_variable ended;
    pid_t tid = 0;               // kernel id, known once the thread runs
    int32_t priority = 0;
    bool done = false;           // fn has returned
    bool joined = false;
    int waitFd = -1;             // the thread's own eventfd, made by the creator
    std::atomic<int32_t> refs{2};  // the handle and the running thread
};

static void Release(PlatThread *t)
{
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete t;
}

struct SchedChoice {
    int policy;
    int value;  // real-time priority for SCHED_FIFO, nice otherwise
};

static SchedChoice ChoiceFor(int32_t code)
{
    if (code == 0)
        return {SCHED_OTHER, 0};
    if (code == 1)
        return {SCHED_OTHER, -5};
    if (code == 2)
        return {SCHED_OTHER, -10};
    if (code >= 4)
        return {SCHED_FIFO, 31};
    return {SCHED_FIFO, 15};
}

static bool ApplyChoice(pthread_t id, pid_t tid, SchedChoice c)
{
    sched_param param{};
    if (c.policy == SCHED_FIFO) {
        param.sched_priority = c.value;
        return pthread_setschedparam(id, SCHED_FIFO, &param) == 0;
    }
    // Leaving a real-time policy never needs a right.
    if (pthread_setschedparam(id, SCHED_OTHER, &param) != 0)
        return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), c.value) == 0;
}

// Caller holds t->lock and the thread is running.
static int32_t ApplyPriority(PlatThread *t)
{
    if (ApplyChoice(t->id, t->tid, ChoiceFor(t->priority)))
        return 1;
    ApplyChoice(t->id, t->tid, ChoiceFor(0));
    return 0;
}

static void *Trampoline(void *arg)
{
    auto *t = static_cast<PlatThread *>(arg);
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->tid = static_cast<pid_t>(syscall(SYS_gettid));
        ApplyPriority(t);
    }
    WakeKeepThreadFd(t->waitFd);
    t->fn(t->arg);
    WakeDropThreadFd();
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->done = true;
    }
    t->ended.notify_all();
    Release(t);
    return nullptr;
}

PlatThread *PlatThreadCreate(PlatThreadFn fn, void *arg, int32_t priority)
{
    if (!fn)
        return nullptr;
    auto *t = new (std::nothrow) PlatThread;
    if (!t)
        return nullptr;
    t->fn = fn;
    t->arg = arg;
    t->priority = priority;
    t->waitFd = WakeMakeThreadFd();
    if (pthread_create(&t->id, nullptr, Trampoline, t) != 0) {
        if (t->waitFd >= 0)
            close(t->waitFd);
        delete t;
        return nullptr;
    }
    return t;
}

int32_t PlatThreadJoin(PlatThread *t, uint32_t timeout)
{
    if (!t)
        return 0;
    if (pthread_equal(t->id, pthread_self()))
        return -1;
    std::unique_lock<std::mutex> g(t->lock);
    if (t->joined)
        return 0;
    auto isDone = [t] { return t->done; };
    if (timeout == 0)
        t->ended.wait(g, isDone);
    else if (!t->ended.wait_for(g, std::chrono::milliseconds(timeout), isDone))
        return -1;
    g.unlock();
    // fn has returned; what is left of the thread ends without blocking.
    pthread_join(t->id, nullptr);
    g.lock();
    t->joined = true;
    return 0;
}

void PlatThreadClose(PlatThread **thread)
{
    if (!thread || !*thread)
        return;
    PlatThread *t = *thread;
    *thread = nullptr;
    bool joined;
    {
        std::lock_guard<std::mutex> g(t->lock);
        joined = t->joined;
    }
    if (!joined)
        pthread_detach(t->id);
    Release(t);
}

int32_t PlatThreadSetPriority(PlatThread *t, int32_t priority)
{
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(t->lock);
    t->priority = priority;
    // Before the thread runs it applies the code itself; after its function
    // returned its kernel id may already belong to another thread.
    if (t->tid == 0 || t->done)
        return 1;
    return ApplyPriority(t);
}
