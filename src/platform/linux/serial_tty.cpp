// Serial ports on Linux: a tty in raw mode driven without blocking; every
// wait is a poll, so the read time-outs can follow the inter-byte rule.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/serial_baud.h"
#include "platform/linux/serial_tty.h"
#include "platform/serial.h"

namespace {

int64_t NowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int32_t Fail() { return -int32_t(errno); }

// Ports without modem lines (pseudo-terminals) refuse these requests; the
// link works the same without them.
bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

int32_t ModemLine(PlatSerial *port, int line, int32_t on)
{
    if (port == nullptr)
        return -EBADF;
    if (TtyIoctl(port->Fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !NoModemLines(errno))
        return Fail();
    return 0;
}

int32_t SetRaw(int fd)
{
    termios tio {};
    if (tcgetattr(fd, &tio) != 0)
        return Fail();
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    // One byte minimum with O_NONBLOCK: an empty queue gives EAGAIN, so a
    // read of 0 can only mean the line hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return Fail();
    return 0;
}

// Waits for the revents of one poll; the remaining time is in ns, rounded up
// to whole ms for poll. Result: revents, 0 on time-out, negated errno.
int32_t PollFor(int fd, short events, int64_t ns)
{
    pollfd p {fd, events, 0};
    int ms = ns <= 0 ? 0 : int((ns + 999999) / 1000000);
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r > 0)
            return p.revents;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return Fail();
    }
}

}  // namespace

int TtyIoctl(int fd, unsigned long request, void *arg)
{
    return int(syscall(SYS_ioctl, fd, request, arg));
}

int32_t PlatSerialOpen(const char *path, PlatSerial **port)
{
    if (port == nullptr)
        return -EINVAL;
    *port = nullptr;
    if (path == nullptr || path[0] == '\0')
        return -ENOENT;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Fail();
    // TIOCEXCL keeps other processes out, but not privileged ones; the lock
    // keeps a second open of the same port out even then. The lock comes
    // first: the exclusive flag belongs to the tty, not to this descriptor,
    // so an open refused by the lock must not touch (or clear) the holder's.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int32_t r = errno == EWOULDBLOCK ? -EBUSY : Fail();
        close(fd);
        return r;
    }
    int32_t r = 0;
    if (TtyIoctl(fd, TIOCEXCL, nullptr) != 0)
        r = Fail();
    if (r == 0)
        r = SetRaw(fd);
    if (r == 0) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        if (TtyIoctl(fd, TIOCMBIS, &lines) != 0 && !NoModemLines(errno))
            r = Fail();
    }
    PlatSerial *p = nullptr;
    if (r == 0) {
        p = static_cast<PlatSerial *>(calloc(1, sizeof(PlatSerial)));
        if (p == nullptr)
            r = -ENOMEM;
        else
            p->Fd = fd;
    }
    if (r != 0) {
        TtyIoctl(fd, TIOCNXCL, nullptr);
        close(fd);
        return r;
    }
    *port = p;
    return 0;
}

void PlatSerialClose(PlatSerial **port)
{
    if (port == nullptr || *port == nullptr)
        return;
    PlatSerial *p = *port;
    *port = nullptr;
    // A pseudo-terminal outlives our open while its master stays; without
    // this the exclusive flag would lock out the next open.
    TtyIoctl(p->Fd, TIOCNXCL, nullptr);
    close(p->Fd);
    free(p);
}

int32_t PlatSerialSetBaud(PlatSerial *port, uint32_t baud)
{
    if (port == nullptr)
        return -EBADF;
    if (baud == 0)
        return -EINVAL;
    int err = TtySetBaud(port->Fd, baud);
    if (err != 0)
        return -err;
    // Drivers take a rate they cannot make without complaint and fall back
    // to another one; what they report back shows it.
    uint32_t back = 0;
    if (TtyGetBaud(port->Fd, &back) == 0) {
        uint64_t diff = back > baud ? back - baud : baud - back;
        if (diff * 100 > uint64_t(baud) * 3)
            return -EINVAL;
    }
    return 0;
}

int32_t PlatSerialGetBaud(PlatSerial *port, uint32_t *baud)
{
    if (port == nullptr || baud == nullptr)
        return -EBADF;
    return -TtyGetBaud(port->Fd, baud);
}

void PlatSerialSetReadTimeout(PlatSerial *port, uint32_t ms)
{
    if (port != nullptr)
        port->ReadTimeout = ms;
}

