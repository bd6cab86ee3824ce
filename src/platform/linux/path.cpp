#include <unistd.h>

#include <cstring>

#include "platform/path.h"

int32_t PlatExeDir(char *buf, size_t size)
{
    if (!buf || size < 2)
        return -1;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    // A result that fills the buffer may have been cut short.
    if (n <= 0 || static_cast<size_t>(n) >= size)
        return -1;
    buf[n] = '\0';
    char *slash = strrchr(buf, '/');
    if (!slash)
        return -1;
    slash[1] = '\0';
    return static_cast<int32_t>(slash + 1 - buf);
}

bool PlatPathIsSeparator(char c) { return c == '/'; }

char PlatPathSeparator() { return '/'; }
