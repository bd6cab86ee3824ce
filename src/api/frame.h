// The frame every export runs in: entry trace, object lookup, work, exit
// trace, and a catch-all so that no exception ever leaves the library.
//
// Trace lines go through the log's gate, so with logging off a frame costs
// only the lookups of its work.
#pragma once

#include <cstdint>
#include <new>

#include "api/devices.h"
#include "api/driver_gate.h"
#include "api/records.h"
#include "log/log.h"

// Shown for an absent text argument instead of handing null to "%s".
inline const char *ApiText(const char *text)
{
    return text ? text : "(null)";
}

// "API-Call Enter: <name>"
void ApiEnter(const char *name);
// "API-Call Enter: <name>, index: %#08X"
void ApiEnterIndex(const char *name, uint32_t index);
// "API-Call Enter: <name>, Option-Variablen" and the option string, as one record.
void ApiEnterOptions(const char *name, const char *options);

// Exit line of the plain form: the error text for a negative result, else
// "Ok". Returns result.
int32_t ApiExit(const char *name, int32_t result);
// Exit line of the calls that answer a count: "count: %d", or the error text
// of a negative result. Returns result; the calls that hide errors as 0 do so
// themselves.
int32_t ApiExitCount(const char *name, int32_t result);

// Runs body and turns an escaping exception into an error code. Ungated:
// for the lifecycle calls, which hold the driver themselves.
template <typename Body>
int32_t ApiCatch(Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return ERR_NO_MEMORY;
    } catch (...) {
        return ERR_GENERAL;
    }
}

// As ApiCatch for exports whose result is a pointer or nothing: an escaping
// exception yields fallback.
template <typename Result, typename Body>
Result ApiCatchOr(Result fallback, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// The frames of every other export: the body runs inside the driver gate,
// so no initialisation or shutdown changes what it uses meanwhile. A call
// the gate turns away (from a callback while the call thread is being
// stopped) answers as a driver that is not initialised.
template <typename Body>
int32_t ApiTry(Body &&body) noexcept
{
    return ApiCatch([&]() -> int32_t {
        ApiUse use;
        return use ? body() : ERR_DRV_NOT_INIT;
    });
}

template <typename Result, typename Body>
Result ApiGuard(Result fallback, Body &&body) noexcept
{
    return ApiCatchOr(fallback, [&]() -> Result {
        ApiUse use;
        return use ? body() : fallback;
    });
}

template <typename Body>
void ApiGuardVoid(Body &&body) noexcept
{
    ApiCatchOr(0, [&] {
        ApiUse use;
        if (use)
            body();
        return 0;
    });
}

// Hands the device of the index's slot to work, holding a reference for the
// whole work, so a destroy meanwhile cannot free it; ERR_DRV_NOT_INIT when
// the slot is empty.
template <typename Work>
int32_t ApiOnDevice(uint32_t index, Work &&work)
{
    DeviceRef device(index);
    return device ? static_cast<int32_t>(work(device.get())) : ERR_DRV_NOT_INIT;
}

// The common shape of a device call: "Enter ..., index:" line, the work on
// the device of the index's slot, the plain exit line.
template <typename Work>
int32_t ApiDeviceCall(const char *name, uint32_t index, Work &&work) noexcept
{
    return ApiExit(name, ApiTry([&] {
        ApiEnterIndex(name, index);
        return ApiOnDevice(index, work);
    }));
}
