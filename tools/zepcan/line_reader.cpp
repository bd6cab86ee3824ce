/*
 * Splits bytes read from an os::Input into lines. Next appends 4096-byte reads to pending_ until
 * TakeLine can cut a line off. TakeLine enforces kMaxLine and uses skipping_ to discard the rest
 * of an over-long line across later reads.
 */
#include "zepcan/line_reader.h"

bool LineReader::TakeLine(std::string &line, Result &result)
{
    size_t eol = pending_.find('\n');
    if (skipping_) {
        // The rest of an over-long line is never read as a line of its own.
        if (eol == std::string::npos) {
            pending_.clear();
            skipping_ = !ended_;
            return false;
        }
        pending_.erase(0, eol + 1);
        skipping_ = false;
        eol = pending_.find('\n');
    }
    // More input is needed unless a line end is buffered, more than kMaxLine bytes are held (so
    // the line is already too long), or the input has ended with bytes left over.
    if (eol == std::string::npos && pending_.size() <= kMaxLine && !(ended_ && !pending_.empty()))
        return false;
    ++number_;
    size_t end = eol == std::string::npos ? pending_.size() : eol;
    if (end > kMaxLine) {
        line = pending_.substr(0, kMaxLine);
        result = Result::TooLong;
        if (eol == std::string::npos) {
            pending_.clear();
            // skipping_ stays set only while input can still come, so the tail of the line
            // arriving in later reads is discarded.
            skipping_ = !ended_;
        } else {
            pending_.erase(0, eol + 1);
        }
        return true;
    }
    line = pending_.substr(0, end);
    pending_.erase(0, eol == std::string::npos ? end : eol + 1);
    result = Result::Line;
    return true;
}

LineReader::Result LineReader::Next(std::string &line, int waitMs)
{
    for (;;) {
        Result result = Result::Line;
        if (TakeLine(line, result))
            return result;
        // ended_ is checked only after TakeLine, so buffered lines are handed out before End is
        // returned.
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
