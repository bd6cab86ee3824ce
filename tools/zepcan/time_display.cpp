/*
 * Turns the one-letter -t option into a display mode and formats the time column put in front of
 * each shown line. TimeColumn keeps the first and the previous stamp in microseconds, so the delta
 * and zero-based modes can subtract them from each new stamp.
 */
#include "zepcan/time_display.h"

#include <cstdio>

#include "zepcan/os.h"

bool ParseTimeDisplay(const std::string &text, TimeDisplay &mode)
{
    if (text == "a")
        mode = TimeDisplay::Absolute;
    else if (text == "d")
        mode = TimeDisplay::Delta;
    else if (text == "z")
        mode = TimeDisplay::Zero;
    else if (text == "A")
        mode = TimeDisplay::Date;
    else
        return false;
    return true;
}

namespace {

// Whole seconds are padded to at least three digits and the rest to six, so 1500 us gives
// "(000.001500) ".
std::string Relative(uint64_t us)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%03llu.%06llu) ", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return buf;
}

}  // namespace

std::string TimeColumn::Next(uint32_t sec, uint32_t usec)
{
    const uint64_t now = static_cast<uint64_t>(sec) * 1000000u + usec;
    // The first stamp becomes both the start and the last stamp, so the first line shows
    // 000.000000 in both delta and zero-based modes.
    if (first_) {
        first_ = false;
        startUs_ = lastUs_ = now;
    }
    // Stamps of several adapters may step back a little: show 0, not a wrap.
    const uint64_t sinceLast = now >= lastUs_ ? now - lastUs_ : 0;
    const uint64_t sinceStart = now >= startUs_ ? now - startUs_ : 0;
    // The last stamp is updated in every mode, even when no column is shown.
    lastUs_ = now;
    char buf[64];
    switch (mode_) {
    case TimeDisplay::None:
        return "";
    case TimeDisplay::Absolute:
        std::snprintf(buf, sizeof buf, "(%010u.%06u) ", static_cast<unsigned>(sec), static_cast<unsigned>(usec));
        return buf;
    case TimeDisplay::Delta:
        return Relative(sinceLast);
    case TimeDisplay::Zero:
        return Relative(sinceStart);
    case TimeDisplay::Date: {
        // The date and clock come from the seconds in local time; the microseconds are added after
        // them, because strftime has no field for them.
        time_t t = static_cast<time_t>(sec);
        tm local{};
        os::LocalTime(t, local);
        char date[32];
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(buf, sizeof buf, "(%s.%06u) ", date, static_cast<unsigned>(usec));
        return buf;
    }
    }
    return "";
}
