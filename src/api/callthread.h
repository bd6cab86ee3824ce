// The call thread: it waits on its event object, which FIFOs, filter
// objects, devices and the plug-and-play watcher signal, and runs the
// application's callbacks for what it finds. Legacy style: it serves the one
// device of CanInitDriver. Extended style: every device, FIFO and filter.
#pragma once

#include <cstdint>

struct CanMsg;
struct DrvThread;
struct EventObj;
struct SlcanDevice;

enum class CallStyle { Legacy, Extended };

// Load state: no thread, sleep time 5 ms, no shared receive buffer.
void CallThreadReset();

// Creates the thread object (extended style: also starts it). A thread of an
// earlier initialisation is stopped first and its event object reused, so
// every device and FIFO still bound to it keeps signalling a live object.
// The enable mask starts at 0. Null when the thread cannot be had.
DrvThread *CallThreadCreate(CallStyle style, int32_t priority, uint32_t sleepMs);
// Legacy style: the thread serves the device's index and runs.
int32_t CallThreadStart(DrvThread *thread, SlcanDevice *device);
// Stops the thread, waiting without limit (from inside a callback it does not
// wait: the loop ends when the callback returns), and frees the shared
// receive buffer (from inside a callback only once the loop has ended). The event object stays until CallThreadRelease, because devices
// and FIFOs may still signal it until they are gone.
void CallThreadStop();
// Frees the event object; nothing may signal it any more.
void CallThreadRelease();

// Whether the caller runs on the call thread (inside a callback).
bool CallThreadIsCurrent();
// Whether the caller runs on the call thread and that run has been told to
// end: a lifecycle call is stopping it and may be waiting for it.
bool CallThreadIsStoppingSelf();

// The event object producers bind to while a call thread is set up; null
// otherwise (never set up, stopped, or not asked for by the latest
// initialisation).
EventObj *CallThreadEvent();

// Extended style's shared receive buffer: frees any old one and takes
// `buffer` of `frames` frames (MemCalloc'd; null for none). Only while the
// thread is stopped.
void CallThreadAdoptRxBuffer(CanMsg *buffer, uint32_t frames);

// CanSetEvents: edits the enable mask. 0, or -5 without call thread.
int32_t CallThreadSetEvents(uint16_t events);
// CanEventStatus: 0 events in hand, 1 none, 3 without call thread.
int32_t CallThreadEventStatus();
