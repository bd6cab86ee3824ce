// Per-channel exports: open and close the adapter, bit rate and bus mode,
// frames in and out, filters and device status.
#include <algorithm>

#include "api/frame.h"

namespace {

constexpr uint16_t kAccessOpen = 0xFF02;
constexpr uint16_t kAccessSpeed = 0xFF01;

// ---- Seams: the work behind each call, filled in by the device object,
// the command engine, the FIFOs and filters and the variable registry. Until
// those exist no device, FIFO or filter can be found, so each reports the
// "not present" result of its call.

int32_t DeviceOpenWork(SlcanDevice *, const char *parameters, uint16_t access)
{
    (void)parameters;
    (void)access;
    return ERR_DRV_NOT_INIT;
}

int32_t DeviceCloseWork(SlcanDevice *)
{
    return ERR_DRV_NOT_INIT;
}

// Copies the device's status; false when there is none to copy.
bool DeviceStatusWork(SlcanDevice *, CanDeviceStatus *)
{
    return false;
}

int32_t SetModeWork(SlcanDevice *, uint32_t index, uint8_t mode, uint16_t command)
{
    (void)index;
    (void)mode;
    (void)command;
    return ERR_DRV_NOT_INIT;
}

int32_t DeviceSetVarWork(SlcanDevice *, const char *name, uint32_t value, uint16_t access)
{
    (void)name;
    (void)value;
    (void)access;
    return ERR_DRV_NOT_INIT;
}

int32_t ObjWriteWork(uint32_t index, const CanMsg *frames, int32_t count)
{
    (void)index;
    (void)frames;
    (void)count;
    return ERR_DRV_NOT_INIT;
}

// Reads into frames; *written is the number of records stored there (a
// filter object answers its match count but stores one frame).
int32_t ObjReadWork(uint32_t index, CanMsg *frames, int32_t count, int32_t *written)
{
    (void)index;
    (void)frames;
    (void)count;
    *written = 0;
    return ERR_DRV_NOT_INIT;
}

int32_t ObjClearWork(uint32_t index)
{
    (void)index;
    return ERR_DRV_NOT_INIT;
}

int32_t ObjCountWork(uint32_t index)
{
    (void)index;
    return ERR_DRV_NOT_INIT;
}

int32_t FilterSetWork(uint32_t index, const CanFilter *filter)
{
    (void)index;
    (void)filter;
    return ERR_DRV_NOT_INIT;
}

// ---- Frames shared by several calls

// Clear calls: entry with the index they act on, plain exit, no result.
void ClearFrame(const char *name, uint32_t index) noexcept
{
    ApiExit(name, ApiTry([&] {
        ApiEnterIndex(name, index);
        return ObjClearWork(index);
    }));
}

// Counting calls hide errors as 0; the exit line still names them.
int32_t CountFrame(const char *name, uint32_t index) noexcept
{
    int32_t r = ApiExitCount(name, ApiTry([&] {
        ApiEnterIndex(name, index);
        return ObjCountWork(index);
    }));
    return std::max(r, 0);
}

// Speed setters store the value only; a positive answer of the variable
// layer counts as success. The caller has written the entry line.
int32_t SpeedFrame(const char *name, uint32_t index, const char *var, uint32_t value) noexcept
{
    return ApiExit(name, ApiTry([&] {
        SlcanDevice *device = DeviceSlotGet(index);
        if (!device)
            return ERR_DRV_NOT_INIT;
        return std::min(DeviceSetVarWork(device, var, value, kAccessSpeed), 0);
    }));
}

}  // namespace

ZEP_API int32_t ZEP_CALL CanGetDeviceStatus(uint32_t index, CanDeviceStatus *status)
{
    ApiExit("CanGetDeviceStatus", ApiTry([&] {
        ApiEnterIndex("CanGetDeviceStatus", index);
        // A null status pointer is skipped rather than written through.
        if (!status)
            return 0;
        SlcanDevice *device = DeviceSlotGet(index);
        if (!device || !DeviceStatusWork(device, status)) {
            status->DrvStatus = CAN_DRV_NOT_INIT;
            status->CanStatus = CAN_STATUS_UNBEKANNT;
            status->FifoStatus = CAN_FIFO_STATUS_UNBEKANNT;
        }
        return 0;
    }));
    return 0;
}

ZEP_API int32_t ZEP_CALL CanDeviceOpen(uint32_t index, const char *parameters)
{
    return ApiExit("CanDeviceOpen", ApiTry([&] {
        LogWrite(LOG_API, LOG_BEGIN, "API-Call Enter: CanDeviceOpen, index: %#08X, Parameter-Liste:", index);
        LogOptionList(LOG_API, LOG_END, parameters);
        SlcanDevice *device = DeviceSlotGet(index);
        return device ? DeviceOpenWork(device, parameters, kAccessOpen) : ERR_DRV_NOT_INIT;
    }));
}

