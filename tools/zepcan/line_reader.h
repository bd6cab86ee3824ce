// Lines from a file descriptor (standard input or a file) without blocking
// for long, so that a stop signal is seen while no input comes.
#pragma once

#include <string>

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Result { Line, Waiting, End, Error };
    // The next line without its end. Waiting when none came within waitMs;
    // End at the end of the input (a last line without a line end is
    // still given first); Error when reading failed (errno set).
    Result Next(std::string &line, int waitMs);
    // Lines read so far (for messages).
    unsigned long Number() const { return number_; }

private:
    bool TakeLine(std::string &line);

    int fd_;
    std::string pending_;
    bool ended_ = false;
    unsigned long number_ = 0;
};
