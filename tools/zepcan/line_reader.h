// Lines from an input (standard input or a file) without blocking for
// long, so that a stop signal is seen while no input comes.
#pragma once

#include <cstddef>
#include <string>

#include "zepcan/os.h"

class LineReader {
public:
    // A line longer than this is no frame and no log line.
    static constexpr size_t kMaxLine = 4096;

    explicit LineReader(os::Input &in) : in_(in) {}

    enum class Result { Line, TooLong, Waiting, End, Error };
    // The next line without its end. TooLong for a line of more than
    // kMaxLine characters: it is dropped whole, up to its line end, and line
    // holds its beginning (for messages). Waiting when none came within
    // waitMs; End at the end of the input (a last line without a line end is
    // still given first); Error when reading failed (errno set).
    Result Next(std::string &line, int waitMs);
    // Lines read so far (for messages).
    unsigned long Number() const { return number_; }

private:
    bool TakeLine(std::string &line, Result &result);

    os::Input &in_;
    std::string pending_;
    bool ended_ = false;
    bool skipping_ = false;  // in the rest of a line already reported too long
    unsigned long number_ = 0;
};
