// Where dump writes its lines: standard output, or a log file (-l, -f), and
// how a failed write ends it: a reader that has gone (a closed pipe) is a
// normal end, any other failure an error.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

class DumpOutput {
public:
    DumpOutput() = default;
    ~DumpOutput();
    DumpOutput(const DumpOutput &) = delete;
    DumpOutput &operator=(const DumpOutput &) = delete;

    // Writes to path instead of standard output. exclusive: never replace an
    // existing file (the generated names of -l). A FIFO that no process
    // reads yet is waited for (waiting is called once) until a reader comes
    // or stop returns true. False with err set (empty err after a stop).
    bool OpenFile(const std::string &path, bool exclusive, std::string &err,
                  const std::function<bool()> &stop = {}, const std::function<void()> &waiting = {});
    const std::string &Path() const { return path_; }

    // Writes and flushes; false once a write failed (later calls do nothing).
    bool Write(const std::string &text);
    // Flushes and closes the file; false when that failed.
    bool Finish();

    bool Failed() const { return errno_ != 0; }
    // The reader of the pipe has gone.
    bool ReaderGone() const;
    // "cannot write to FILE: No space left on device".
    std::string FailureText() const;

private:
    bool Fail();

    FILE *file_ = nullptr;  // nullptr: standard output
    std::string path_;
    int errno_ = 0;
};

// candump's name for -l: candump-YYYY-MM-DD_HHMMSS.log in local time.
std::string CandumpLogFileName(long long epochSeconds);
