#include <io.h>

#include "platform/file.h"
#include "platform/windows/win.h"

// Binary: the log holds the same bytes on every platform (lines end in LF).
std::FILE *PlatFileCreate(const char *path)
{
    std::FILE *f = std::fopen(path, "w+b");
    if (f != nullptr) {
        // Not inherited by programs the application starts.
        auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
        if (h != INVALID_HANDLE_VALUE)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    return f;
}
