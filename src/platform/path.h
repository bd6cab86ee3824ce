// Where the running program lives.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the directory of the running executable, with its trailing
// separator, into buf (size bytes, terminator included). Returns its length,
// or -1 when it cannot be found or does not fit.
int32_t PlatExeDir(char *buf, size_t size);

// True for a character that separates directories in a path ('/' on Linux;
// '\\' and '/' on Windows). A log file name that contains one is a path of
// its own.
bool PlatPathIsSeparator(char c);
// The separator placed between a directory and a file name.
char PlatPathSeparator();
