// CanDrvInfo and the exports that accept their arguments and do nothing.
#include "api/frame.h"

namespace {

// Semicolon-separated key=value pairs, traced as an option list and returned as is; static storage
// keeps the returned pointer valid after the call.
const char kDriverInfo[] =
    "Description=Vexa-CAN API Treiber fuer SL-CAN Module;"
    "Hardware=Holvane;"
    "Version=1.11;"
    "Interface Type=USB;"
    "API Version=2.03;"
    "Autor=zepslcan developers;"
    "Homepage=https://zepslcan.example.org/";

}  // namespace

ZEP_API const char *ZEP_CALL CanDrvInfo(void)
{
    // Only the trace is gated: a call the gate turns away still returns the text.
    ApiGuardVoid([] {
        LogWrite(LOG_API, LOG_BEGIN, "API-Call Enter: %s, %s", "CanDrvInfo", "Driver Info:");
        LogOptionList(LOG_API, LOG_END, kDriverInfo);
    });
    return kDriverInfo;
}

// Returns 0 outside the gate, even with the driver down.
ZEP_API int32_t ZEP_CALL CanApplaySettings(uint32_t)
{
    return 0;
}

ZEP_API int32_t ZEP_CALL CanSet(uint32_t, uint16_t, uint16_t, void *, int32_t)
{
    return 0;
}

ZEP_API int32_t ZEP_CALL CanGet(uint32_t, uint16_t, uint16_t, void *, int32_t)
{
    return 0;
}
