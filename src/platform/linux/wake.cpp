// Wake sources on Linux. A hand-signalled source is an eventfd whose counter
// is non-zero while it is signalled. A source made from a descriptor is a
// private epoll instance watching that descriptor edge-triggered: the epoll
// fd turns readable when new bytes arrive and stays so until the wait that
// saw it harvests the edge (the reset), however many bytes remain unread.
// Both are watched together with poll().

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/clock.h"
#include "platform/linux/wake_fd.h"

struct PlatWakeSource {
    int fd;           // what poll() watches: the eventfd or the epoll fd
    bool fromFd;      // true: edge-triggered watch of another owner's fd
    std::atomic<int32_t> refs{1};
};

static PlatWakeSource *NewSource(int fd, bool fromFd)
{
    auto *source = new (std::nothrow) PlatWakeSource{fd, fromFd};
    if (!source)
        close(fd);
    return source;
}

PlatWakeSource *PlatWakeSourceCreate()
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? nullptr : NewSource(fd, false);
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
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(ep);
        return nullptr;
    }
    return NewSource(ep, true);
}

void PlatWakeSourceSignal(PlatWakeSource *source)
{
    if (!source || source->fromFd)
        return;
    uint64_t one = 1;
    // Only fails when the counter is about to overflow, i.e. it is signalled.
    while (write(source->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void PlatWakeSourceReset(PlatWakeSource *source)
{
    if (!source)
        return;
    if (source->fromFd) {
        epoll_event ev[4];
        while (epoll_wait(source->fd, ev, 4, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    uint64_t count;
    while (read(source->fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

PlatWakeSource *PlatWakeSourceRetain(PlatWakeSource *source)
{
    if (source)
        source->refs.fetch_add(1, std::memory_order_relaxed);
    return source;
}

void PlatWakeSourceDestroy(PlatWakeSource **source)
{
    if (!source || !*source)
        return;
    PlatWakeSource *s = *source;
    *source = nullptr;
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        close(s->fd);
        delete s;
    }
}

int32_t PlatWaitTwo(PlatWakeSource *first, PlatWakeSource *second, uint32_t timeout)
{
    pollfd fds[2] = {};
    nfds_t n = 0;
    if (first)
        fds[n++] = {first->fd, POLLIN, 0};
    if (second)
        fds[n++] = {second->fd, POLLIN, 0};
    if (n == 0)
        return PLAT_WAIT_TIMEOUT;

    // Time-outs beyond INT_MAX ms and interrupted polls continue against the
    // original deadline.
    const uint64_t deadline = PlatTickMs64() + timeout;
    for (;;) {
        int wait = -1;
        if (timeout != 0) {
            uint64_t now = PlatTickMs64();
            uint64_t left = now >= deadline ? 0 : deadline - now;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        int r = poll(fds, n, wait);
        if (r > 0) {
            if (first && fds[0].revents)
                return PLAT_WAIT_FIRST;
            return PLAT_WAIT_SECOND;
        }
        if (r < 0 && errno != EINTR)
            return PLAT_WAIT_TIMEOUT;
        if (r == 0 && wait >= 0 && PlatTickMs64() >= deadline)
            return PLAT_WAIT_TIMEOUT;
    }
}
