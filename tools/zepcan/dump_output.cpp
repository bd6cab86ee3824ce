/*
 * Writes dump lines to a file opened with OpenFile or else to standard output, flushing after each
 * write. The first failure's errno is kept in errno_, after which Write does nothing; Finish
 * closes the file and reports whether any failure happened, and ReaderGone tells a closed pipe
 * from other errors.
 */
#include "zepcan/dump_output.h"

#include "zepcan/os.h"

#include <cerrno>
#include <cstring>

DumpOutput::~DumpOutput()
{
    if (file_)
        std::fclose(file_);
}

bool DumpOutput::OpenFile(const std::string &path, bool exclusive, std::string &err,
                          const std::function<bool()> &stop, const std::function<void()> &waiting)
{
    file_ = os::CreateOutputFile(path, exclusive, err, stop, waiting);
    if (!file_)
        return false;
    path_ = path;
    return true;
}

bool DumpOutput::Fail()
{
    // Only the first failure is kept; EIO stands in when the call left errno unset.
    if (errno_ == 0)
        errno_ = errno != 0 ? errno : EIO;
    return false;
}

bool DumpOutput::Write(const std::string &text)
{
    if (errno_ != 0)
        return false;
    FILE *f = file_ ? file_ : stdout;
    // Cleared so that Fail sees only this write's error.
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
    // Cleared so the destructor does not close it a second time.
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
    os::LocalTime(t, local);
    char name[64];
    strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}
