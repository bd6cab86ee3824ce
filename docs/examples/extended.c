/* The extended flow: several adapters, one application FIFO that collects
 * the frames of all of them, and an event object to wait on.
 *
 *   extended TTY...   one serial line per adapter (up to 4), e.g. the
 *                     pseudo-terminals of zepslcan-sim --echo
 *
 * Each adapter sends one frame; the program waits until every adapter has
 * delivered one back. */
#include <stdio.h>
#include <string.h>

#include "zepslcan.h"

#define MAX_DEVICES 4
#define COLLECT_FIFO 0x00F00000u /* slot 15 is not used by a device */
#define FRAMES_READY 0x1u        /* the event bit the FIFO sets */

/* Event objects are the application's for the life of the program: no call
 * destroys them, so create them once. */
static CanEventObj *ready;

int main(int argc, char **argv)
{
    uint32_t dev[MAX_DEVICES], channels = 0;
    int ndev = argc - 1, got = 0, i;
    CanDevListEntry *adapters = NULL;
    char *name = NULL;
    int32_t count;

    if (ndev < 1 || ndev > MAX_DEVICES) {
        fprintf(stderr, "usage: %s TTY [TTY...]\n", argv[0]);
        return 2;
    }
    if (CanExInitDriver("CanCallThread=0") != 0)
        return 1;

    for (i = 0; i < ndev; ++i) {
        char options[512];
        snprintf(options, sizeof options, "ComDrvType=0;DeviceName=%s", argv[i + 1]);
        if (CanExCreateDevice(&dev[i], options) != 0)
            goto fail;
        CanExSetAsUWord(dev[i], "CanSpeed1", 250);
        if (CanDeviceOpen(dev[i], "") != 0 || CanSetMode(dev[i], OP_CAN_START, CAN_CMD_NONE) != 0) {
            fprintf(stderr, "no adapter on %s\n", argv[i + 1]);
            goto fail;
        }
        /* A device's channel bit: slot + 6 * channel. */
        channels |= 1u << ((dev[i] >> 20) & 0xF);
    }

    /* The application's FIFO takes the frames of every device and raises
     * FRAMES_READY on the application's event object. */
    ready = CanExCreateEvent();
    if (ready == NULL || CanExCreateFifo(COLLECT_FIFO, 256, ready, FRAMES_READY, channels) != 0)
        goto fail;

    for (i = 0; i < ndev; ++i) {
        CanMsg frame;
        memset(&frame, 0, sizeof frame);
        frame.Id = 0x100 + (uint32_t)i;
        frame.Flags = 1;
        frame.Data[0] = (uint8_t)i;
        CanTransmit(dev[i], &frame, 1);
    }

    while (got < ndev) {
        CanMsg in[16];
        int32_t n;
        if (CanExWaitForEvent(ready, 5000) == 0)
            break; /* nothing within 5 s */
        n = CanReceive(COLLECT_FIFO, in, 16);
        for (i = 0; i < n; ++i)
            printf("received: id 0x%03X from device 0x%08X\n", (unsigned)in[i].Id,
                   (unsigned)(((in[i].Flags & CAN_FLAG_SOURCE_MASK) >> CAN_FLAG_SOURCE_SHIFT) << 16));
        got += n > 0 ? n : 0;
    }

    /* Blocks the driver hands out are returned with CanExDataFree. */
    if (CanExGetAsString(dev[0], "DeviceName", &name) == 0) {
        void *block = name;
        printf("device 0x%08X is on %s\n", (unsigned)dev[0], name != NULL ? name : "?");
        CanExDataFree(&block);
    }
    count = CanExGetDeviceList(&adapters, 0);
    printf("%d USB adapter(s) attached\n", (int)count);
    if (count > 0) {
        void *block = adapters;
        CanExDataFree(&block);
    }

    CanDownDriver(); /* closes and destroys every device */
    return got >= ndev ? 0 : 1;

fail:
    CanDownDriver();
    return 1;
}
