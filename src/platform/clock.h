// Clocks and sleeping.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock; the 32-bit form wraps after 49.7 days
// like the tick counter the driver's time-out arithmetic is written for.
uint32_t PlatTickMs();
uint64_t PlatTickMs64();

// Real-time clock as a count of 100-ns ticks since 1601-01-01 00:00:00 UTC,
// the form the PC time stamp is computed from.
uint64_t PlatSystemTime1601();

void PlatSleepMs(uint32_t ms);
