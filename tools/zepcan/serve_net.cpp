/*
 * Wraps the POSIX socket calls behind the small interface of serve_net.h. Addresses travel as
 * NetAddress, sixteen bytes in IPv6 layout with IPv4 held as a mapped address, and are turned into
 * sockaddr forms only here. Listening and accepted sockets are non-blocking, so NetRead and
 * NetWrite report that nothing can be done now instead of waiting, and callers wait in NetPoll.
 * NetWaker is a pipe whose read end sits among the poll handles, so another thread can end a wait.
 * NetBeacon sends UDP broadcasts to one port.
 */
#include "zepcan/serve_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Kept small on purpose; see NetAccept.
constexpr int kSendBufferBytes = 64 * 1024;

void ToSockaddr(const ListenAddress &where, sockaddr_storage &ss, socklen_t &len)
{
    std::memset(&ss, 0, sizeof ss);
    if (where.addr.v4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(where.port);
        // An IPv4 address sits in the last four bytes, as in ::ffff:a.b.c.d.
        std::memcpy(&in->sin_addr, where.addr.bytes.data() + 12, 4);
        len = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(where.port);
        std::memcpy(&in6->sin6_addr, where.addr.bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    }
}

void FromSockaddr(const sockaddr_storage &ss, NetAddress &addr, uint16_t &port)
{
    addr = NetAddress{};
    if (ss.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        addr.v4 = true;
        // IPv4 is stored as a mapped address: bytes 10 and 11 are FF, and the ten bytes before
        // them stay zero from the reset above.
        addr.bytes[10] = addr.bytes[11] = 0xFF;
        std::memcpy(addr.bytes.data() + 12, &in->sin_addr, 4);
        port = ntohs(in->sin_port);
    } else {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        std::memcpy(addr.bytes.data(), &in6->sin6_addr, 16);
        // An IPv6 peer of the form ::ffff:a.b.c.d, which is how a dual-stack socket reports IPv4
        // clients, is also marked v4.
        bool mapped = true;
        for (int k = 0; k < 10; ++k)
            mapped = mapped && addr.bytes[k] == 0;
        addr.v4 = mapped && addr.bytes[10] == 0xFF && addr.bytes[11] == 0xFF;
        port = ntohs(in6->sin6_port);
    }
}

bool NonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool NetListen(const ListenAddress &where, NetHandle &out, std::string &err)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    ToSockaddr(where, ss, len);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    // A failure here is not fatal. The option lets a restarted server bind a port still held by
    // old connections.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno comes from whichever of the three calls failed first. The backlog allows 16 pending
    // connections.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0 || !NonBlocking(fd)) {
        err = "cannot listen on " + NetAddressText(where.addr) + " port " + std::to_string(where.port) + ": " +
              std::strerror(errno);
        close(fd);
        return false;
    }
    out = fd;
    return true;
}

uint16_t NetLocalPort(NetHandle listener)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Returns 0 on failure, which a bound socket never reports as its port.
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return 0;
    NetAddress ignored;
    uint16_t port = 0;
    FromSockaddr(ss, ignored, port);
    return port;
}

NetHandle NetAccept(NetHandle listener, NetAddress &peer, uint16_t &peerPort)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // accept4 makes the new socket non-blocking and close-on-exec in one call. Any failure,
    // including no connection waiting, gives kNoHandle.
    int fd = accept4(listener, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return kNoHandle;
    // Each element is small and answered at once: no waiting to fill segments.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The client's queue in the server is what bounds a slow client; a send
    // buffer grown to megabytes would hide it behind seconds of old frames.
    int sndbuf = kSendBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    FromSockaddr(ss, peer, peerPort);
    return fd;
}

long NetRead(NetHandle h, char *buf, size_t size)
{
    for (;;) {
        ssize_t n = recv(h, buf, size, 0);
        // 0 from recv is the peer's orderly shutdown.
        if (n >= 0)
            return static_cast<long>(n);
        // A signal that arrives before any data is retried, not reported.
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

long NetWrite(NetHandle h, const char *buf, size_t size)
{
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, returned as -2, instead of
        // raising SIGPIPE.
        ssize_t n = send(h, buf, size, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        // A full send buffer gives 0, not an error, so the caller keeps the rest queued and waits
        // until the socket is writable.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -2;
    }
}

void NetClose(NetHandle h)
{
    if (h >= 0)
        close(h);
}

bool NetPoll(std::vector<NetWait> &waits, int timeoutMs)
{
    // The pollfd entries follow waits in the same order, so results map back by index.
    std::vector<pollfd> fds(waits.size());
    for (size_t k = 0; k < waits.size(); ++k)
        fds[k] = {waits[k].handle,
                  static_cast<short>((waits[k].read ? POLLIN : 0) | (waits[k].write ? POLLOUT : 0)), 0};
    int r = poll(fds.data(), fds.size(), timeoutMs);
    for (size_t k = 0; k < waits.size(); ++k) {
        // On a timeout or a failed poll, every result is cleared.
        short ev = r > 0 ? fds[k].revents : 0;
        // A hang-up or error counts as readable, so the caller's next read sees the end or the
        // error. An error also counts as writable.
        waits[k].readable = (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
        waits[k].writable = (ev & (POLLOUT | POLLERR)) != 0;
    }
    return r >= 0;
}

NetWaker::NetWaker()
{
    // If the pipe cannot be made, both ends are -1 and Ok reports false.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        fds_[0] = fds_[1] = -1;
}

NetWaker::~NetWaker()
{
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

void NetWaker::Wake()
{
    char c = 1;
    ssize_t ignored = write(fds_[1], &c, 1);  // a full pipe wakes already
    (void)ignored;
}

void NetWaker::Drain()
{
    char buf[256];
    // The read end is non-blocking, so the loop stops once the pipe is empty.
    while (read(fds_[0], buf, sizeof buf) > 0) {
    }
}

NetBeacon::~NetBeacon()
{
    if (fd_ >= 0)
        close(fd_);
}

bool NetBeacon::Open(uint16_t port, std::string &err)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // errno in the message belongs to socket or setsockopt, whichever failed. A socket made before
    // a failed setsockopt stays in fd_ and is closed by the destructor.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        err = std::string("cannot make the beacon's socket: ") + std::strerror(errno);
        return false;
    }
    port_ = port;
    return true;
}

void NetBeacon::Send(const std::string &text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    // This is the limited broadcast address, which SO_BROADCAST permits. The result of sendto is
    // ignored.
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::string NetHostName()
{
    char name[256] = {};
    // The zeroed buffer and the size minus one keep a terminating NUL even when the name is
    // truncated.
    if (gethostname(name, sizeof name - 1) != 0)
        return "zepcan";
    return name;
}
