/* Builds as strict C99 against the public header and calls the library. */
#include <stdio.h>
#include <string.h>

#include "zepslcan.h"

int main(void)
{
    const char *info = CanDrvInfo();
    CanDeviceStatus st;
    if (info == NULL || strstr(info, "Version=1.11") == NULL) {
        fprintf(stderr, "unexpected driver info: %s\n", info ? info : "(null)");
        return 1;
    }
    if (CanSet(0, 0, 0, NULL, 0) != 0 || CanGet(0, 0, 0, NULL, 0) != 0) return 1;
    if (CanDeviceClose(0) != ERR_DRV_NOT_INIT) return 1;
    memset(&st, 0xAA, sizeof st);
    if (CanGetDeviceStatus(0, &st) != 0 || st.DrvStatus != CAN_DRV_NOT_INIT) return 1;
    puts(info);
    return 0;
}
