// Where the running program lives.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the directory of the running executable, with its trailing
// separator, into buf (size bytes, terminator included). Returns its length,
// or -1 when it cannot be found or does not fit.
int32_t PlatExeDir(char *buf, size_t size);
