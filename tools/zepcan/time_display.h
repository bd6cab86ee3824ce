// candump's time column (-t): absolute, delta, zero-based or absolute with
// the date, in front of each screen line.
#pragma once

#include <cstdint>
#include <string>

#include "zepslcan.h"

enum class TimeDisplay { None, Absolute, Delta, Zero, Date };

// "a", "d", "z" or "A".
bool ParseTimeDisplay(const std::string &text, TimeDisplay &mode);

class TimeColumn {
public:
    explicit TimeColumn(TimeDisplay mode) : mode_(mode) {}
    // The column for the next line ("(1702651234.123456) ", "(000.001000) ",
    // "(2023-12-15 14:20:34.123456) "), "" without -t. Delta and zero-based
    // count from the frames shown before.
    std::string Next(uint32_t sec, uint32_t usec);
    std::string Next(const CanMsg &msg) { return Next(msg.TimeSec, msg.TimeUSec); }

private:
    TimeDisplay mode_;
    bool first_ = true;
    uint64_t startUs_ = 0;
    uint64_t lastUs_ = 0;
};
