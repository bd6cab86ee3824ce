// Win32 error codes (GetLastError) as the driver's platform error code.
#include <cstdio>
#include <cstring>

#include "platform/serial.h"
#include "platform/windows/win.h"

PlatErrorKind PlatErrorKindOf(int32_t code)
{
    switch (code < 0 ? -code : code) {
    case ERROR_SUCCESS:
        return PLAT_ERR_NONE;
    case ERROR_INVALID_HANDLE:
        return PLAT_ERR_BAD_HANDLE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_UNIT:
        return PLAT_ERR_NOT_FOUND;
    // A COM port that another program holds fails its open with "access
    // denied": for ports that is what the code almost always means.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return PLAT_ERR_IN_USE;
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_CRC:
        return PLAT_ERR_IO;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
        return PLAT_ERR_NO_RESOURCES;
    case ERROR_INVALID_PARAMETER:
        return PLAT_ERR_INVALID;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return PLAT_ERR_NOT_SUPPORTED;
    default:
        return PLAT_ERR_OTHER;
    }
}

void PlatErrorClear() { SetLastError(ERROR_SUCCESS); }

int32_t PlatLastError()
{
    DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? int32_t(e) : int32_t(ERROR_NOT_ENOUGH_MEMORY);
}

const char *PlatErrorText(int32_t code, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             DWORD(code < 0 ? -code : code), 0, buf, DWORD(size), nullptr);
    if (n == 0)
        snprintf(buf, size, "error %ld", long(code < 0 ? -code : code));
    // The system's messages end in CR LF; the caller places its own end.
    size_t len = std::strlen(buf);
    while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n' || buf[len - 1] == ' '))
        buf[--len] = '\0';
    return buf;
}
