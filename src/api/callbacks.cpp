// Callback and event exports: the setters, CanSetEvents and CanEventStatus.
#include "api/callbacks.h"

#include <atomic>

#include "api/frame.h"

namespace {

std::atomic<CanPnPEventCallback> gPnpCallback{nullptr};
std::atomic<CanStatusEventCallback> gStatusCallback{nullptr};
std::atomic<CanRxEventCallback> gRxCallback{nullptr};

// Seam: the call thread's event object edits arrive with the call thread.
// Until then there is no call thread, and CanSetEvents reports it.
bool CallThreadExists()
{
    return false;
}

int32_t SetEventsWork(uint16_t events)
{
    (void)events;
    return CallThreadExists() ? 0 : ERR_GENERAL;
}

// Seam: 0 when the call thread has events in hand, else 1; 3 without thread.
int32_t EventStatusWork()
{
    return 3;
}

template <typename Callback>
void StoreCallback(std::atomic<Callback> &slot, Callback callback, const char *name) noexcept
{
    slot.store(callback, std::memory_order_release);
    ApiGuardVoid([&] { ApiExit(name, 0); });
}

}  // namespace

CanPnPEventCallback CallbackPnp()
{
    return gPnpCallback.load(std::memory_order_acquire);
}

CanStatusEventCallback CallbackStatus()
{
    return gStatusCallback.load(std::memory_order_acquire);
}

CanRxEventCallback CallbackRx()
{
    return gRxCallback.load(std::memory_order_acquire);
}

void CallbacksReset()
{
    gPnpCallback.store(nullptr);
    gStatusCallback.store(nullptr);
    gRxCallback.store(nullptr);
}

ZEP_API void ZEP_CALL CanSetPnPEventCallback(CanPnPEventCallback event)
{
    StoreCallback(gPnpCallback, event, "CanSetPnPEventCallback");
}

ZEP_API void ZEP_CALL CanSetStatusEventCallback(CanStatusEventCallback event)
{
    StoreCallback(gStatusCallback, event, "CanSetStatusEventCallback");
}

ZEP_API void ZEP_CALL CanSetRxEventCallback(CanRxEventCallback event)
{
    StoreCallback(gRxCallback, event, "CanSetRxEventCallback");
}

ZEP_API int32_t ZEP_CALL CanSetEvents(uint16_t events)
{
    // Always 0: a missing call thread shows only in the exit line.
    ApiExit("CanSetEvents", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanSetEvents, events: %#04X", static_cast<unsigned>(events));
        return SetEventsWork(events);
    }));
    return 0;
}

ZEP_API int32_t ZEP_CALL CanEventStatus(void)
{
    return ApiTry([] {
        ApiEnter("CanEventStatus");
        return EventStatusWork();
    });
}
