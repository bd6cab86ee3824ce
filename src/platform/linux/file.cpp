#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

std::FILE *PlatFileCreate(const char *path)
{
    // Non-blocking for the open alone: a FIFO would otherwise wait there for
    // a reader. Nothing is truncated before the file is known to be regular.
    int fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ftruncate(fd, 0) != 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "w+");
    if (f == nullptr)
        close(fd);
    return f;
}
