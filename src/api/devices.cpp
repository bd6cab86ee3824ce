#include "api/devices.h"

#include "api/callthread.h"
#include "api/records.h"
#include "config/varlist.h"
#include "core/fifo.h"
#include "core/route.h"
#include "slcan/device.h"

DeviceRef::DeviceRef(uint32_t index) : device_(DeviceSlotRetain(index)) {}

DeviceRef::~DeviceRef()
{
    if (device_ != nullptr)
        SlcanRelease(device_);
}

CanFifo *FifoCreateForChannels(uint32_t index, uint32_t size, uint32_t channels)
{
    ObjList *list = ObjRootFifos();
    // One hold from the creation to the mask, so that no frame is routed
    // into a FIFO that is not set up yet and no other thread deletes it.
    ObjListGuard hold(list);
    CanFifo *fifo = FifoCreate(index, size);
    FifoSetChannelMask(fifo, channels);
    return fifo;
}

int32_t NodeBindOrCallThread(ObjNode *node, EventObj *event, uint32_t bits)
{
    if (event == nullptr || bits == 0) {
        // The call thread serves filter objects under their own bit.
        event = CallThreadEvent();
        bits = event == nullptr ? 0 : node->Kind == OBJ_KIND_FILTER ? CALL_EV_FILTER : CALL_EV_RX;
    }
    return ObjBindEvent(node, event, bits);
}

int32_t ObjBindOrCallThread(uint32_t index, EventObj *event, uint32_t bits)
{
    ObjList *list = ObjSelectList(index);
    ObjListGuard hold(list);
    ObjNode *node = list != nullptr ? ObjFindByIndexHeld(list, index) : nullptr;
    if (node == nullptr)
        return -1;
    return NodeBindOrCallThread(node, event, bits);
}

void DeviceBindCallThread(SlcanDevice *device, bool rxFifo)
{
    EventObj *call = CallThreadEvent();
    if (call == nullptr)
        return;
    if (rxFifo)
        CanObjBindEvent(device->Index, call, CALL_EV_RX);
    SlcanSetStatusEvent(device, call, CALL_EV_STATUS);
}

int32_t DeviceRelease(SlcanDevice *device)
{
    // One destroy per device: a second one (another thread, or a callback)
    // finds the device gone, as it would after the first had finished.
    if (device == nullptr || !SlcanClaimDestroy(device))
        return ERR_DRV_NOT_INIT;
    const uint32_t index = device->Index;
    if (VarGetAsULong("CanRxDFifoSize", VAR_MASK_DRIVER, device->Vars) != 0)
        FifoDelete(index);
    if (VarGetAsULong("CanTxDFifoSize", VAR_MASK_DRIVER, device->Vars) != 0)
        FifoDelete(index | INDEX_TX);
    // From here on no call finds the device any more; those that hold it
    // keep it until they let go.
    UnregisterDeviceSlot(device);
    SlcanDestroy(&device);
    return 0;
}
