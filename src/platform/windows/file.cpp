#include <io.h>

#include "platform/file.h"
#include "platform/windows/win.h"

// Binary: the log holds the same bytes on every platform (lines end in LF).
std::FILE *PlatFileCreate(const char *path)
{
    std::FILE *f = std::fopen(path, "w+b");
    if (f == nullptr)
        return nullptr;
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    // A pipe, a console or a device such as NUL or COM1 is no log file.
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
        std::fclose(f);
        return nullptr;
    }
    // Not inherited by programs the application starts.
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    return f;
}
