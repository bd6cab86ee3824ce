// Lines from an input (standard input or a file) without blocking for
// long, so that a stop signal is seen while no input comes.
#pragma once

#include <string>

#include "zepcan/os.h"

class LineReader {
public:
    explicit LineReader(os::Input &in) : in_(in) {}

    enum class Result { Line, Waiting, End, Error };
    // The next line without its end. Waiting when none came within waitMs;
    // End at the end of the input (a last line without a line end is
    // still given first); Error when reading failed (errno set).
    Result Next(std::string &line, int waitMs);
    // Lines read so far (for messages).
    unsigned long Number() const { return number_; }

private:
    bool TakeLine(std::string &line);

    os::Input &in_;
    std::string pending_;
    bool ended_ = false;
    unsigned long number_ = 0;
};
