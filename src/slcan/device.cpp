#include "slcan/device.h"

#include <cstring>
#include <new>

#include "api/records.h"
#include "config/memory.h"
#include "config/text.h"
#include "config/vardefs.h"
#include "config/varlist.h"
#include "core/event.h"
#include "core/objlist.h"
#include "core/thread.h"
#include "discovery/devlist.h"
#include "slcan/comdrv.h"
#include "slcan/dialect.h"
#include "slcan/engine.h"

namespace {

constexpr uint32_t kStopTimeoutMs = 5000;

// SlcanClose's work; the caller holds the control lock.
void CloseHeld(SlcanDevice *dev);

int32_t RowCount(const VarDef *defs) {
    int32_t n = 0;
    while (defs[n].name != nullptr)
        ++n;
    return n;
}

}  // namespace

// The last owner frees the record. A main loop that outlived its stop is
// such an owner, so it never runs on freed memory; so is a call that still
// reads the device's buffers or variables.
void SlcanRelease(SlcanDevice *dev) {
    if (dev->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (dev->TsModeVar != nullptr)
        ObjRemoveChangeHook(dev->TsModeVar, SlcanTsModeHook);
    ObjListDestroy(&dev->Vars);
    ObjListDestroy(&dev->LinkVars);
    ThreadDestroy(&dev->MainThread, kStopTimeoutMs);
    MemFree(dev->RxDBuffer);
    delete dev;
}

bool SlcanClaimDestroy(SlcanDevice *dev) {
    // Under the control lock, so Gone never changes during an open or close.
    std::lock_guard<std::recursive_mutex> control(dev->ControlLock);
    return !dev->Gone.exchange(true);
}

bool SlcanIsGone(const SlcanDevice *dev) { return dev->Gone.load(); }

SlcanDevice *SlcanCreate(bool callerHold) {
    SlcanDevice *dev = new (std::nothrow) SlcanDevice;
    if (dev == nullptr)
        return nullptr;
    SlcanSetDrvStatus(dev, DRV_INIT);
    uint32_t index = CAN_INDEX_INVALID;
    bool held = false;
    dev->MainThread = ThreadCreate(SlcanMainLoop, dev, 0, 0);
    if (dev->MainThread != nullptr) {
        EventSetMask(dev->MainThread, 0xFFFFFFFFu);
        dev->LinkVars = ObjListCreate("", nullptr);
        dev->Vars = ObjListCreate("", dev->MainThread);
    }
    if (dev->LinkVars != nullptr && dev->Vars != nullptr &&
        VarListAddDefs(dev->Vars, DeviceVarDefs) == RowCount(DeviceVarDefs)) {
        dev->TsModeVar = ObjFindByName(dev->Vars, "TimeStampMode");
        if (dev->TsModeVar != nullptr && ObjAddChangeHook(dev->TsModeVar, SlcanTsModeHook, dev) == 0) {
            ObjNotifyChanged(dev->TsModeVar);
            dev->Rx.FrameAnswer = SlcanTxAnswer;
            dev->Rx.FrameAnswerContext = dev;
            // Entered last, so no other thread finds a device half made;
            // the index fields are written under the slot lock, before
            // another thread can find it (CAN_INDEX_INVALID stays when all
            // slots are taken).
            // Once it is there, another thread may destroy it at once: the
            // caller's hold keeps it for the caller.
            if (callerHold) {
                SlcanRetain(dev);
                held = true;
            }
            index = RegisterDeviceSlot(dev, &dev->Index, &dev->Rx.Index);
        }
    }
    if (index == CAN_INDEX_INVALID) {
        if (held)
            SlcanRelease(dev);
        SlcanRelease(dev);  // no memory, or all 16 slots taken
        return nullptr;
    }
    return dev;
}

void SlcanTsModeHook(ObjNode *, void *device) {
    SlcanApplyTsMode(static_cast<SlcanDevice *>(device));
}

void SlcanDestroy(SlcanDevice **device) {
    if (device == nullptr || *device == nullptr)
        return;
    SlcanDevice *dev = *device;
    *device = nullptr;
    UnregisterDeviceSlot(dev);
    {
        // Waits for an open or close in progress; one that comes later
        // finds the device gone.
        std::lock_guard<std::recursive_mutex> control(dev->ControlLock);
        dev->Gone.store(true);
        SlcanSetStatusEvent(dev, nullptr, 0);
        CloseHeld(dev);
    }
    SlcanRelease(dev);
}

void SlcanLoopEnded(SlcanDevice *dev) {
    bool orphaned;
    {
        std::lock_guard<std::mutex> lock(dev->LoopLock);
        dev->LoopActive = false;
        orphaned = dev->LinkOrphaned;
        dev->LinkOrphaned = false;
    }
    if (orphaned)
        ComDrvDestroy(&dev->Link);
    SlcanRelease(dev);
}

void SlcanClose(SlcanDevice *dev) {
    if (dev == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> control(dev->ControlLock);
    // A destroyed device was closed by its destroy; its slot may already
    // belong to another device, which a second close must not report on.
    if (!dev->Gone.load())
        CloseHeld(dev);
}

namespace {

void CloseHeld(SlcanDevice *dev) {
    bool stopped = false;
    if (ThreadIsRunning(dev->MainThread)) {
        // The loop's own end publishes INIT and reports the closed slot.
        ThreadStop(dev->MainThread, kStopTimeoutMs);
        stopped = true;
    }
    {
        std::lock_guard<std::mutex> lock(dev->LoopLock);
        if (dev->LoopActive) {
            // A loop that did not end in time keeps the transport, publishes
            // and reports its own end and frees the transport then; nothing
            // here may touch what it still uses.
            dev->LinkOrphaned = true;
            return;
        }
    }
    if (!stopped) {
        SlcanSetDrvStatus(dev, DRV_INIT);
        SlcanPublishStatus(dev);
        DevSlotUpdate(dev->Index, nullptr, 0, 1);
    }
    ComDrvDestroy(&dev->Link);
}

}  // namespace

int32_t SlcanMapParams(SlcanDevice *dev) {
    ObjList *vars = dev->Vars;
    ObjList *link = dev->LinkVars;
    int32_t type = VarGetAsLong("ComDrvType", VAR_MASK_DRIVER, vars);
    int32_t port = VarGetAsLong("Port", VAR_MASK_DRIVER, vars);
    uint32_t baud = VarGetAsULong("BaudRate", VAR_MASK_DRIVER, vars);
    int32_t vendor = VarGetAsLong("VendorId", VAR_MASK_DRIVER, vars);
    int32_t product = VarGetAsLong("ProductId", VAR_MASK_DRIVER, vars);
    uint32_t locId = VarGetAsULong("UsbLocId", VAR_MASK_DRIVER, vars);
    int32_t found = 0;
    if (type == 0) {
        VarSetAsLong("PortNr", port, VAR_MASK_DRIVER, link);
        // Linux adapters are named by path (/dev/ttyACM0, a pty): the
        // device's DeviceName becomes the port's name.
        char *name = VarGetAsStringCopy("DeviceName", VAR_MASK_DRIVER, vars);
        if (name != nullptr && name[0] != '\0')
            VarSetAsString("DeviceName", name, VAR_MASK_DRIVER, link);
        MemFree(name);
    } else {
        char *snr = VarGetAsStringCopy("Snr", VAR_MASK_DRIVER, vars);
        if (vendor != 0 || product != 0 || locId != 0) {
            if (vendor != 0)
                VarSetAsLong("VendorId", vendor, VAR_MASK_DRIVER, link);
            if (product != 0)
                VarSetAsLong("ProductId", product, VAR_MASK_DRIVER, link);
            if (locId != 0)
                VarSetAsULong("UsbLocId", locId, VAR_MASK_DRIVER, link);
        } else {
            DevEntry *entry = DevListFindForOpen(snr);
            if (entry != nullptr) {
                found = 1;
                MemFree(snr);
                snr = StrDup(entry->Serial);
                DevEntryFree(&entry);
            }
        }
        VarSetAsString("SerialNr", snr, VAR_MASK_DRIVER, link);
        VarSetAsULong("UsbDeviceType", 5, VAR_MASK_DRIVER, link);
        MemFree(snr);
    }
    VarSetAsULong("BaudRate", baud != 0 ? baud : 57600, VAR_MASK_DRIVER, link);
    return found;
}

int32_t SlcanGetDeviceInfo(SlcanDevice *, CanDevInfo *info) {
    if (info == nullptr)
        return ERR_PARAM;
    static constexpr uint32_t kFeatures[5] = {16, 0, 1, 0, 0};
    info->Info0 = 0;
    info->Info1 = 0;
    std::memset(info->IdText, 0, sizeof info->IdText);
    std::memcpy(info->IdText, "1", 2);
    std::memset(info->Description, 0, sizeof info->Description);
    std::memcpy(info->Description, "SL CAN Device", sizeof "SL CAN Device");
    std::memcpy(info->Features, kFeatures, sizeof kFeatures);
    return 0;
}

void SlcanSetStatusEvent(SlcanDevice *dev, EventObj *event, uint32_t bits) {
    if (dev == nullptr)
        return;
    std::lock_guard<std::mutex> lock(dev->StatusEventLock);
    dev->StatusEvent = event;
    dev->StatusEventBits = bits;
}

int32_t SlcanTransmitSet(SlcanDevice *, uint32_t, uint16_t, uint32_t) { return 0; }

void SlcanGetStatus(SlcanDevice *dev, CanDeviceStatus *status) {
    std::lock_guard<std::mutex> lock(dev->StatusLock);
    *status = dev->Status;
}

void SlcanSetDrvStatus(SlcanDevice *dev, int32_t value) {
    std::lock_guard<std::mutex> lock(dev->StatusLock);
    dev->Status.DrvStatus = value;
}

int32_t SlcanTakeStatusChanged(SlcanDevice *dev) { return dev->StatusChanged.exchange(0); }

int32_t SlcanSetRxDBuffer(SlcanDevice *dev, uint32_t frames) {
    MemFree(dev->RxDBuffer);
    dev->RxDBuffer = nullptr;
    dev->RxDBufferSize = 0;
    if (frames == 0)
        return 0;
    dev->RxDBuffer = static_cast<CanMsg *>(MemCalloc(frames, sizeof(CanMsg)));
    if (dev->RxDBuffer == nullptr)
        return ERR_NO_RESOURCES;
    dev->RxDBufferSize = frames;
    return 0;
}
