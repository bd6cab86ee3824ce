// The plug-and-play thread: it watches USB devices arriving and leaving,
// rebuilds the device list on a timer schedule, applies open-slot changes,
// and sets the bound event whenever the list or an open state changed.
#pragma once

#include <cstdint>

struct EventObj;

// Builds the device list and starts the thread; 0 (also when already
// started), -1 when the thread cannot be started.
int32_t PnpStart();
// Ends the thread and drops the list; the open slots keep their values.
void PnpStop();
// The object and bits set on every change; ignored while stopped. Do not
// call with an event object's lock held.
void PnpBindEvent(EventObj *ev, uint32_t bits);

// For the device list (call with the device-list lock held): whether the
// plug-and-play machinery runs, and the message that the open slots changed.
bool PnpActiveHeld();
void PnpPostSlotsHeld();
// Sets the bound event (call without the device-list lock).
void PnpSignal();

// Diagnostics. Refreshes and Signals count since the process started.
struct PnpStats {
    uint32_t RefreshesBegun;  // list rebuilds on the timer schedule, begun
    uint32_t Refreshes;       // ... and finished
    uint32_t Signals;         // changes signalled to the bound event
    bool Listening;           // the hot-plug monitor is open
    bool TimerArmed;          // a refresh is scheduled
};
PnpStats PnpGetStats();
