#include "zepcan/line_reader.h"

#include <algorithm>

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
        char buf[4096];
        size_t got = 0;
        switch (in_.Read(buf, sizeof buf, waitMs, got)) {
        case os::Input::Got::Error:
            return Result::Error;
        case os::Input::Got::Nothing:
            return Result::Waiting;
        case os::Input::Got::End:
            ended_ = true;
            break;
        case os::Input::Got::Data:
            pending_.append(buf, got);
            break;
        }
    }
}
