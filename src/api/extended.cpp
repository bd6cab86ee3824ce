// Extended object exports: devices, FIFOs, event objects and their bindings,
// the list of attached adapters, device information and handed-out memory.
#include <cinttypes>

#include "api/callthread.h"
#include "api/devices.h"
#include "api/frame.h"
#include "config/memory.h"
#include "config/options.h"
#include "config/usermem.h"
#include "config/varlist.h"
#include "core/event.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "slcan/device.h"

namespace {

constexpr uint32_t kSourceStatus = CAN_SOURCE_STATUS;
constexpr uint32_t kSourcePnp = CAN_SOURCE_PNP;

// The application's event objects are the driver's own; the public type only
// hides their layout.
EventObj *AsEvent(CanEventObj *event)
{
    return reinterpret_cast<EventObj *>(event);
}

// Receive and transmit FIFO sizes of a new device: its own option, else the
// driver's.
uint32_t FifoSizeOf(const char *name, SlcanDevice *device)
{
    uint32_t own = VarGetAsULong(name, VAR_MASK_DRIVER, device->Vars);
    return own != 0 ? own : VarGetAsULong(name, VAR_MASK_DRIVER, ObjRootDriverVars());
}

// Sets up a new device's FIFOs and bindings. Under its control lock, so a
// destroy from another thread (the device is in its slot already) waits
// and then takes the FIFOs with it, or came first and nothing is set up.
void DeviceSetUp(SlcanDevice *device, const char *options)
{
    std::lock_guard<std::recursive_mutex> control(device->ControlLock);
    if (SlcanIsGone(device))
        return;
    VarApplyOptions(options, VAR_MASK_DRIVER, device->Vars);
    const uint32_t index = device->Index;
    const uint32_t rxSize = FifoSizeOf("CanRxDFifoSize", device);
    const uint32_t txSize = FifoSizeOf("CanTxDFifoSize", device);
    if (txSize != 0 && FifoCreateForChannels(index | INDEX_TX, txSize, 0))
        VarSetAsULong("CanTxDFifoSize", txSize, VAR_MASK_DRIVER, device->Vars);
    bool rxFifo = false;
    if (rxSize != 0 && FifoCreateForChannels(index, rxSize, ChannelMaskOf(index))) {
        VarSetAsULong("CanRxDFifoSize", rxSize, VAR_MASK_DRIVER, device->Vars);
        rxFifo = true;
    }
    DeviceBindCallThread(device, rxFifo);
}

// Creates a device with its FIFOs and bindings; its index or CAN_INDEX_INVALID.
uint32_t DeviceCreateWork(const char *options)
{
    // Held against a destroy that another thread may start at once.
    SlcanDevice *device = SlcanCreate(true);
    if (device == nullptr)
        return CAN_INDEX_INVALID;
    const uint32_t index = device->Index;
    DeviceSetUp(device, options);
    SlcanRelease(device);
    return index;
}

int32_t DeviceDestroyWork(SlcanDevice *device)
{
    return DeviceRelease(device);
}

int32_t FifoCreateWork(uint32_t index, uint32_t size, CanEventObj *event, uint32_t bits, uint32_t channels)
{
    // One hold from the creation to the binding, so no other thread deletes
    // the FIFO meanwhile. Bound through its node: an index outside the list
    // rule would find no object.
    ObjListGuard hold(ObjRootFifos());
    CanFifo *fifo = FifoCreateForChannels(index, size, channels);
    if (fifo == nullptr)
        return ERR_NO_RESOURCES;
    NodeBindOrCallThread(&fifo->Node, AsEvent(event), bits);
    return 0;
}

int32_t FifoBindWork(uint32_t fifoIndex, uint32_t deviceIndex, uint32_t bind)
{
    const uint32_t bits = ChannelMaskOf(deviceIndex);
    int32_t r = bind != 0 ? FifoChangeChannelMask(fifoIndex, bits, 0) : FifoChangeChannelMask(fifoIndex, 0, bits);
    return r < 0 ? ERR_INDEX : 0;
}

int32_t DeviceBindStatusWork(SlcanDevice *device, CanEventObj *event, uint32_t bits)
{
    SlcanSetStatusEvent(device, AsEvent(event), event != nullptr ? bits : 0);
    return 0;
}

// Without a running device list the binding has nowhere to go and is dropped.
int32_t PnpBindWork(CanEventObj *event, uint32_t bits)
{
    PnpBindEvent(AsEvent(event), event != nullptr ? bits : 0);
    return 0;
}

int32_t ObjBindWork(uint32_t index, CanEventObj *event, uint32_t bits)
{
    return ObjBindOrCallThread(index, AsEvent(event), bits) < 0 ? ERR_INDEX : 0;
}

// Every bit may be raised on an application's object.
CanEventObj *EventCreateWork()
{
    EventObj *event = EventCreate();
    EventSetMask(event, 0xFFFFFFFFu);
    return reinterpret_cast<CanEventObj *>(event);
}

// Hands out the adapter array (null when empty) and records it as user
// memory. A block that cannot be recorded could never be returned: it is
// freed and the call fails instead.
int32_t DevListGetWork(CanDevListEntry **list, uint32_t flags)
{
    int32_t count = DevListGet(list, static_cast<int32_t>(flags));
    if (count > 0 && UserMemAdd("CanExGetDeviceList", *list) == nullptr) {
        MemFree(*list);
        *list = nullptr;
        return ERR_NO_MEMORY;
    }
    return count;
}

// Frees one block handed out and clears *block; -28 when it was never handed out.
int32_t UserMemFreeWork(void **block)
{
    if (UserMemTake(*block) != 0)
        return ERR_USER_MEM_NOT_FOUND;
    MemFree(*block);
    *block = nullptr;
    return 0;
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
        return ApiOnDevice(named, DeviceDestroyWork);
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
        if (source == kSourceStatus)
            return ApiOnDevice(index,
                               [&](SlcanDevice *device) { return DeviceBindStatusWork(device, event_obj, event); });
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
    // Outside the driver gate: the object is the application's, and a wait
    // without limit must not hold a shutdown off.
    return ApiCatchOr<uint32_t>(0, [&] {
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
        return DevListCount(static_cast<int32_t>(flags));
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
        return ApiOnDevice(index, [&](SlcanDevice *device) {
            return device_info ? SlcanGetDeviceInfo(device, device_info) : 0;
        });
    });
}

ZEP_API int32_t ZEP_CALL CanExDataFree(void **data)
{
    return ApiExit("CanExDataFree", ApiTry([&] {
        ApiEnter("CanExDataFree");
        if (!data) {
            UserMemReleaseAll(nullptr, nullptr);
            return 0;
        }
        return UserMemFreeWork(data);
    }));
}
