// Files the driver writes (the log).
#pragma once

#include <cstdio>

// Creates (or empties) path for reading and writing. The handle is not
// inherited by programs the application starts. Null on failure.
std::FILE *PlatFileCreate(const char *path);
