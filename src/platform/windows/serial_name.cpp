#include <cinttypes>
#include <cstdio>

#include "platform/serial.h"

// The device namespace form, so ports above COM9 open as well.
int32_t PlatSerialPortName(uint32_t n, char *buf, size_t size)
{
    if (n == 0 || buf == nullptr)
        return -1;
    int len = snprintf(buf, size, "\\\\.\\COM%" PRIu32, n);
    return len < 0 || size_t(len) >= size ? -1 : len;
}
