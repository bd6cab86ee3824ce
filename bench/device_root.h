// The object root with one stand-in device in a slot and an event object
// with every bit enabled, for benchmarks of the routing and receive path.
#pragma once

#include "api/records.h"
#include "core/event.h"
#include "core/objlist.h"

struct BenchDeviceRoot {
    BenchDeviceRoot()
    {
        DeviceSlotsReset();
        ObjRootCreate();
        Index = RegisterDeviceSlot(reinterpret_cast<SlcanDevice *>(&device_));
        Event = EventCreate();
        EventSetMask(Event, 0xFFFFFFFF);
    }
    ~BenchDeviceRoot()
    {
        ObjRootDestroy();
        EventDestroy(&Event);
        DeviceSlotsReset();
    }
    BenchDeviceRoot(const BenchDeviceRoot &) = delete;
    BenchDeviceRoot &operator=(const BenchDeviceRoot &) = delete;

    uint32_t Index;  // the device's CanIndex
    EventObj *Event;

private:
    char device_ = 0;  // only its address matters
};
