/*
 * Builds the tty node path for a 1-based port number: port 3 gives /dev/ttyS2.
 */
#include <cinttypes>
#include <cstdio>

#include "platform/serial.h"

// Port 1 is the kernel's first UART.
int32_t PlatSerialPortName(uint32_t n, char *buf, size_t size)
{
    if (n == 0 || buf == nullptr)
        return -1;
    int len = snprintf(buf, size, "/dev/ttyS%" PRIu32, n - 1);
    return len < 0 || size_t(len) >= size ? -1 : len;
}
