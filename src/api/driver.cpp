// Driver lifecycle exports: initialisation in both styles, shutdown, option
// strings for a device, and the hardware information text.
#include "api/frame.h"

namespace {

constexpr uint16_t kAccessSetOptions = 0xFF01;

// Seam: driver start (executable directory, device list, object root,
// variables, log rule, call thread, legacy device and its FIFOs) writes its
// own entry and exit lines once those pieces exist. Until then nothing can be
// set up and the call finds nothing.
int32_t DriverInitWork(bool extended, const char *options)
{
    (void)extended;
    (void)options;
    return ERR_DRV_NOT_INIT;
}

// Seam: stops the device list, the call thread and the devices, destroys the
// object root and reports the blocks the application never returned. The log
// closes after all of them (below), so their lines still reach the file.
void DriverDownWork() {}

// Seam: applying an option string to a device's variables.
int32_t DeviceApplyOptionsWork(SlcanDevice *device, const char *options, uint16_t access)
{
    (void)device;
    (void)options;
    (void)access;
    return ERR_DRV_NOT_INIT;
}

// Serial-line adapters keep no hardware information text.
const char *DeviceHwInfoWork(SlcanDevice *)
{
    return nullptr;
}

// Both option calls trace under the one name "CanSetOptions".
int32_t SetOptionsFrame(uint32_t index, const char *options) noexcept
{
    return ApiExit("CanSetOptions", ApiTry([&] {
        ApiEnterOptions("CanSetOptions", options);
        SlcanDevice *device = DeviceSlotGet(index);
        if (!device)
            return ERR_DRV_NOT_INIT;
        int32_t r = DeviceApplyOptionsWork(device, options, kAccessSetOptions);
        return r < 0 ? r : 0;
    }));
}

}  // namespace

ZEP_API int32_t ZEP_CALL CanInitDriver(const char *options)
{
    return ApiTry([&] { return DriverInitWork(false, options); });
}

ZEP_API int32_t ZEP_CALL CanExInitDriver(const char *options)
{
    return ApiTry([&] { return DriverInitWork(true, options); });
}

ZEP_API void ZEP_CALL CanDownDriver(void)
{
    ApiGuardVoid([] {
        DriverDownWork();
        LogShutdown();
    });
}

ZEP_API int32_t ZEP_CALL CanSetOptions(const char *options)
{
    return SetOptionsFrame(0, options);
}

ZEP_API int32_t ZEP_CALL CanExSetOptions(uint32_t index, const char *options)
{
    return SetOptionsFrame(index, options);
}

ZEP_API const char *ZEP_CALL CanDrvHwInfo(uint32_t index)
{
    static const char *const kName = "CanDrvHwInfo";
    return ApiGuard<const char *>(nullptr, [&]() -> const char * {
        ApiEnterIndex(kName, index);
        SlcanDevice *device = DeviceSlotGet(index);
        if (!device) {
            ApiExit(kName, ERR_DRV_NOT_INIT);
            return nullptr;
        }
        const char *info = DeviceHwInfoWork(device);
        LogWrite(LOG_API, LOG_BEGIN, "%s", "Hardware Info Variablen:");
        LogOptionList(LOG_API, LOG_END, info);
        ApiExit(kName, 0);
        return info;
    });
}
