// Byte arrival on a COM port: one overlapped WaitCommEvent for EV_RXCHAR at a
// time, completing into the source's event. The reset harvests a completed
// wait and starts the next, so only characters that arrive afterwards wake
// again, however many remain unread.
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
};

// Under Lock. A wait that cannot start leaves the source quiet; the device
// thread then still looks at the port every turn.
void Arm(CommWake *w)
{
    w->Ov = OVERLAPPED{};
    w->Ov.hEvent = w->Event;
    w->Mask = 0;
    if (WaitCommEvent(w->Port, &w->Mask, &w->Ov)) {
        SetEvent(w->Event);
        w->Armed = true;
    } else {
        w->Armed = GetLastError() == ERROR_IO_PENDING;
    }
}

void Reset(PlatWakeSource *source)
{
    auto *w = static_cast<CommWake *>(source);
    std::lock_guard<std::mutex> hold(w->Lock);
    if (w->Detached || !w->Armed) {
        ResetEvent(w->Event);
        return;
    }
    if (!HasOverlappedIoCompleted(&w->Ov))
        return;
    DWORD n = 0;
    GetOverlappedResult(w->Port, &w->Ov, &n, FALSE);
    ResetEvent(w->Event);
    Arm(w);
}

void FreeCommWake(PlatWakeSource *source) { delete static_cast<CommWake *>(source); }

const WakeSourceHooks kCommHooks = {Reset, FreeCommWake};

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
    {
        std::lock_guard<std::mutex> hold(w->Lock);
        w->Detached = true;
        if (w->Armed) {
            SetCommMask(w->Port, 0);
            CancelIoEx(w->Port, &w->Ov);
            DWORD n = 0;
            GetOverlappedResult(w->Port, &w->Ov, &n, TRUE);
            w->Armed = false;
        }
    }
    PlatWakeSourceDestroy(source);
}
