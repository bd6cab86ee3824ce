// errno as the driver's platform error code.
#include <cerrno>

#include "platform/serial.h"

PlatErrorKind PlatErrorKindOf(int32_t code)
{
    // A negative code is folded to its magnitude, so an errno value and a negated one (as the
    // serial calls return) map to the same kind.
    switch (code < 0 ? -code : code) {
    case 0:
        return PLAT_ERR_NONE;
    case EBADF:
        return PLAT_ERR_BAD_HANDLE;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return PLAT_ERR_NOT_FOUND;
    case EBUSY:
        return PLAT_ERR_IN_USE;
    case EACCES:
    case EPERM:
        return PLAT_ERR_DENIED;
    case EIO:
    case EPIPE:
    case ESHUTDOWN:
    case EPROTO:
        return PLAT_ERR_IO;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
        return PLAT_ERR_NO_RESOURCES;
    case EINVAL:
        return PLAT_ERR_INVALID;
    case ENOTTY:
    case EOPNOTSUPP:
        return PLAT_ERR_NOT_SUPPORTED;
    default:
        return PLAT_ERR_OTHER;
    }
}

void PlatErrorClear() { errno = 0; }

// A failure that left errno at zero still reads as a failure, reported as ENOMEM rather than as
// success.
int32_t PlatLastError() { return errno != 0 ? errno : ENOMEM; }
