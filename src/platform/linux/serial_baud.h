// Arbitrary-rate line speed on a tty. Kept apart from the termios code
// because the kernel's termios2 header and the C library's termios header
// define the same names differently.
#pragma once

#include <cstdint>

// Sets input and output speed to baud; 0 or an errno value.
int TtySetBaud(int fd, uint32_t baud);
// Reads the output speed; 0 or an errno value.
int TtyGetBaud(int fd, uint32_t *baud);
