// Low receive latency on USB-serial links. A USB-serial chip holds received
// bytes until its latency timer runs out (16 ms by default); the kernel
// lowers the timer for any user who sets ASYNC_LOW_LATENCY on the open tty,
// while the driver's sysfs attribute is writable by root only.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/linux/serial_tty.h"
#include "platform/serial.h"

namespace {

// 0 when the tty now runs with ASYNC_LOW_LATENCY, else -errno. Ttys that
// have no serial settings (pseudo-terminals, CDC-ACM without a timer) refuse.
int32_t SetLowLatencyFlag(int fd)
{
    serial_struct info {};
    if (TtyIoctl(fd, TIOCGSERIAL, &info) != 0)
        return -errno;
    if ((info.flags & ASYNC_LOW_LATENCY) == 0) {
        info.flags |= ASYNC_LOW_LATENCY;
        if (TtyIoctl(fd, TIOCSSERIAL, &info) != 0)
            return -errno;
        if (TtyIoctl(fd, TIOCGSERIAL, &info) != 0)
            return -errno;
    }
    return (info.flags & ASYNC_LOW_LATENCY) != 0 ? 0 : -EOPNOTSUPP;
}

}  // namespace

int32_t PlatSerialSetLatency(const char *attribute, uint32_t ms)
{
    if (attribute == nullptr || attribute[0] == '\0')
        return -ENOENT;
    int fd = open(attribute, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    char text[16];
    int n = snprintf(text, sizeof text, "%u\n", ms);
    int32_t r = write(fd, text, size_t(n)) == n ? 0 : -errno;
    close(fd);
    return r;
}

PlatLatencyWay PlatSerialLowLatency(PlatSerial *port, const char *attribute, uint32_t ms)
{
    if (port != nullptr && SetLowLatencyFlag(port->Fd) == 0)
        return PLAT_LATENCY_FLAG;
    if (PlatSerialSetLatency(attribute, ms) == 0)
        return PLAT_LATENCY_TIMER;
    return PLAT_LATENCY_NONE;
}
