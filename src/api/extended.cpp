// Extended object exports: devices, FIFOs, event objects and their bindings,
// the list of attached adapters, device information and handed-out memory.
#include <cinttypes>

#include "api/frame.h"
#include "core/event.h"

namespace {

constexpr uint32_t kSourceStatus = CAN_SOURCE_STATUS;
constexpr uint32_t kSourcePnp = CAN_SOURCE_PNP;

// ---- Seams: the work behind each call, filled in by the device object, the
// FIFOs, event objects, device list and user-memory list. Until those exist
// nothing can be created or found, and each reports its call's answer for
// that case.

// Creates a device with its FIFOs and bindings; its index or CAN_INDEX_INVALID.
uint32_t DeviceCreateWork(const char *options)
{
    (void)options;
    return CAN_INDEX_INVALID;
}

int32_t DeviceDestroyWork(SlcanDevice *)
{
    return ERR_DRV_NOT_INIT;
}

int32_t FifoCreateWork(uint32_t index, uint32_t size, CanEventObj *event, uint32_t bits, uint32_t channels)
{
    (void)index;
    (void)size;
    (void)event;
    (void)bits;
    (void)channels;
    return ERR_NO_RESOURCES;
}

int32_t FifoBindWork(uint32_t fifoIndex, uint32_t deviceIndex, uint32_t bind)
{
    (void)fifoIndex;
    (void)deviceIndex;
    (void)bind;
    return ERR_INDEX;
}

int32_t DeviceBindStatusWork(SlcanDevice *, CanEventObj *event, uint32_t bits)
{
    (void)event;
    (void)bits;
    return ERR_DRV_NOT_INIT;
}

// Without a running device list the binding has nowhere to go and is dropped.
int32_t PnpBindWork(CanEventObj *event, uint32_t bits)
{
    (void)event;
    (void)bits;
    return 0;
}

int32_t ObjBindWork(uint32_t index, CanEventObj *event, uint32_t bits)
{
    (void)index;
    (void)event;
    (void)bits;
    return ERR_INDEX;
}

// The application's event objects are the driver's own; the public type only
// hides their layout.
EventObj *AsEvent(CanEventObj *event)
{
    return reinterpret_cast<EventObj *>(event);
}

// Every bit may be raised on an application's object.
CanEventObj *EventCreateWork()
{
    EventObj *event = EventCreate();
    EventSetMask(event, 0xFFFFFFFFu);
    return reinterpret_cast<CanEventObj *>(event);
}

int32_t DevListCountWork(uint32_t flags)
{
    (void)flags;
    return 0;
}

// Hands out the adapter array (null when empty), records it as user memory.
int32_t DevListGetWork(CanDevListEntry **list, uint32_t flags)
{
    (void)flags;
    *list = nullptr;
    return 0;
}

int32_t DeviceInfoWork(SlcanDevice *, CanDevInfo *info)
{
    (void)info;
    return ERR_DRV_NOT_INIT;
}

// Frees every block handed out.
void UserMemFreeAllWork() {}

// Frees one block handed out and clears *block; -28 when it was never handed out.
int32_t UserMemFreeWork(void **block)
{
    (void)block;
    return ERR_USER_MEM_NOT_FOUND;
}

// Event objects are named in the log by their full address.
uintptr_t EventAddr(const CanEventObj *event)
{
    return reinterpret_cast<uintptr_t>(event);
}

// The one trace line of the set and reset calls.
void LogEventBits(const char *name, const CanEventObj *event, uint32_t bits)
{
    LogWrite(LOG_API, 0, "API-Call: %s, event_obj: 0x%08" PRIXPTR ", event: 0x%08X", name, EventAddr(event), bits);
}

}  // namespace

ZEP_API int32_t ZEP_CALL CanExCreateDevice(uint32_t *index, const char *options)
{
    static const char *const kName = "CanExCreateDevice";
    int32_t r = ApiTry([&] {
        ApiEnterOptions(kName, options);
        if (!index)
            return ERR_PARAM;
        *index = DeviceCreateWork(options);
        return *index == CAN_INDEX_INVALID ? ERR_NO_RESOURCES : 0;
    });
    if (r < 0) {
        if (index)
            *index = CAN_INDEX_INVALID;
        return ApiExit(kName, r);
    }
    LogWrite(LOG_API, 0, "API-Call Exit: CanExCreateDevice, index: 0x%08X", *index);
    return r;
}

ZEP_API int32_t ZEP_CALL CanExDestroyDevice(uint32_t *index)
{
    static const char *const kName = "CanExDestroyDevice";
    return ApiExit(kName, ApiTry([&] {
        ApiEnterIndex(kName, index ? *index : CAN_INDEX_INVALID);
        if (!index)
            return ERR_PARAM;
        const uint32_t named = *index;
        *index = CAN_INDEX_INVALID;
        SlcanDevice *device = DeviceSlotGet(named);
        return device ? DeviceDestroyWork(device) : ERR_DRV_NOT_INIT;
    }));
}

