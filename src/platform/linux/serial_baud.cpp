#include "platform/linux/serial_baud.h"
#include "platform/linux/serial_tty.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

int TtySetBaud(int fd, uint32_t baud)
{
    struct termios2 tio {};
    if (TtyIoctl(fd, TCGETS2, &tio) != 0)
        return errno;
    // BOTHER takes the rate as a number, so rates without a B-constant
    // (10400) work like the others; the input rate follows the output.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (TtyIoctl(fd, TCSETS2, &tio) != 0)
        return errno;
    return 0;
}

int TtyGetBaud(int fd, uint32_t *baud)
{
    struct termios2 tio {};
    if (TtyIoctl(fd, TCGETS2, &tio) != 0)
        return errno;
    *baud = tio.c_ospeed;
    return 0;
}