int32_t PlatSerialRead(PlatSerial *port, void *buf, uint32_t len)
{
    if (port == nullptr)
        return -EBADF;
    if (len > INT32_MAX)
        len = INT32_MAX;
    auto *out = static_cast<uint8_t *>(buf);
    const int64_t interval = int64_t(port->ReadTimeout) * 1000000;
    const int64_t end = NowNs() + interval + 3 * 1000000;
    int64_t lastByte = 0;
    uint32_t got = 0;
    while (got < len) {
        ssize_t n = read(port->Fd, out + got, len - got);
        if (n > 0) {
            got += uint32_t(n);
            lastByte = NowNs();
            continue;
        }
        if (n == 0)  // hung up (see SetRaw)
            return got > 0 ? int32_t(got) : -EIO;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return got > 0 ? int32_t(got) : Fail();
        int64_t now = NowNs();
        int64_t wait = end - now;
        // A zero interval means no inter-byte limit, only the total one.
        if (got > 0 && interval > 0 && lastByte + interval - now < wait)
            wait = lastByte + interval - now;
        if (wait <= 0)
            break;
        int32_t ev = PollFor(port->Fd, POLLIN, wait);
        if (ev < 0)
            return got > 0 ? int32_t(got) : ev;
        if (ev & POLLNVAL)
            return got > 0 ? int32_t(got) : -EBADF;
    }
    return int32_t(got);
}

int32_t PlatSerialWrite(PlatSerial *port, const void *buf, uint32_t len)
{
    if (port == nullptr)
        return -EBADF;
    if (len > INT32_MAX)
        len = INT32_MAX;
    for (;;) {
        ssize_t n = write(port->Fd, buf, len);
        if (n >= 0)
            return int32_t(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        return Fail();
    }
}

int32_t PlatSerialWaitWritable(PlatSerial *port, uint32_t ms)
{
    if (port == nullptr)
        return 0;
    int32_t ev = PollFor(port->Fd, POLLOUT, int64_t(ms) * 1000000);
    // An error or hang-up counts as ready so that the next write reports it.
    return ev > 0 ? 1 : 0;
}

int32_t PlatSerialTxFree(PlatSerial *port)
{
    if (port == nullptr)
        return -EBADF;
    int queued = 0;
    if (TtyIoctl(port->Fd, TIOCOUTQ, &queued) != 0)
        return Fail();
    return queued >= PLAT_SERIAL_TX_QUEUE ? 0 : PLAT_SERIAL_TX_QUEUE - queued;
}

int32_t PlatSerialRxCount(PlatSerial *port)
{
    if (port == nullptr)
        return -EBADF;
    int count = 0;
    if (TtyIoctl(port->Fd, FIONREAD, &count) != 0)
        return Fail();
    // A pseudo-terminal whose other side has gone still answers the count;
    // the hang-up shows only in poll. Bytes still queued are read first.
    if (count == 0) {
        int32_t ev = PollFor(port->Fd, POLLIN, 0);
        if (ev > 0 && (ev & (POLLHUP | POLLERR | POLLNVAL)))
            return -EIO;
    }
    return count;
}

int32_t PlatSerialPurge(PlatSerial *port)
{
    if (port == nullptr)
        return -EBADF;
    return tcflush(port->Fd, TCIOFLUSH) == 0 ? 0 : Fail();
}

int32_t PlatSerialModemStatus(PlatSerial *port, uint32_t *bits)
{
    if (port == nullptr || bits == nullptr)
        return -EBADF;
    int lines = 0;
    if (TtyIoctl(port->Fd, TIOCMGET, &lines) != 0)
        return Fail();
    uint32_t b = 0;
    if (lines & TIOCM_CTS)
        b |= PLAT_MODEM_CTS;
    if (lines & TIOCM_DSR)
        b |= PLAT_MODEM_DSR;
    if (lines & TIOCM_RNG)
        b |= PLAT_MODEM_RI;
    if (lines & TIOCM_CAR)
        b |= PLAT_MODEM_DCD;
    *bits = b;
    return 0;
}

int32_t PlatSerialSetDtr(PlatSerial *port, int32_t on) { return ModemLine(port, TIOCM_DTR, on); }

int32_t PlatSerialSetRts(PlatSerial *port, int32_t on) { return ModemLine(port, TIOCM_RTS, on); }

const char *PlatErrorText(int32_t code, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return "";
    char tmp[256];
    const char *text = strerror_r(code < 0 ? -code : code, tmp, sizeof tmp);
    snprintf(buf, size, "%s", text != nullptr ? text : "");
    return buf;
}
