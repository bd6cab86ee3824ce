#include "zepcan/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// A line longer than this is cut off: no log line comes near it, and input
// without line ends must not grow without bound.
constexpr size_t kMaxLine = 4096;

}  // namespace

bool LineReader::TakeLine(std::string &line)
{
    size_t eol = pending_.find('\n');
    if (eol == std::string::npos && pending_.size() < kMaxLine && !(ended_ && !pending_.empty()))
        return false;
    if (eol == std::string::npos)
        eol = std::min(pending_.size(), kMaxLine);
    line = pending_.substr(0, eol);
    pending_.erase(0, eol < pending_.size() ? eol + 1 : eol);
    ++number_;
    return true;
}

LineReader::Result LineReader::Next(std::string &line, int waitMs)
{
    for (;;) {
        if (TakeLine(line))
            return Result::Line;
        if (ended_)
            return Result::End;
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR)
            return Result::Error;
        if (ready <= 0)
            return Result::Waiting;
        char buf[4096];
        ssize_t got = read(fd_, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Result::Error;
        }
        if (got == 0)
            ended_ = true;
        else
            pending_.append(buf, static_cast<size_t>(got));
    }
}
