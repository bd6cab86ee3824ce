/*
 * Millisecond ticks since system start, system time as 100-ns units since 1601, and sleeping, on
 * Win32 calls.
 */
#include "platform/clock.h"
#include "platform/windows/win.h"

// The 32-bit value wraps about every 49.7 days.
uint32_t PlatTickMs() { return static_cast<uint32_t>(GetTickCount64()); }

uint64_t PlatTickMs64() { return GetTickCount64(); }

// FILETIME already counts 100-ns ticks since 1601.
uint64_t PlatSystemTime1601()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void PlatSleepMs(uint32_t ms) { Sleep(ms); }
