/*
 * Finds the running program's directory; either a backslash or a slash counts as a separator.
 */
#include <cstring>

#include "platform/path.h"
#include "platform/windows/win.h"

int32_t PlatExeDir(char *buf, size_t size)
{
    if (!buf || size < 2 || size > MAXDWORD)
        return -1;
    DWORD n = GetModuleFileNameA(nullptr, buf, DWORD(size));
    // A result that fills the buffer has been cut short.
    if (n == 0 || n >= size)
        return -1;
    char *cut = nullptr;
    for (char *p = buf; *p; ++p)
        if (PlatPathIsSeparator(*p))
            cut = p;
    if (!cut)
        return -1;
    // The last separator is kept: "C:\app\tool.exe" becomes "C:\app\" and 7 is returned.
    cut[1] = '\0';
    return static_cast<int32_t>(cut + 1 - buf);
}

bool PlatPathIsSeparator(char c) { return c == '\\' || c == '/'; }

char PlatPathSeparator() { return '\\'; }
