#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/file.h"

struct PlatLogFile {
    int Fd = -1;
    bool Stream = false;
};

namespace {

PlatLogFile *Adopt(int fd, bool stream)
{
    auto *file = new (std::nothrow) PlatLogFile;
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    file->Fd = fd;
    file->Stream = stream;
    return file;
}

// A named pipe or a character device, written without waiting. The open
// itself does not wait either: a pipe without a reader fails it (ENXIO).
// Opened anew, so the flag is this description's own: a terminal or pipe
// the application writes to itself (its stderr) stays as it was.
PlatLogFile *OpenStream(const char *path)
{
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        return nullptr;
    }
    return Adopt(fd, true);
}

// A regular file, new or existing. Non-blocking for the open alone, in case
// the path became something else since it was looked at; nothing is
// truncated before the file is known to be regular.
PlatLogFile *OpenRegular(const char *path)
{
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
    return Adopt(fd, false);
}

// One write that never waits. A pipe whose reader went away answers EPIPE
// and raises SIGPIPE, which would end the application: the signal is held
// back for this thread during the write and taken away again if the write
// raised it.
int64_t StreamWrite(int fd, const char *data, size_t len)
{
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pendingBefore) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n >= 0)
        return n;
    return error == EAGAIN || error == EWOULDBLOCK ? 0 : -1;
}

int64_t FileWrite(int fd, const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

PlatLogFile *PlatLogOpen(const char *path)
{
    if (path == nullptr)
        return nullptr;
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ? OpenStream(path) : nullptr;
    return OpenRegular(path);
}

bool PlatLogIsStream(const PlatLogFile *file)
{
    return file != nullptr && file->Stream;
}

int64_t PlatLogWrite(PlatLogFile *file, const char *data, size_t len)
{
    if (file == nullptr)
        return -1;
    if (len == 0)
        return 0;
    return file->Stream ? StreamWrite(file->Fd, data, len) : FileWrite(file->Fd, data, len);
}

void PlatLogClose(PlatLogFile *file)
{
    if (file == nullptr)
        return;
    close(file->Fd);
    delete file;
}
