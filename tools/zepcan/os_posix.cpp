// The operating system as Linux (POSIX) offers it to zepcan (os.h).
#include "zepcan/os.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace os {

uint64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void WallClock(int64_t &sec, uint32_t &usec)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    sec = now.tv_sec;
    usec = static_cast<uint32_t>(now.tv_nsec / 1000);
}

bool LocalTime(std::time_t t, std::tm &out)
{
    return localtime_r(&t, &out) != nullptr;
}

void SleepUs(uint64_t us)
{
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) != 0;
}

// A closed standard descriptor would be handed out again by the next open,
// and output meant for the terminal could then reach an adapter's tty. Each
// closed one is filled with /dev/null opened read-only, so that writes to it
// still fail (EBADF) as they would have.
void PrepareProcess()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

void WatchStopRequests(void (*onStop)(int signal))
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onStop] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0)
                onStop(sig);
        }
    }).detach();
}

void EndBySignal(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

PathKind KindOf(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return PathKind::Missing;
    if (S_ISREG(st.st_mode))
        return PathKind::Regular;
    if (S_ISDIR(st.st_mode))
        return PathKind::Directory;
    if (S_ISFIFO(st.st_mode))
        return PathKind::Fifo;
    if (S_ISCHR(st.st_mode))
        return PathKind::CharDevice;
    return PathKind::Other;
}

bool PathExists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string TtyHint(const std::string &path)
{
    if (access(path.c_str(), F_OK) != 0)
        return " (" + path + ": " + std::strerror(errno) + ")";
    return "";
}

std::string TtyAccessProblem(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "";
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        const group *g = getgrgid(st.st_gid);
        std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        return "permission denied: the tty belongs to group " + name + "; add your user to it (sudo usermod -aG " +
               name + " $USER) and log in again";
    }
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal ? "" : "not a tty (a character device that is no terminal)";
}

bool CheckAppendable(const std::string &path, std::string &reason)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// One of the process's descriptors refers to the file.
bool HoldsOpen(const std::string &path)
{
    struct stat want {};
    if (stat(path.c_str(), &want) != 0)
        return false;
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536)
        maxFd = 65536;
    for (int fd = 3; fd < maxFd; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            return true;
    }
    return false;
}

namespace {

// open(2) for writing that never blocks in the open itself: a FIFO without a
// reader is retried while stop (if given) returns false. The descriptor
// returned blocks as usual; -1 with errno set on failure (ENXIO: stopped
// while no reader came).
int OpenForWriting(const std::string &path, int flags, const std::function<bool()> &stop,
                   const std::function<void()> &waiting)
{
    constexpr uint64_t kRetryUs = 100000;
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
        SleepUs(kRetryUs);
    }
}

}  // namespace

FILE *CreateOutputFile(const std::string &path, bool exclusive, std::string &err,
                       const std::function<bool()> &stop, const std::function<void()> &waiting)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
    int fd = OpenForWriting(path, flags, stop, waiting);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        bool stopped = fd < 0 && errno == ENXIO && stop && stop();
        err = stopped ? "" : "cannot write the log file " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

struct Input::State {
    int fd = -1;
    bool own = false;
};

Input::Input() : state_(std::make_unique<State>()) {}

Input::~Input()
{
    if (state_->own)
        close(state_->fd);
}

bool Input::Open(const std::string &path, std::string &err)
{
    if (path.empty() || path == "-") {
        state_->fd = STDIN_FILENO;
        return true;
    }
    // Not blocking: a FIFO without a writer would hold the open past the
    // stop requests; Read polls before it reads.
    state_->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (state_->fd < 0) {
        err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    state_->own = true;
    return true;
}

void Input::Use(int fd)
{
    state_->fd = fd;
}

Input::Got Input::Read(char *buf, size_t size, int waitMs, size_t &got)
{
    got = 0;
    for (;;) {
        pollfd p{state_->fd, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR)
            return Got::Error;
        if (ready <= 0)
            return Got::Nothing;
        ssize_t n = read(state_->fd, buf, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Got::Error;
        }
        if (n == 0)
            return Got::End;
        got = static_cast<size_t>(n);
        return Got::Data;
    }
}

}  // namespace os
