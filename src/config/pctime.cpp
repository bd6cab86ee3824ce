#include "config/pctime.h"

#include "platform/clock.h"

PcTime PcTimeFromTicks1601(uint64_t ticks)
{
    constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
    PcTime t;
    t.USec = static_cast<uint32_t>((ticks / 10u) % 1000000u);
    // Unsigned: a clock before 1970 wraps, as the stored seconds always did.
    t.Sec = static_cast<uint32_t>((ticks - kTicksTo1970) / 10000000u);
    return t;
}

PcTime PcTimeNow()
{
    return PcTimeFromTicks1601(PlatSystemTime1601());
}

void PcTimeNow(PcTime *dest)
{
    if (dest)
        *dest = PcTimeNow();
}
