#include "platform/file.h"

std::FILE *PlatFileCreate(const char *path)
{
    // "e": close-on-exec.
    return std::fopen(path, "w+e");
}
