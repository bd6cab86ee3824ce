// The USB transport's error reporting, and its behaviour while closed; the
// open paths need fake adapters and live in tests/usb.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/objlist.h"
#include "slcan/comdrv.h"

namespace {

// Codes 1 through 17 each have their own text and 0 gives the empty string. Codes past the known
// range and negative codes, tried here with 18, 19, 25 and -1, fall back to "Other error".
TEST(D2xxStatus, TextsOfTheLibraryStatusCodes)
{
    struct Case {
        int32_t status;
        const char *text;
    } cases[] = {
        {0, ""},
        {1, "Invalid Handle"},
        {2, "Device not found"},
        {3, "Device not opend"},
        {4, "I/O Error"},
        {5, "Insufficient Resources"},
        {6, "Invalid Paramter"},
        {7, "Invalied Baud Rate"},
        {8, "Device not opend for Erase"},
        {9, "Device not opend for Write"},
        {10, "Failed to write Device"},
        {11, "EEPROM read failed"},
        {12, "EEPROM write failed"},
        {13, "EEPROM erase failed"},
        {14, "EEPROM not present"},
        {15, "EEPROM not programmed"},
        {16, "EEPROM invalid args"},
        {17, "Not supported"},
        {18, "Other error"},
        {19, "Other error"},
        {25, "Other error"},
        {-1, "Other error"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(D2xxStatusText(c.status), c.text) << c.status;

    // D2xxSetError must store both the code and its text on the driver. With 25 the stored text is
    // the fallback.
    ComDrv drv {};
    D2xxSetError(&drv, 25);
    EXPECT_EQ(drv.ErrorCode, 25);
    EXPECT_STREQ(drv.ErrorText, "Other error");
}

TEST(D2xxStatus, PlatformErrorsMapToStatusCodes)
{
    struct Case {
        int err;
        int32_t status;
    } cases[] = {
        {0, D2XX_OK},
        {ENOENT, D2XX_DEVICE_NOT_FOUND},
        {ENODEV, D2XX_DEVICE_NOT_FOUND},
        {ENXIO, D2XX_DEVICE_NOT_FOUND},
        {EBUSY, D2XX_DEVICE_NOT_OPENED},
        {EACCES, D2XX_DEVICE_NOT_OPENED},
        {EPERM, D2XX_DEVICE_NOT_OPENED},
        {EIO, D2XX_IO_ERROR},
        {ENOMEM, D2XX_INSUFFICIENT_RESOURCES},
        {EMFILE, D2XX_INSUFFICIENT_RESOURCES},
        {EINVAL, D2XX_INVALID_PARAMETER},
        {EBADF, D2XX_INVALID_HANDLE},
        {ENOTTY, D2XX_NOT_SUPPORTED},
        {ETIMEDOUT, D2XX_OTHER_ERROR},
    };
    // Each platform error is tried as given and negated, so the mapping must ignore the sign.
    // ETIMEDOUT has no specific match and must land on D2XX_OTHER_ERROR.
    for (const Case &c : cases) {
        EXPECT_EQ(D2xxStatusFromPlatError(c.err), c.status) << c.err;
        EXPECT_EQ(D2xxStatusFromPlatError(-c.err), c.status) << -c.err;
    }
}

TEST(D2xxClosed, EveryOperationRefusesWithDeviceNotOpen)
{
    ObjList *vars = ObjListCreate("", nullptr);
    ComDrv *drv = ComDrvCreate(1, vars);
    ASSERT_NE(drv, nullptr);
    char b[4] = {};
    EXPECT_EQ(ComDrvIsOpen(drv), 0);
    // The first refused call already fills ErrorText, so the text is checked before any other call
    // could set it.
    EXPECT_EQ(ComDrvRxCount(drv), -1);
    EXPECT_STREQ(drv->ErrorText, "device not open");
    EXPECT_EQ(ComDrvRead(drv, b, 4), -1);
    EXPECT_EQ(ComDrvWrite(drv, b, 4), -1);
    EXPECT_EQ(ComDrvSetDtr(drv, 1), -1);
    EXPECT_EQ(ComDrvSetRts(drv, 1), -1);
    // The refused read, write and line-control calls leave ErrorCode at -1. ModemStatus reports 0
    // instead of -1, and Purge and Close on a closed driver must simply return.
    EXPECT_EQ(drv->ErrorCode, -1);
    EXPECT_STREQ(drv->ErrorText, "device not open");
    EXPECT_EQ(ComDrvModemStatus(drv), 0);
    ComDrvPurge(drv);
    ComDrvClose(drv);
    // Destroy takes the pointer's address so it can null the caller's copy, as the next check
    // expects.
    ComDrvDestroy(&drv);
    EXPECT_EQ(drv, nullptr);
    ObjListDestroy(&vars);
}

}  // namespace
