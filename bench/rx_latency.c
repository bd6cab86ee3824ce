/* Single-frame receive latency through the public API, the same program on
 * Linux and on Windows (under Wine): against a simulated adapter that sends
 * every frame back (zepslcan-sim --echo), it sends one frame at a time and
 * times how long until the frame is back in the receive FIFO, polling
 * CanReceive without sleeping. Prints the median and the spread.
 *
 *   rx_latency PORT [COUNT] [GAP_MS] [BURST]
 *
 * PORT: the tty (/dev/pts/5) or the COM port (COM7); COUNT rounds (50),
 * GAP_MS between them (20); BURST frames sent at once in each round (1),
 * timed until the last of them is back: frames that arrive while earlier
 * ones are still being read show how the receive path wakes for bytes that
 * come behind others. Linux: built in bench/ (build/bench/rx_latency);
 * Windows: build-win/bin/rx_latency.exe, run under Wine with the COM port
 * mapped to the simulator's pseudo-terminal (tests/windows/run_wine_tests.sh
 * shows how). */
#if defined(_WIN32)
#include <windows.h>
#else
#define _POSIX_C_SOURCE 200809L
#include <time.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zepslcan.h"

static double NowMs(void)
{
#if defined(_WIN32)
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
#endif
}

static void PauseMs(int ms)
{
#if defined(_WIN32)
    Sleep((DWORD)ms);
#else
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
#endif
}

static int Compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    char options[512];
    int count = argc > 2 ? atoi(argv[2]) : 50;
    int gap = argc > 3 ? atoi(argv[3]) : 20;
    int burst = argc > 4 ? atoi(argv[4]) : 1;
    double *ms;
    int i, got = 0, lost = 0;
    CanMsg out[16], in[16];

    if (argc < 2 || count <= 0 || burst < 1 || burst > 16) {
        fprintf(stderr, "usage: %s PORT [COUNT] [GAP_MS] [BURST 1-16]\n", argv[0]);
        return 2;
    }
    ms = (double *)calloc((size_t)count, sizeof *ms);
    snprintf(options, sizeof options, "ComDrvType=0;DeviceName=%s;CanSpeed1=500", argv[1]);
    if (ms == NULL || CanInitDriver(options) != 0)
        return 1;
    if (CanDeviceOpen(0, "") != 0 || CanSetMode(0, OP_CAN_START, CAN_CMD_NONE) != 0) {
        fprintf(stderr, "no adapter on %s\n", argv[1]);
        CanDownDriver();
        return 1;
    }
    PauseMs(200);
    CanReceiveClear(0);
    for (i = 0; i < count; ++i) {
        double start, deadline;
        int n = 0, k;
        memset(out, 0, sizeof out);
        for (k = 0; k < burst; ++k) {
            out[k].Id = 0x100u + (uint32_t)(i & 0xFF);
            out[k].Flags = 1;
            out[k].Data[0] = (uint8_t)k;
        }
        start = NowMs();
        deadline = start + 2000.0;
        if (CanTransmit(0, out, burst) != burst)
            break;
        while (n < burst && NowMs() < deadline) {
            int r = CanReceive(0, in, 16);
            if (r > 0)
                n += r;
        }
        if (n >= burst)
            ms[got++] = NowMs() - start;
        else
            ++lost;
        PauseMs(gap);
    }
    CanDeviceClose(0);
    CanDownDriver();
    if (got == 0) {
        printf("no frame came back (%d lost)\n", lost);
        return 1;
    }
    qsort(ms, (size_t)got, sizeof *ms, Compare);
    printf("%d frames back (%d lost): median %.2f ms, min %.2f, 90%% %.2f, max %.2f\n", got, lost,
           ms[got / 2], ms[0], ms[got * 9 / 10], ms[got - 1]);
    free(ms);
    return 0;
}
