// What zepcan needs of the operating system, in one place: os_posix.cpp
// serves Linux, os_windows.cpp Windows. The rest of the tool includes no
// system header, so both builds share every other file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace os {

// Milliseconds of a clock that never jumps (for intervals and deadlines).
uint64_t MonotonicMs();
// The wall clock, as seconds and microseconds since 1970 (UTC).
void WallClock(int64_t &sec, uint32_t &usec);
// The local time of t; false when it has none.
bool LocalTime(std::time_t t, std::tm &out);
// Sleeps at least us microseconds (callers keep each sleep short, so that a
// stop request is seen soon).
void SleepUs(uint64_t us);
// Standard error is a terminal (a console on Windows): progress lines go
// there only then.
bool StderrIsTerminal();

// Done first in main: standard streams that are closed are opened on the
// null device (so that a file opened later never takes their place), and
// whatever else the process needs before it does anything.
void PrepareProcess();

// Calls onStop(signal) on a thread of its own for each request to stop:
// POSIX: SIGINT, SIGTERM, SIGHUP (blocked in every thread, the driver's
// included, so no system call of theirs is interrupted; SIGPIPE is
// ignored); Windows: the console's Ctrl-C (2) and Ctrl-Break (21), and the
// closing of the console or the session (1). Call once, before any other
// thread starts.
void WatchStopRequests(void (*onStop)(int signal));

// What a path names (Missing when the system shows nothing there).
enum class PathKind { Missing, Regular, Directory, Fifo, CharDevice, Other };
PathKind KindOf(const std::string &path);
bool PathExists(const std::string &path);

// Why a serial tty named by the user cannot be opened, as a hint after the
// driver's error: " (PATH: No such file or directory)", or "" when the
// system sees nothing wrong with it.
std::string TtyHint(const std::string &path);
// For a character device at path: why this user cannot use it as a tty
// ("permission denied: the tty belongs to group dialout; ..." or "not a tty
// (a character device that is no terminal)"), "" when nothing can be seen
// (always on Windows, whose COM ports are no files).
std::string TtyAccessProblem(const std::string &path);

// Opens path for appending (creating it) without blocking, and closes it
// again: whether it can be written. False with reason set (the system's
// words).
bool CheckAppendable(const std::string &path, std::string &reason);
// Whether this process holds the file at path open (on Windows: whether
// any process holds it open for reading or writing).
bool HoldsOpen(const std::string &path);

// Creates a file for writing (binary: lines end with \n as written).
// exclusive: fails when it exists. A FIFO that no process reads yet is
// waited for, retried every 100 ms (waiting is called once) while stop
// returns false; without stop it fails at once. nullptr with err set
// ("cannot write the log file PATH: reason"; empty after a stop).
FILE *CreateOutputFile(const std::string &path, bool exclusive, std::string &err,
                       const std::function<bool()> &stop = {}, const std::function<void()> &waiting = {});

// Ends the process at once as the stop request sig would by default (the
// third request does it, when a call blocks where no loop looks); on
// Windows with the exit code of a console program ended by Ctrl-C.
[[noreturn]] void EndBySignal(int sig);

// An input read in pieces without blocking for long: a file, or standard
// input (a terminal, a pipe or a file), so that a stop request is seen
// while nothing comes.
class Input {
public:
    Input();
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // path "" or "-": standard input. False with err set. A FIFO is opened
    // without waiting for its writer.
    bool Open(const std::string &path, std::string &err);
    // A descriptor already open, not closed here (on Windows one of the C
    // runtime, read as a file: each Read may block).
    void Use(int fd);

    enum class Got { Data, Nothing, End, Error };
    // Up to size bytes into buf (got: how many). Nothing when none came
    // within waitMs; Error with errno set.
    Got Read(char *buf, size_t size, int waitMs, size_t &got);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace os
