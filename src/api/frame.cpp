/*
 * Formats the entry and exit trace lines of the exports; the exit functions hand back the result
 * they were given, so a frame can return through them unchanged.
 */
#include "api/frame.h"

void ApiEnter(const char *name)
{
    LogWrite(LOG_API, 0, "API-Call Enter: %s", name);
}

void ApiEnterIndex(const char *name, uint32_t index)
{
    LogWrite(LOG_API, 0, "API-Call Enter: %s, index: %#08X", name, index);
}

void ApiEnterOptions(const char *name, const char *options)
{
    LogWrite(LOG_API, LOG_BEGIN, "API-Call Enter: %s, %s", name, "Option-Variablen");
    LogOptionList(LOG_API, LOG_END, options);
}

int32_t ApiExit(const char *name, int32_t result)
{
    // Zero and any positive result both log as Ok.
    if (result < 0)
        LogWrite(LOG_API | LOG_ERROR, 0, "API-Call Exit: %s, result: %s", name, CanErrorText(result));
    else
        LogWrite(LOG_API, 0, "API-Call Exit: %s, result: Ok", name);
    return result;
}

int32_t ApiExitCount(const char *name, int32_t result)
{
    // Errors reuse the plain exit line.
    if (result < 0)
        return ApiExit(name, result);
    LogWrite(LOG_API, 0, "API-Call Exit: %s, count: %d", name, result);
    return result;
}
