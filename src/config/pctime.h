// PC time stamps for received frames that carry no adapter time.
#pragma once

#include <cstdint>

struct PcTime {
    uint32_t Sec;   // seconds since 1970-01-01 00:00:00 UTC (truncated to 32 bits)
    uint32_t USec;  // microseconds within that second
};

// The conversion from a count of 100-ns ticks since 1601-01-01 UTC.
PcTime PcTimeFromTicks1601(uint64_t ticks);
void PcTimeNow(PcTime *dest);
PcTime PcTimeNow();