ZEP_API int32_t ZEP_CALL CanDeviceClose(uint32_t index)
{
    return ApiDeviceCall("CanDeviceClose", index, DeviceCloseWork);
}

ZEP_API int32_t ZEP_CALL CanSetMode(uint32_t index, uint8_t can_op_mode, uint16_t can_command)
{
    return ApiExit("CanSetMode", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanSetMode, index: %#08X, can_op_mode: %#02X, can_command: %#04X",
                 index, static_cast<unsigned>(can_op_mode), static_cast<unsigned>(can_command));
        SlcanDevice *device = DeviceSlotGet(index);
        if (!device)
            return ERR_DRV_NOT_INIT;
        if (can_op_mode > OP_CAN_START_ALT)
            return ERR_PARAM;
        return SetModeWork(device, index, can_op_mode, can_command);
    }));
}

ZEP_API int32_t ZEP_CALL CanTransmit(uint32_t index, CanMsg *msgs, int32_t count)
{
    return ApiExit("CanTransmit", ApiTry([&] {
        const uint32_t tx = index | INDEX_TX;
        LogWrite(LOG_API, LOG_BEGIN, "API-Call Enter: CanTransmit, index: %#08X, Messages: %d", tx, count);
        LogFrames(LOG_API, LOG_END, msgs, count);
        if (count > 0 && !msgs)
            return ERR_PARAM;
        return ObjWriteWork(tx, msgs, count);
    }));
}

ZEP_API void ZEP_CALL CanTransmitClear(uint32_t index)
{
    ClearFrame("CanTransmitClear", index | INDEX_TX);
}

ZEP_API int32_t ZEP_CALL CanTransmitGetCount(uint32_t index)
{
    return CountFrame("CanTransmitGetCount", index | INDEX_TX);
}

ZEP_API int32_t ZEP_CALL CanTransmitSet(uint32_t index, uint16_t cmd, uint32_t time)
{
    return ApiExit("CanTransmitSet", ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanTransmitSet, index: %#08X, cmd: %#04X, %lu", index | INDEX_TX,
                 static_cast<unsigned>(cmd), static_cast<unsigned long>(time));
        // The adapter has no transmit settings: with a device the values are
        // accepted and ignored.
        return DeviceSlotGet(index) ? 0 : ERR_DRV_NOT_INIT;
    }));
}

ZEP_API int32_t ZEP_CALL CanReceive(uint32_t index, CanMsg *msgs, int32_t count)
{
    static const char *const kName = "CanReceive";
    int32_t written = 0;
    int32_t r = ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanReceive, index: %#08X, count: %d", index, count);
        if (count > 0 && !msgs)
            return ERR_PARAM;
        return ObjReadWork(index, msgs, std::max(count, 0), &written);
    });
    if (r < 0)
        return ApiExit(kName, r);
    ApiGuardVoid([&] {
        LogWrite(LOG_API, LOG_BEGIN, "API-Call Exit: CanReceive, count: %d", r);
        LogFrames(LOG_API, LOG_END, msgs, std::min(written, count));
    });
    return r;
}

ZEP_API void ZEP_CALL CanReceiveClear(uint32_t index)
{
    ClearFrame("CanReceiveClear", index);
}

ZEP_API int32_t ZEP_CALL CanReceiveGetCount(uint32_t index)
{
    return CountFrame("CanReceiveGetCount", index);
}

ZEP_API int32_t ZEP_CALL CanSetSpeed(uint32_t index, uint16_t speed)
{
    LogWrite(LOG_API, 0, "API-Call Enter: CanSetSpeed, index: %#08X, speed: %u", index, static_cast<unsigned>(speed));
    return SpeedFrame("CanSetSpeed", index, "CanSpeed1", speed);
}

ZEP_API int32_t ZEP_CALL CanSetSpeedUser(uint32_t index, uint32_t value)
{
    LogWrite(LOG_API, 0, "API-Call Enter: CanSetSpeedUser, index: %#08X, value: %#08X", index, value);
    return SpeedFrame("CanSetSpeedUser", index, "CanSpeed1User", value);
}

ZEP_API int32_t ZEP_CALL CanSetFilter(uint32_t index, CanFilter *msg_filter)
{
    return ApiExit("CanSetFilter", ApiTry([&] {
        ApiEnterIndex("CanSetFilter", index);
        if (!msg_filter)
            return ERR_PARAM;
        return FilterSetWork(index, msg_filter);
    }));
}
