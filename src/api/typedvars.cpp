// Typed access to a device's variables by name: seven setters and seven
// getters, one per variable kind.
#include <algorithm>

#include "api/frame.h"
#include "config/memory.h"
#include "config/usermem.h"
#include "config/varlist.h"
#include "slcan/device.h"

namespace {

// Every typed call passes the application's access mask to the variable list.
constexpr uint32_t kAccessTyped = VAR_MASK_APP;

// The variable operations of each kind, chosen by the value's type.
int32_t VarSet(const char *name, int8_t v, ObjList *l) { return VarSetAsByte(name, v, kAccessTyped, l); }
// Overloads picked by the value's exact type: SetAs<uint16_t> from CanExSetAsUWord reaches
// VarSetAsUWord.
int32_t VarSet(const char *name, int16_t v, ObjList *l) { return VarSetAsWord(name, v, kAccessTyped, l); }
int32_t VarSet(const char *name, int32_t v, ObjList *l) { return VarSetAsLong(name, v, kAccessTyped, l); }
int32_t VarSet(const char *name, uint8_t v, ObjList *l) { return VarSetAsUByte(name, v, kAccessTyped, l); }
int32_t VarSet(const char *name, uint16_t v, ObjList *l) { return VarSetAsUWord(name, v, kAccessTyped, l); }
int32_t VarSet(const char *name, uint32_t v, ObjList *l) { return VarSetAsULong(name, v, kAccessTyped, l); }
int32_t VarSet(const char *name, const char *v, ObjList *l) { return VarSetAsString(name, v, kAccessTyped, l); }

// Each getter writes the registry's answer through v, the one way a value reaches GetAs.
void VarGet(const char *name, int8_t *v, ObjList *l) { *v = VarGetAsByte(name, kAccessTyped, l); }
void VarGet(const char *name, int16_t *v, ObjList *l) { *v = VarGetAsWord(name, kAccessTyped, l); }
void VarGet(const char *name, int32_t *v, ObjList *l) { *v = VarGetAsLong(name, kAccessTyped, l); }
void VarGet(const char *name, uint8_t *v, ObjList *l) { *v = VarGetAsUByte(name, kAccessTyped, l); }
void VarGet(const char *name, uint16_t *v, ObjList *l) { *v = VarGetAsUWord(name, kAccessTyped, l); }
void VarGet(const char *name, uint32_t *v, ObjList *l) { *v = VarGetAsULong(name, kAccessTyped, l); }

// Hands the text copy to the application and records it as user memory
// (also a null copy), so CanExDataFree and shutdown find it. A copy that
// cannot be recorded could never be returned: it is freed and the call fails.
int32_t DeviceVarGetStringWork(SlcanDevice *device, const char *name, char **value)
{
    *value = VarGetAsStringCopy(name, kAccessTyped, device->Vars);
    if (UserMemAdd("CanExGetAsString", *value) == nullptr) {
        // Freed and nulled so the caller gets no pointer to a block CanExDataFree could not find.
        MemFree(*value);
        *value = nullptr;
        return ERR_NO_MEMORY;
    }
    return 0;
}

// Trace value of an integer kind: widened to 32 bits, signed kinds with their sign.
template <typename T>
unsigned Widen(T value)
{
    // Going through int64_t sign-extends signed kinds and keeps unsigned ones: int8_t -1 traces as
    // 4294967295, uint8_t 200 as 200.
    return static_cast<unsigned>(static_cast<int64_t>(value));
}

// One body for the six integer setters; the string setter is written out because its value traces
// as text.
template <typename T>
int32_t SetAs(const char *call, uint32_t index, const char *name, T value) noexcept
{
    return ApiExit(call, ApiTry([&] {
        // ApiText keeps a null name out of %s.
        LogWrite(LOG_API, 0, "API-Call Enter: %s, index: 0x%08X, name: %s, value: %u", call, index, ApiText(name),
                 Widen(value));
        // A positive answer of the registry counts as success.
        return ApiOnDevice(index, [&](SlcanDevice *d) { return std::min(VarSet(name, value, d->Vars), 0); });
    }));
}

template <typename T>
int32_t GetAs(const char *call, uint32_t index, const char *name, T *value) noexcept
{
    // Declared outside the gated body so the exit trace, written after the gate is left, can print
    // the value read.
    T read{};
    int32_t r = ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: %s, index: 0x%08X, name: %s", call, index, ApiText(name));
        // A null destination fails before the lookup, so it answers ERR_PARAM even for an empty
        // slot.
        if (!value)
            return ERR_PARAM;
        return ApiOnDevice(index, [&](SlcanDevice *d) {
            // The getters return no status, so once the device is found the call reports 0.
            VarGet(name, &read, d->Vars);
            *value = read;
            return 0;
        });
    });
    // Success logs the value instead of Ok.
    if (r < 0)
        return ApiExit(call, r);
    LogWrite(LOG_API, 0, "API-Call Exit: %s, value: %u", call, Widen(read));
    return 0;
}

}  // namespace

// Each setter export only names itself and hands its typed value to SetAs.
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
    // Same frame as SetAs, including the clamp of positive answers to 0.
    return ApiExit(kName, ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExSetAsString, index: 0x%08X, name: %s, value: %s", index,
                 ApiText(name), ApiText(value));
        return ApiOnDevice(index, [&](SlcanDevice *d) { return std::min(VarSet(name, value, d->Vars), 0); });
    }));
}

// Each getter export likewise defers to GetAs with a pointer of its own kind.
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
    // Held outside the body for the exit trace, like read in GetAs.
    char *text = nullptr;
    int32_t r = ApiTry([&] {
        LogWrite(LOG_API, 0, "API-Call Enter: CanExGetAsString, index: 0x%08X, name: %s", index, ApiText(name));
        if (!value)
            return ERR_PARAM;
        *value = nullptr;
        // The copy is made and recorded while the device reference is held.
        return ApiOnDevice(index, [&](SlcanDevice *d) {
            int32_t got = DeviceVarGetStringWork(d, name, &text);
            *value = text;
            return got;
        });
    });
    // Errors take the plain exit line.
    if (r < 0)
        return ApiExit(kName, r);
    // A successful null copy logs as (null).
    LogWrite(LOG_API, 0, "API-Call Exit: %s, value: %s", kName, ApiText(text));
    return 0;
}
