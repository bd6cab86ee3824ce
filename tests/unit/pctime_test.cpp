#include <gtest/gtest.h>

#include <ctime>

#include "config/pctime.h"

namespace {

struct TickCase {
    uint64_t ticks;
    uint32_t sec;
    uint32_t usec;
};

TEST(PcTime, ConversionFrom1601Ticks)
{
    const TickCase cases[] = {
        {116444736000000000ull, 0, 0},
        {116444736000000015ull, 0, 1},
        {116445600123456789ull, 86412, 345678},
        {116444736009999999ull, 0, 999999},
        // 2106-02-07 06:28:16 UTC: the seconds wrap at 32 bits.
        {116444736000000000ull + 4294967296ull * 10000000ull, 0, 0},
    };
    for (const auto &c : cases) {
        PcTime t = PcTimeFromTicks1601(c.ticks);
        EXPECT_EQ(t.Sec, c.sec) << c.ticks;
        EXPECT_EQ(t.USec, c.usec) << c.ticks;
    }
}

TEST(PcTime, NowFollowsTheSystemClock)
{
    // time() may read a coarser copy of the same clock (it does on Linux),
    // which turns to the next second up to a scheduler tick late: near a
    // second's boundary the clock read here is already a second ahead of a
    // later time(). A wrong epoch or unit is off by far more than the second
    // allowed each way.
    time_t before = time(nullptr);
    PcTime byValue = PcTimeNow();
    PcTime filled{};
    PcTimeNow(&filled);
    time_t after = time(nullptr);
    for (const PcTime &t : {byValue, filled}) {
        EXPECT_GE(t.Sec, static_cast<uint32_t>(before - 1));
        EXPECT_LE(t.Sec, static_cast<uint32_t>(after + 1));
        EXPECT_LT(t.USec, 1000000u);
    }
    PcTimeNow(nullptr);
}

}  // namespace
