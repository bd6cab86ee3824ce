// Wake sources on Linux.
//
// A hand-signalled source behaves as a manual-reset event: a signal releases
// every wait blocked on it at that moment, even when one of them resets the
// source before the others have run. Each blocked wait therefore registers a
// private eventfd of its thread with the source, and the signal writes to
// every registered one; a reset only clears the source's state and cannot
// take back a release already delivered.
//
// A source made from a descriptor is a private epoll instance watching that
// descriptor edge-triggered: the epoll fd turns readable when new bytes
// arrive and stays so until the wait that saw it harvests the edge (the
// reset), however many bytes remain unread. It is polled directly.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/linux/wake_fd.h"

namespace {

constexpr uint32_t kFiredFirst = 1;
constexpr uint32_t kFiredSecond = 2;

// One blocked wait as a hand-signalled source sees it.
struct WaitLink {
    int Fd = -1;                        // the waiting thread's private eventfd
    std::atomic<uint32_t> *Fired = nullptr;
    uint32_t Tag = 0;                   // kFiredFirst or kFiredSecond
    WaitLink *Prev = nullptr;
    WaitLink *Next = nullptr;
};

// The private eventfd of a driver thread, kept from its start to its end
// (WakeKeepThreadFd); other threads make one per wait.
struct ThreadWaitFd {
    int Fd = -1;
    bool Keep = false;
    ~ThreadWaitFd()
    {
        if (Fd >= 0)
            close(Fd);
    }
};
thread_local ThreadWaitFd tWaitFd;

int AcquireWaitFd()
{
    if (tWaitFd.Fd >= 0)
        return tWaitFd.Fd;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (tWaitFd.Keep)
        tWaitFd.Fd = fd;
    return fd;
}

void Notify(int fd)
{
    uint64_t one = 1;
    // Only fails when the counter is about to overflow, i.e. it is signalled.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Drain(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct PlatWakeSource {
    int Fd = -1;          // descriptor sources: the epoll fd poll() watches
    bool FromFd = false;  // true: edge-triggered watch of another owner's fd
    std::atomic<int32_t> Refs{1};
    // Hand-signalled sources only.
    std::mutex Lock;
    bool Signaled = false;          // under Lock
    WaitLink *Waiters = nullptr;    // under Lock
};

namespace {

// Registers a wait with a hand-signalled source; false (and nothing
// registered) when the source is already signalled.
bool Register(PlatWakeSource *source, WaitLink *link)
{
    std::lock_guard<std::mutex> hold(source->Lock);
    if (source->Signaled)
        return false;
    link->Prev = nullptr;
    link->Next = source->Waiters;
    if (source->Waiters)
        source->Waiters->Prev = link;
    source->Waiters = link;
    return true;
}

// After this no signal of the source writes to the wait's fd.
void Unregister(PlatWakeSource *source, WaitLink *link)
{
    std::lock_guard<std::mutex> hold(source->Lock);
    if (link->Prev)
        link->Prev->Next = link->Next;
    else
        source->Waiters = link->Next;
    if (link->Next)
        link->Next->Prev = link->Prev;
}

}  // namespace

int WakeMakeThreadFd()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void WakeKeepThreadFd(int fd)
{
    tWaitFd.Keep = true;
    tWaitFd.Fd = fd;
}

void WakeDropThreadFd()
{
    if (tWaitFd.Fd >= 0)
        close(tWaitFd.Fd);
    tWaitFd.Fd = -1;
    tWaitFd.Keep = false;
}

PlatWakeSource *PlatWakeSourceCreate()
{
    return new (std::nothrow) PlatWakeSource;
}

PlatWakeSource *PlatWakeSourceFromFd(int fd)
{
    if (fd < 0)
        return nullptr;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    auto *source = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? new (std::nothrow) PlatWakeSource : nullptr;
    if (!source) {
        close(ep);
        return nullptr;
    }
    source->Fd = ep;
    source->FromFd = true;
    return source;
}

void PlatWakeSourceSignal(PlatWakeSource *source)
{
    if (!source || source->FromFd)
        return;
    std::lock_guard<std::mutex> hold(source->Lock);
    source->Signaled = true;
    for (WaitLink *link = source->Waiters; link; link = link->Next) {
        link->Fired->fetch_or(link->Tag, std::memory_order_relaxed);
        Notify(link->Fd);
    }
}

void PlatWakeSourceReset(PlatWakeSource *source)
{
    if (!source)
        return;
    if (source->FromFd) {
        epoll_event ev[4];
        while (epoll_wait(source->Fd, ev, 4, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    std::lock_guard<std::mutex> hold(source->Lock);
    source->Signaled = false;
}

int32_t PlatWakeSourceWaitCount(PlatWakeSource *source)
{
    if (!source || source->FromFd)
        return 0;
    std::lock_guard<std::mutex> hold(source->Lock);
    int32_t n = 0;
    for (WaitLink *link = source->Waiters; link; link = link->Next)
        ++n;
    return n;
}

PlatWakeSource *PlatWakeSourceRetain(PlatWakeSource *source)
{
    if (source)
        source->Refs.fetch_add(1, std::memory_order_relaxed);
    return source;
}

void PlatWakeSourceDestroy(PlatWakeSource **source)
{
    if (!source || !*source)
        return;
    PlatWakeSource *s = *source;
    *source = nullptr;
    if (s->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (s->Fd >= 0)
            close(s->Fd);
        delete s;
    }
}

namespace {

// poll() until something is readable or the time-out passes. Time-outs
// beyond INT_MAX ms and interrupted polls continue against the original
// deadline. True when something woke.
bool PollUntil(pollfd *fds, nfds_t n, uint32_t timeout)
{
    const uint64_t deadline = PlatTickMs64() + timeout;
    for (;;) {
        int wait = -1;
        if (timeout != 0) {
            uint64_t now = PlatTickMs64();
            uint64_t left = now >= deadline ? 0 : deadline - now;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        int r = poll(fds, n, wait);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (r == 0 && wait >= 0 && PlatTickMs64() >= deadline)
            return false;
    }
}

// Takes part in the wait: a hand source through the private fd (false when
// it is signalled already), a descriptor source as an fd of its own.
bool Join(PlatWakeSource *source, WaitLink *link, pollfd *fds, nfds_t *n)
{
    if (source->FromFd) {
        fds[(*n)++] = {source->Fd, POLLIN, 0};
        return true;
    }
    return Register(source, link);
}

}  // namespace

int32_t PlatWaitTwo(PlatWakeSource *first, PlatWakeSource *second, uint32_t timeout)
{
    if (!first && !second)
        return PLAT_WAIT_TIMEOUT;
    int own = AcquireWaitFd();
    if (own < 0)
        return PLAT_WAIT_TIMEOUT;

    std::atomic<uint32_t> fired{0};
    WaitLink links[2];
    pollfd fds[3] = {};
    nfds_t n = 0;
    fds[n++] = {own, POLLIN, 0};
    int firstFd = -1;
    bool joinedFirst = false;
    bool joinedSecond = false;
    bool ready = false;
    if (first) {
        links[0] = {own, &fired, kFiredFirst};
        joinedFirst = Join(first, &links[0], fds, &n);
        firstFd = first->FromFd ? first->Fd : -1;
        if (!joinedFirst)
            fired.fetch_or(kFiredFirst, std::memory_order_relaxed);
    }
    if (second && !(fired.load(std::memory_order_relaxed) & kFiredFirst)) {
        links[1] = {own, &fired, kFiredSecond};
        joinedSecond = Join(second, &links[1], fds, &n);
        if (!joinedSecond)
            fired.fetch_or(kFiredSecond, std::memory_order_relaxed);
    }
    if (fired.load(std::memory_order_relaxed) == 0)
        ready = PollUntil(fds, n, timeout);
    if (joinedFirst && !first->FromFd)
        Unregister(first, &links[0]);
    if (joinedSecond && !second->FromFd)
        Unregister(second, &links[1]);
    if (own == tWaitFd.Fd)
        Drain(own);
    else
        close(own);

    uint32_t f = fired.load(std::memory_order_relaxed);
    for (nfds_t i = 1; ready && i < n; ++i)
        if (fds[i].revents)
            f |= fds[i].fd == firstFd ? kFiredFirst : kFiredSecond;
    if (f & kFiredFirst)
        return PLAT_WAIT_FIRST;
    return (f & kFiredSecond) ? PLAT_WAIT_SECOND : PLAT_WAIT_TIMEOUT;
}
