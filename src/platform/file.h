// Files the driver writes (the log).
#pragma once

#include <cstdio>

// Creates (or empties) path for reading and writing. Only a regular file is
// taken, new or existing (also through a symbolic link): a pipe, a device or
// a socket is refused, since a write to one can block the driver for good.
// Opening itself never waits on a peer (a FIFO without a reader is refused at
// once). The handle is not inherited by programs the application starts.
// Null on failure.
std::FILE *PlatFileCreate(const char *path);
