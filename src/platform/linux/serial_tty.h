// The record behind a PlatSerial on Linux, shared by the files that make up
// the tty layer.
#pragma once

#include <cstdint>

struct PlatSerial {
    int Fd;
    uint32_t ReadTimeout;  // ms between bytes; the whole read may take 3 ms more
};

// ioctl straight to the kernel. Test rigs that fake devices interpose on the
// C library's ioctl and answer tty requests they do not know with a failure;
// the tty itself (a pseudo-terminal there) knows them.
int TtyIoctl(int fd, unsigned long request, void *arg);
