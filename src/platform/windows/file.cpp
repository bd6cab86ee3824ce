#include <io.h>

#include <cstdio>
#include <new>

#include "platform/file.h"
#include "platform/windows/win.h"

// Disk files only: a pipe, a console or a device such as NUL or COM1 is
// refused, since Windows offers no write that never waits on them short of
// overlapped I/O.
struct PlatLogFile {
    std::FILE *File = nullptr;
};

// Binary: the log holds the same bytes on every platform (lines end in LF).
PlatLogFile *PlatLogOpen(const char *path)
{
    if (path == nullptr)
        return nullptr;
    std::FILE *f = std::fopen(path, "w+b");
    if (f == nullptr)
        return nullptr;
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
        std::fclose(f);
        return nullptr;
    }
    // Not inherited by programs the application starts.
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    auto *file = new (std::nothrow) PlatLogFile;
    if (file == nullptr) {
        std::fclose(f);
        return nullptr;
    }
    file->File = f;
    return file;
}

bool PlatLogIsStream(const PlatLogFile *)
{
    return false;
}

int64_t PlatLogWrite(PlatLogFile *file, const char *data, size_t len)
{
    if (file == nullptr)
        return -1;
    if (len == 0)
        return 0;
    if (std::fwrite(data, 1, len, file->File) != len || std::fflush(file->File) != 0)
        return -1;
    return static_cast<int64_t>(len);
}

void PlatLogClose(PlatLogFile *file)
{
    if (file == nullptr)
        return;
    std::fclose(file->File);
    delete file;
}
