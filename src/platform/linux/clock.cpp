/*
 * Reads the monotonic and real-time clocks through clock_gettime and sleeps through nanosleep; the
 * 32-bit tick is the 64-bit one cut to its low 32 bits.
 */
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

// Ticks of 100 ns between 1601-01-01 and 1970-01-01.
static constexpr uint64_t kEpochDelta1601 = 116444736000000000ull;

uint64_t PlatTickMs64()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t PlatTickMs()
{
    return static_cast<uint32_t>(PlatTickMs64());
}

uint64_t PlatSystemTime1601()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // At the Unix epoch (0 s, 0 ns) this gives kEpochDelta1601 exactly; each second adds
    // 10,000,000 ticks.
    return kEpochDelta1601 + static_cast<uint64_t>(ts.tv_sec) * 10000000u +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

void PlatSleepMs(uint32_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted sleep resumes with the time left unslept, so signals do not shorten it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
