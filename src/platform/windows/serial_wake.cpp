// Byte arrival on a COM port: one overlapped WaitCommEvent for EV_RXCHAR at a
// time, completing into the source's event. The reset harvests a completed
// wait and starts the next, so only characters that arrive afterwards wake
// again, however many remain unread.
//
// Windows' own port drivers report EV_RXCHAR once per arrival. Wine reports
// it as long as the input queue holds bytes, so a wait started over unread
// bytes would complete at once, again and again. The source therefore keeps
// the queue's fill at the last harvest: a wait that completes at once
// without the queue having grown is no arrival. No wait can be started
// then until the unread bytes are read; meanwhile a timer looks at the
// queue every few milliseconds and wakes on growth, so that bytes arriving
// behind unread ones are not left to the waiting thread's own time-out (up
// to a turn of the device loop, 100 to 500 ms). Windows never needs it.
#include <mutex>
#include <new>

#include "platform/windows/serial_port.h"
#include "platform/windows/wake_win.h"

namespace {

struct CommWake : PlatWakeSource {
    std::mutex Lock;
    HANDLE Port = INVALID_HANDLE_VALUE;
    OVERLAPPED Ov{};
    DWORD Mask = 0;
    bool Armed = false;     // a wait was started and not yet harvested
    bool Detached = false;  // the port's owner let go; no new waits
    DWORD Seen = 0;         // input queue fill at the last harvest
    HANDLE Watch = nullptr; // the timer of the queue watch, made when first needed
    bool Watching = false;  // no wait could be armed over unread bytes
};

constexpr DWORD kWatchMs = 2;

DWORD InputQueue(HANDLE port)
{
    COMSTAT stat{};
    DWORD errors = 0;
    return ClearCommError(port, &errors, &stat) ? stat.cbInQue : 0;
}

// The watch's tick on a thread of the timer queue: growth over the lowest
// fill seen is an arrival.
VOID CALLBACK WatchTick(PVOID arg, BOOLEAN)
{
    auto *w = static_cast<CommWake *>(arg);
    std::lock_guard<std::mutex> hold(w->Lock);
    if (!w->Watching || w->Detached)
        return;
    DWORD fill = InputQueue(w->Port);
    if (fill > w->Seen) {
        SetEvent(w->Event);
        w->Watching = false;
    } else {
        w->Seen = fill;
    }
}

// Under Lock. Without a timer the source stays quiet; the device thread
// then still looks at the port every turn.
void StartWatch(CommWake *w)
{
    w->Watching = true;
    if (w->Watch == nullptr &&
        !CreateTimerQueueTimer(&w->Watch, nullptr, WatchTick, w, kWatchMs, kWatchMs, WT_EXECUTEDEFAULT))
        w->Watch = nullptr;
}

// Under Lock. A wait that cannot start leaves the source quiet; the device
// thread then still looks at the port every turn.
void Arm(CommWake *w)
{
    w->Ov = OVERLAPPED{};
    w->Ov.hEvent = w->Event;
    w->Mask = 0;
    w->Watching = false;
    if (WaitCommEvent(w->Port, &w->Mask, &w->Ov)) {
        // Done at once: an arrival only if the queue grew.
        if (InputQueue(w->Port) > w->Seen) {
            SetEvent(w->Event);
        } else {
            ResetEvent(w->Event);
            StartWatch(w);
        }
        w->Armed = false;
    } else {
        w->Armed = GetLastError() == ERROR_IO_PENDING;
    }
}

// Before a wait: a source without a pending wait looks at the queue.
void Prepare(PlatWakeSource *source)
{
    auto *w = static_cast<CommWake *>(source);
    std::lock_guard<std::mutex> hold(w->Lock);
    if (w->Detached || w->Armed)
        return;
    DWORD fill = InputQueue(w->Port);
    if (fill > w->Seen) {
        SetEvent(w->Event);
        return;
    }
    w->Seen = fill;  // read meanwhile: bytes from now on are new
    Arm(w);
}

void Reset(PlatWakeSource *source)
{
    auto *w = static_cast<CommWake *>(source);
    std::lock_guard<std::mutex> hold(w->Lock);
    if (w->Armed) {
        if (!HasOverlappedIoCompleted(&w->Ov))
            return;
        DWORD n = 0;
        GetOverlappedResult(w->Port, &w->Ov, &n, FALSE);
        w->Armed = false;
    }
    ResetEvent(w->Event);
    if (w->Detached)
        return;
    w->Seen = InputQueue(w->Port);
    Arm(w);
}

void FreeCommWake(PlatWakeSource *source)
{
    auto *w = static_cast<CommWake *>(source);
    if (w->Watch != nullptr)
        DeleteTimerQueueTimer(nullptr, w->Watch, INVALID_HANDLE_VALUE);
    delete w;
}

const WakeSourceHooks kCommHooks = {Prepare, Reset, FreeCommWake};

}  // namespace

PlatWakeSource *PlatSerialWakeSourceCreate(PlatSerial *port)
{
    if (port == nullptr)
        return nullptr;
    auto *w = new (std::nothrow) CommWake;
    if (w == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!WakeSourceInit(w, &kCommHooks) || !SetCommMask(port->Handle, EV_RXCHAR)) {
        if (w->Event)
            CloseHandle(w->Event);
        delete w;
        return nullptr;
    }
    w->Port = port->Handle;
    std::lock_guard<std::mutex> hold(w->Lock);
    w->Seen = InputQueue(w->Port);
    Arm(w);
    return w;
}

// The owner's release, while the port is still open: the pending wait is
// cancelled and collected, so the system writes nothing into the record
// after this, even if a blocked wait keeps the source a while longer.
void PlatSerialWakeSourceDestroy(PlatWakeSource **source)
{
    if (source == nullptr || *source == nullptr)
        return;
    auto *w = static_cast<CommWake *>(*source);
    HANDLE watch = nullptr;
    {
        std::lock_guard<std::mutex> hold(w->Lock);
        w->Detached = true;
        w->Watching = false;
        watch = w->Watch;
        w->Watch = nullptr;
        if (w->Armed) {
            SetCommMask(w->Port, 0);
            CancelIoEx(w->Port, &w->Ov);
            DWORD n = 0;
            GetOverlappedResult(w->Port, &w->Ov, &n, TRUE);
            w->Armed = false;
        }
    }
    // Outside the lock: a tick that runs waits for it, and the delete waits
    // for the tick.
    if (watch != nullptr)
        DeleteTimerQueueTimer(nullptr, watch, INVALID_HANDLE_VALUE);
    PlatWakeSourceDestroy(source);
}
