/* The legacy flow: one adapter with its receive and transmit FIFOs.
 *
 *   legacy TTY     TTY: the adapter's serial line, e.g. /dev/ttyACM0 or the
 *                  pseudo-terminal that zepslcan-sim prints
 *
 * Sends one frame and prints what the adapter delivers within 5 seconds
 * (zepslcan-sim --echo sends it back). */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zepslcan.h"

/* Runs on the driver's call thread. Without CanRxDMode the frames stay in
 * the receive FIFO for CanReceive; the call only says that some arrived. */
static void ZEP_CALL on_receive(uint32_t index, CanMsg *msgs, int32_t count)
{
    (void)msgs;
    (void)count;
    printf("callback: frames waiting on index 0x%08X\n", (unsigned)index);
}

int main(int argc, char **argv)
{
    char options[512];
    CanMsg frame, in[8];
    int32_t n = 0, i, tries;

    if (argc < 2) {
        fprintf(stderr, "usage: %s TTY\n", argv[0]);
        return 2;
    }
    /* One option string configures the driver and its device (slot 0, index 0). */
    snprintf(options, sizeof options, "ComDrvType=0;DeviceName=%s;CanSpeed1=500", argv[1]);
    if (CanInitDriver(options) != 0)
        return 1;
    CanSetRxEventCallback(on_receive);
    CanSetEvents(CAN_EVENT_RX);
    if (CanDeviceOpen(0, "") != 0 || CanSetMode(0, OP_CAN_START, CAN_CMD_NONE) != 0) {
        fprintf(stderr, "no adapter on %s\n", argv[1]);
        CanDownDriver();
        return 1;
    }

    memset(&frame, 0, sizeof frame);
    frame.Id = 0x123;
    frame.Flags = 2; /* standard frame, 2 data bytes */
    frame.Data[0] = 0xCA;
    frame.Data[1] = 0xFE;
    if (CanTransmit(0, &frame, 1) != 1)
        fprintf(stderr, "transmit FIFO full\n");

    for (tries = 0; tries < 500 && n == 0; ++tries) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
        n = CanReceive(0, in, 8);
    }
    for (i = 0; i < n; ++i)
        printf("received: id 0x%03X, %u bytes, first 0x%02X\n", (unsigned)in[i].Id,
               (unsigned)(in[i].Flags & CAN_FLAG_LEN_MASK), in[i].Data[0]);

    CanDeviceClose(0);
    CanDownDriver(); /* no callback runs after this */
    return n > 0 ? 0 : 1;
}
