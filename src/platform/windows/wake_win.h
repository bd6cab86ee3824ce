// The record behind a PlatWakeSource on Windows: a manual-reset event. A
// source fed by the system (a port's byte-arrival wait) brings hooks for its
// reset and its release.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wake.h"
#include "platform/windows/win.h"

struct WakeSourceHooks {
    void (*Prepare)(PlatWakeSource *source);  // before each wait
    void (*Reset)(PlatWakeSource *source);    // harvest what fired and rearm
    void (*Free)(PlatWakeSource *source);   // the last reference went
};

struct PlatWakeSource {
    HANDLE Event = nullptr;  // manual-reset
    std::atomic<int32_t> Refs{1};
    std::atomic<int32_t> Waiting{0};
    const WakeSourceHooks *Hooks = nullptr;  // null: signalled by hand
};

// Makes the event of a source; false when the system has no handle left.
bool WakeSourceInit(PlatWakeSource *source, const WakeSourceHooks *hooks);
