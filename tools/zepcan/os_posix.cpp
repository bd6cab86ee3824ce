// The operating system as Linux (POSIX) offers it to zepcan (os.h).
#include "zepcan/os.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

std::string TtyHint(const std::string &path)
{
    if (access(path.c_str(), F_OK) != 0)
        return " (" + path + ": " + std::strerror(errno) + ")";
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return " (" + path + ": " + std::strerror(errno) + "; is your user in the group of the tty?)";
    return "";
}

FILE *CreateOutputFile(const std::string &path, bool exclusive, std::string &err)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path.c_str(), flags, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        err = "cannot write the log file " + path + ": " + std::strerror(errno);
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
    state_->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (state_->fd < 0) {
        err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    state_->own = true;
    return true;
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