ZEP_API int32_t ZEP_CALL CanExCreateFifo(uint32_t index, uint32_t size, CanEventObj *event_obj, uint32_t event,
                                         uint32_t channels)
{
    return ApiExit("CanExCreateFifo", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExCreateFifo, index: 0x%08X, size: %u, event: %u:", index, size,
                 event);
        return FifoCreateWork(index, size, event_obj, event, channels);
    }));
}

ZEP_API int32_t ZEP_CALL CanExBindFifo(uint32_t fifo_index, uint32_t device_index, uint32_t bind)
{
    return ApiExit("CanExBindFifo", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExBindFifo, fifo_index: 0x%08X, device_index: 0x%08X, bind: %u:",
                 fifo_index, device_index, bind);
        return FifoBindWork(fifo_index, device_index, bind);
    }));
}

ZEP_API CanEventObj *ZEP_CALL CanExCreateEvent(void)
{
    return ApiGuard<CanEventObj *>(nullptr, [] {
        CanEventObj *event = EventCreateWork();
        if (event)
            LogWrite(LOG_API, 0, "API-Call: %s, result: Ok", "CanExCreateEvent");
        else
            LogWrite(LOG_API | LOG_ERROR, 0, "API-Call: %s, result: %s", "CanExCreateEvent",
                     CanErrorText(ERR_NO_RESOURCES));
        return event;
    });
}

ZEP_API int32_t ZEP_CALL CanExSetObjEvent(uint32_t index, uint32_t source, CanEventObj *event_obj, uint32_t event)
{
    return ApiExit("CanExSetObjEvent", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExSetObjEvent, index: 0x%08X, source: 0x%08X, event: %u:", index,
                 source, event);
        if (source == kSourceStatus) {
            SlcanDevice *device = DeviceSlotGet(index);
            return device ? DeviceBindStatusWork(device, event_obj, event) : ERR_DRV_NOT_INIT;
        }
        if (source == kSourcePnp)
            return PnpBindWork(event_obj, event);
        return ObjBindWork(index, event_obj, event);
    }));
}

ZEP_API void ZEP_CALL CanExSetEvent(CanEventObj *event_obj, uint32_t event)
{
    ApiGuardVoid([&] {
        LogEventBits("CanExSetEvent", event_obj, event);
        EventSet(AsEvent(event_obj), event);
    });
}

ZEP_API void ZEP_CALL CanExResetEvent(CanEventObj *event_obj, uint32_t event)
{
    ApiGuardVoid([&] {
        LogEventBits("CanExResetEvent", event_obj, event);
        EventReset(AsEvent(event_obj), event);
    });
}

ZEP_API uint32_t ZEP_CALL CanExWaitForEvent(CanEventObj *event_obj, uint32_t timeout)
{
    return ApiGuard<uint32_t>(0, [&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExWaitForEvent, event_obj: 0x%08" PRIXPTR ", timeout: %u",
                 EventAddr(event_obj), timeout);
        const uint32_t events = EventWait(AsEvent(event_obj), timeout);
        LogWrite(LOG_API, 0, "API-Call Exit: CanExWaitForEvent, events: 0x%08X", events);
        return events;
    });
}

ZEP_API int32_t ZEP_CALL CanExGetDeviceCount(uint32_t flags)
{
    return ApiExitCount("CanExGetDeviceCount", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExGetDeviceCount, flags: 0x%08X", flags);
        return DevListCountWork(flags);
    }));
}

ZEP_API int32_t ZEP_CALL CanExGetDeviceList(CanDevListEntry **devices_list, uint32_t flags)
{
    return ApiExitCount("CanExGetDeviceList", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExGetDeviceList, flags: 0x%08X", flags);
        if (!devices_list)
            return ERR_PARAM;
        const int32_t count = DevListGetWork(devices_list, flags);
        if (count >= 0)
            LogDeviceList(LOG_API, 0, *devices_list, count);
        return count;
    }));
}

ZEP_API int32_t ZEP_CALL CanExGetDeviceInfo(uint32_t index, CanDevInfo *device_info, char **, char **)
{
    return ApiTry([&] {
        ApiEnterIndex("CanExGetDeviceInfo", index);
        SlcanDevice *device = DeviceSlotGet(index);
        if (!device)
            return ERR_DRV_NOT_INIT;
        return device_info ? DeviceInfoWork(device, device_info) : 0;
    });
}

ZEP_API int32_t ZEP_CALL CanExDataFree(void **data)
{
    return ApiExit("CanExDataFree", ApiTry([&] {
        ApiEnter("CanExDataFree");
        if (!data) {
            UserMemFreeAllWork();
            return 0;
        }
        return UserMemFreeWork(data);
    }));
}
