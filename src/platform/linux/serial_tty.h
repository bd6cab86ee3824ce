// The record behind a PlatSerial on Linux, shared by the files that make up
// the tty layer.
#pragma once

#include <cstdint>

struct PlatSerial {
    int Fd;
    uint32_t ReadTimeout;  // ms between bytes; the whole read may take 3 ms more
};
