// Typed access to a device's variables by name: seven setters and seven
// getters, one per variable kind.
#include <algorithm>

#include "api/frame.h"

namespace {

constexpr uint16_t kAccessTyped = 0xFF01;

// ---- Seams: the variable registry of the device fills these in. A setter
// answers 0 or a negative code; a getter stores the value (0 or null for a
// variable that is absent or may not be read) and answers 0.

template <typename T>
int32_t DeviceVarSetWork(SlcanDevice *, const char *name, T value, uint16_t access)
{
    (void)name;
    (void)value;
    (void)access;
    return ERR_DRV_NOT_INIT;
}

template <typename T>
int32_t DeviceVarGetWork(SlcanDevice *, const char *name, T *value, uint16_t access)
{
    (void)name;
    (void)access;
    *value = T{};
    return ERR_DRV_NOT_INIT;
}

// Hands the text copy to the application and records it as user memory
// (also a null copy), so CanExDataFree and shutdown find it.
int32_t DeviceVarGetStringWork(SlcanDevice *, const char *name, char **value, uint16_t access)
{
    (void)name;
    (void)access;
    *value = nullptr;
    return ERR_DRV_NOT_INIT;
}

// Trace value of an integer kind: widened to 32 bits, signed kinds with their sign.
template <typename T>
unsigned Widen(T value)
{
    return static_cast<unsigned>(static_cast<int64_t>(value));
}

// The device of the index, then the work; -1 without device.
template <typename Work>
int32_t OnDevice(uint32_t index, Work &&work)
{
    SlcanDevice *device = DeviceSlotGet(index);
    return device ? static_cast<int32_t>(work(device)) : ERR_DRV_NOT_INIT;
}

template <typename T>
int32_t SetAs(const char *call, uint32_t index, const char *name, T value) noexcept
{
    return ApiExit(call, ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: %s, index: 0x%08X, name: %s, value: %u", call, index, ApiText(name),
                 Widen(value));
        // A positive answer of the registry counts as success.
        return OnDevice(index, [&](SlcanDevice *d) { return std::min(DeviceVarSetWork(d, name, value, kAccessTyped), 0); });
    }));
}

template <typename T>
int32_t GetAs(const char *call, uint32_t index, const char *name, T *value) noexcept
{
    T read{};
    int32_t r = ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: %s, index: 0x%08X, name: %s", call, index, ApiText(name));
        if (!value)
            return ERR_PARAM;
        return OnDevice(index, [&](SlcanDevice *d) {
            int32_t got = DeviceVarGetWork(d, name, &read, kAccessTyped);
            if (got >= 0)
                *value = read;
            return got;
        });
    });
    if (r < 0)
        return ApiExit(call, r);
    LogWrite(LOG_API, 0, "API-Call Exit: %s, value: %u", call, Widen(read));
    return 0;
}

}  // namespace

ZEP_API int32_t ZEP_CALL CanExSetAsByte(uint32_t index, const char *name, int8_t value)
{
    return SetAs("CanExSetAsByte", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExSetAsWord(uint32_t index, const char *name, int16_t value)
{
    return SetAs("CanExSetAsWord", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExSetAsLong(uint32_t index, const char *name, int32_t value)
{
    return SetAs("CanExSetAsLong", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExSetAsUByte(uint32_t index, const char *name, uint8_t value)
{
    return SetAs("CanExSetAsUByte", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExSetAsUWord(uint32_t index, const char *name, uint16_t value)
{
    return SetAs("CanExSetAsUWord", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExSetAsULong(uint32_t index, const char *name, uint32_t value)
{
    return SetAs("CanExSetAsULong", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExSetAsString(uint32_t index, const char *name, const char *value)
{
    static const char *const kName = "CanExSetAsString";
    return ApiExit(kName, ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExSetAsString, index: 0x%08X, name: %s, value: %s", index,
                 ApiText(name), ApiText(value));
        return OnDevice(index, [&](SlcanDevice *d) { return std::min(DeviceVarSetWork(d, name, value, kAccessTyped), 0); });
    }));
}

ZEP_API int32_t ZEP_CALL CanExGetAsByte(uint32_t index, const char *name, int8_t *value)
{
    return GetAs("CanExGetAsByte", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExGetAsWord(uint32_t index, const char *name, int16_t *value)
{
    return GetAs("CanExGetAsWord", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExGetAsLong(uint32_t index, const char *name, int32_t *value)
{
    return GetAs("CanExGetAsLong", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExGetAsUByte(uint32_t index, const char *name, uint8_t *value)
{
    return GetAs("CanExGetAsUByte", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExGetAsUWord(uint32_t index, const char *name, uint16_t *value)
{
    return GetAs("CanExGetAsUWord", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExGetAsULong(uint32_t index, const char *name, uint32_t *value)
{
    return GetAs("CanExGetAsULong", index, name, value);
}

ZEP_API int32_t ZEP_CALL CanExGetAsString(uint32_t index, const char *name, char **value)
{
    static const char *const kName = "CanExGetAsString";
    char *text = nullptr;
    int32_t r = ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExGetAsString, index: 0x%08X, name: %s", index, ApiText(name));
        if (!value)
            return ERR_PARAM;
        *value = nullptr;
        return OnDevice(index, [&](SlcanDevice *d) {
            int32_t got = DeviceVarGetStringWork(d, name, &text, kAccessTyped);
            *value = text;
            return got;
        });
    });
    if (r < 0)
        return ApiExit(kName, r);
    LogWrite(LOG_API, 0, "API-Call Exit: %s, value: %s", kName, ApiText(text));
    return 0;
}
