#include "zepcan/dump_output.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

DumpOutput::~DumpOutput()
{
    if (file_)
        std::fclose(file_);
}

int OpenForWriting(const std::string &path, int flags, const std::function<bool()> &stop,
                   const std::function<void()> &waiting)
{
    constexpr useconds_t kRetryUs = 100000;
    bool told = false;
    for (;;) {
        int fd = open(path.c_str(), flags | O_NONBLOCK, 0644);
        if (fd >= 0) {
            int now = fcntl(fd, F_GETFL);
            if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
                int saved = errno;
                close(fd);
                errno = saved;
                return -1;
            }
            return fd;
        }
        // ENXIO: a FIFO that no process has open for reading.
        if (errno != ENXIO || !stop || stop())
            return -1;
        if (!told && waiting)
            waiting();
        told = true;
        usleep(kRetryUs);
    }
}

bool DumpOutput::OpenFile(const std::string &path, bool exclusive, std::string &err,
                          const std::function<bool()> &stop, const std::function<void()> &waiting)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
    int fd = OpenForWriting(path, flags, stop, waiting);
    if (fd < 0 || !(file_ = fdopen(fd, "w"))) {
        bool stopped = fd < 0 && errno == ENXIO && stop && stop();
        err = stopped ? "" : "cannot write the log file " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    path_ = path;
    return true;
}

bool DumpOutput::Fail()
{
    if (errno_ == 0)
        errno_ = errno != 0 ? errno : EIO;
    return false;
}

bool DumpOutput::Write(const std::string &text)
{
    if (errno_ != 0)
        return false;
    FILE *f = file_ ? file_ : stdout;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
        return Fail();
    return true;
}

bool DumpOutput::Finish()
{
    if (!file_)
        return errno_ == 0;
    errno = 0;
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok)
        Fail();
    return errno_ == 0;
}

bool DumpOutput::ReaderGone() const
{
    return errno_ == EPIPE;
}

std::string DumpOutput::FailureText() const
{
    return "cannot write to " + (path_.empty() ? std::string("standard output") : path_) + ": " +
           std::strerror(errno_);
}

std::string CandumpLogFileName(long long epochSeconds)
{
    time_t t = static_cast<time_t>(epochSeconds);
    tm local{};
    localtime_r(&t, &local);
    char name[64];
    strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}
