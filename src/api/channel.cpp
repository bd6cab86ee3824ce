// Per-channel exports: open and close the adapter, bit rate and bus mode,
// frames in and out, filters and device status.
#include <algorithm>

#include "api/frame.h"
#include "config/options.h"
#include "config/varlist.h"
#include "core/filter.h"
#include "core/route.h"
#include "slcan/device.h"
#include "slcan/engine.h"

namespace {

constexpr uint16_t kAccessOpen = VAR_MASK_OPEN;
constexpr uint16_t kAccessSpeed = VAR_MASK_APP;

int32_t DeviceOpenWork(SlcanDevice *device, const char *parameters, uint16_t access)
{
    VarApplyOptions(parameters, access, device->Vars);
    return SlcanOpen(device);
}

int32_t DeviceCloseWork(SlcanDevice *device)
{
    SlcanClose(device);
    return SlcanIsGone(device) ? ERR_DRV_NOT_INIT : 0;
}

// A destroy that came while the command waited answers as it would after
// the destroy: no such device.
int32_t SetModeWork(SlcanDevice *device, uint32_t index, uint8_t mode, uint16_t command)
{
    const SlcanCmdRec record{index, command};
    int32_t r = SlcanExecuteCommand(device, SlcanModeToCommand(mode), &record, sizeof record);
    return SlcanIsGone(device) ? ERR_DRV_NOT_INIT : r;
}

// ---- Frames shared by several calls

// Clear calls: entry with the index they act on, plain exit, no result.
void ClearFrame(const char *name, uint32_t index) noexcept
{
    ApiExit(name, ApiTry([&] {
        ApiEnterIndex(name, index);
        return CanObjClear(index);
    }));
}

// Counting calls hide errors as 0; the exit line still names them.
int32_t CountFrame(const char *name, uint32_t index) noexcept
{
    int32_t r = ApiExitCount(name, ApiTry([&] {
        ApiEnterIndex(name, index);
        return CanObjCount(index);
    }));
    return std::max(r, 0);
}

// Speed setters store the value only; a positive answer of the variable
// layer counts as success. The caller has written the entry line.
template <typename T>
int32_t SpeedFrame(const char *name, uint32_t index, int32_t (*set)(const char *, T, uint32_t, ObjList *),
                   const char *var, T value) noexcept
{
    return ApiExit(name, ApiTry([&] {
        return ApiOnDevice(index, [&](SlcanDevice *device) {
            return std::min(set(var, value, kAccessSpeed, device->Vars), 0);
        });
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
        DeviceRef device(index);
        if (device) {
            SlcanGetStatus(device.get(), status);
        } else {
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
        return ApiOnDevice(index,
                           [&](SlcanDevice *device) { return DeviceOpenWork(device, parameters, kAccessOpen); });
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
        return ApiOnDevice(index, [&](SlcanDevice *device) {
            if (can_op_mode > OP_CAN_START_ALT)
                return ERR_PARAM;
            return SetModeWork(device, index, can_op_mode, can_command);
        });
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
        int32_t queued = CanObjWrite(tx, msgs, count);
        // The device's main thread sends the first frame at once instead of
        // at its next turn.
        if (queued > 0) {
            DeviceRef device(index);
            SlcanNotifyTransmit(device.get());
        }
        return queued;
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
        return ApiOnDevice(index, [&](SlcanDevice *device) { return SlcanTransmitSet(device, index, cmd, time); });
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
        return CanObjRead(index, msgs, std::max(count, 0), &written);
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
    return SpeedFrame("CanSetSpeed", index, VarSetAsUWord, "CanSpeed1", speed);
}

ZEP_API int32_t ZEP_CALL CanSetSpeedUser(uint32_t index, uint32_t value)
{
    LogWrite(LOG_API, 0, "API-Call Enter: CanSetSpeedUser, index: %#08X, value: %#08X", index, value);
    return SpeedFrame("CanSetSpeedUser", index, VarSetAsULong, "CanSpeed1User", value);
}

ZEP_API int32_t ZEP_CALL CanSetFilter(uint32_t index, CanFilter *msg_filter)
{
    return ApiExit("CanSetFilter", ApiTry([&] {
        ApiEnterIndex("CanSetFilter", index);
        if (!msg_filter)
            return ERR_PARAM;
        return FilterSet(index, msg_filter);
    }));
}
