/* A Windows application's view of zepslcan.dll: it loads the DLL at run
 * time, finds all 56 exports by their undecorated names and drives a
 * simulated adapter on a COM port through both styles of use:
 *
 *   dll_client PORTNR
 *
 * 1. legacy: CanInitDriver with Port n (COMn), frames sent with CanTransmit
 *    come back (the simulator echoes them) through the receive callback on
 *    the driver's call thread; the trace goes to dll_client.log in the
 *    executable's directory;
 * 2. extended: a device on "COMn" by name, a FIFO bound to an event object
 *    that a second thread of ours waits on, frames read with CanReceive.
 * Exits 0 when every frame came back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "zepslcan.h"

/* `FRAMES` frames are sent in each phase, and `WAIT_LIMIT_MS` bounds every wait. `COLLECT_FIFO` is
   the handle passed to both `CanExCreateFifo` and `CanReceive`, and `FRAMES_READY` is the event
   bit that FIFO sets. */
#define FRAMES 20
#define WAIT_LIMIT_MS 10000
#define COLLECT_FIFO 0x00F00000u
#define FRAMES_READY 0x1u

/* `main` prints the number of names here as the count of exports found, so the list and that
   message stay in step. */
static const char *const kExports[] = {
    "CanInitDriver", "CanExInitDriver", "CanDownDriver", "CanSetOptions", "CanExSetOptions",
    "CanDrvInfo", "CanDrvHwInfo", "CanGetDeviceStatus", "CanDeviceOpen", "CanDeviceClose",
    "CanApplaySettings", "CanSetMode", "CanSetSpeed", "CanSetSpeedUser", "CanTransmit",
    "CanTransmitClear", "CanTransmitGetCount", "CanTransmitSet", "CanReceive", "CanReceiveClear",
    "CanReceiveGetCount", "CanSetPnPEventCallback", "CanSetStatusEventCallback",
    "CanSetRxEventCallback", "CanSetEvents", "CanEventStatus", "CanExGetDeviceCount",
    "CanExGetDeviceList", "CanExGetDeviceInfo", "CanExDataFree", "CanExCreateDevice",
    "CanExDestroyDevice", "CanExCreateFifo", "CanExBindFifo", "CanExCreateEvent", "CanExSetObjEvent",
    "CanExSetEvent", "CanExResetEvent", "CanExWaitForEvent", "CanSet", "CanGet", "CanSetFilter",
    "CanExSetAsByte", "CanExSetAsWord", "CanExSetAsLong", "CanExSetAsUByte", "CanExSetAsUWord",
    "CanExSetAsULong", "CanExSetAsString", "CanExGetAsByte", "CanExGetAsWord", "CanExGetAsLong",
    "CanExGetAsUByte", "CanExGetAsUWord", "CanExGetAsULong", "CanExGetAsString"};

/* Each address is cast to one of these types, so a type that differs from the DLL's real signature
   or calling convention is not caught at compile time. */
typedef int32_t(ZEP_CALL *InitFn)(const char *);
typedef void(ZEP_CALL *VoidFn)(void);
typedef int32_t(ZEP_CALL *OpenFn)(uint32_t, const char *);
typedef int32_t(ZEP_CALL *IndexFn)(uint32_t);
typedef int32_t(ZEP_CALL *ModeFn)(uint32_t, uint8_t, uint16_t);
typedef int32_t(ZEP_CALL *MsgFn)(uint32_t, CanMsg *, int32_t);
typedef void(ZEP_CALL *SetRxCbFn)(CanRxEventCallback);
typedef int32_t(ZEP_CALL *EventsFn)(uint16_t);
typedef int32_t(ZEP_CALL *CreateDeviceFn)(uint32_t *, const char *);
typedef int32_t(ZEP_CALL *SetUWordFn)(uint32_t, const char *, uint16_t);
typedef CanEventObj *(ZEP_CALL *CreateEventFn)(void);
typedef int32_t(ZEP_CALL *CreateFifoFn)(uint32_t, uint32_t, CanEventObj *, uint32_t, uint32_t);
typedef uint32_t(ZEP_CALL *WaitFn)(CanEventObj *, uint32_t);
typedef void(ZEP_CALL *SetEventFn)(CanEventObj *, uint32_t);
typedef const char *(ZEP_CALL *InfoFn)(void);

static HMODULE dll;
/* The receive callback adds to this counter on the driver's thread while `Legacy` polls it. The
   Interlocked call keeps each addition atomic. */
static volatile LONG callbackFrames;

/* A missing export ends the process with exit code 1. That is how the check in `main` fails. */
static FARPROC Find(const char *name)
{
    FARPROC f = GetProcAddress(dll, name);
    if (f == NULL) {
        fprintf(stderr, "export %s not found\n", name);
        exit(1);
    }
    return f;
}

/* The cast goes through a plain function pointer type so FARPROC converts without a warning. Each
   use looks the name up again. */
#define CALL(type, name) ((type)(void (*)(void))Find(name))

/* Only the number of frames is counted. A count of zero or less changes nothing. */
static void ZEP_CALL OnReceive(uint32_t index, CanMsg *msgs, int32_t count)
{
    (void)index;
    (void)msgs;
    if (count > 0)
        InterlockedExchangeAdd(&callbackFrames, count);
}

/* Frame ids run from `base` to `base` + 19, and the first data byte is the frame's index. A
   refused frame is only reported. The phase then fails because its echo never arrives. */
static void SendFrames(uint32_t index, uint32_t base)
{
    int i;
    for (i = 0; i < FRAMES; ++i) {
        CanMsg frame;
        memset(&frame, 0, sizeof frame);
        frame.Id = base + (uint32_t)i;
        frame.Flags = 2;
        frame.Data[0] = (uint8_t)i;
        frame.Data[1] = 0x5A;
        if (CALL(MsgFn, "CanTransmit")(index, &frame, 1) != 1)
            fprintf(stderr, "transmit of frame %d refused\n", i);
    }
}

static int Legacy(int port)
{
    char options[128];
    /* `start` is taken before the driver starts, so the time limit also covers start-up. */
    DWORD start = GetTickCount();
    snprintf(options, sizeof options, "ComDrvType=0;Port=%d;CanSpeed1=500;CanRxDMode=1;LogFile=dll_client.log;LogFlags=0xFF", port);
    if (CALL(InitFn, "CanInitDriver")(options) != 0)
        return 0;
    /* The callback and the receive event mask are set before the device is opened and started. */
    CALL(SetRxCbFn, "CanSetRxEventCallback")(OnReceive);
    CALL(EventsFn, "CanSetEvents")(CAN_EVENT_RX);
    if (CALL(OpenFn, "CanDeviceOpen")(0, "") != 0 ||
        CALL(ModeFn, "CanSetMode")(0, OP_CAN_START, CAN_CMD_NONE) != 0) {
        fprintf(stderr, "legacy: no adapter on COM%d\n", port);
        CALL(VoidFn, "CanDownDriver")();
        return 0;
    }
    SendFrames(0, 0x100);
    /* The DWORD subtraction stays correct when the tick count wraps around. */
    while (callbackFrames < FRAMES && GetTickCount() - start < WAIT_LIMIT_MS)
        Sleep(10);
    CALL(IndexFn, "CanDeviceClose")(0);
    CALL(VoidFn, "CanDownDriver")();
    printf("legacy: %ld of %d frames through the receive callback\n", (long)callbackFrames, FRAMES);
    /* More echoes than frames sent also counts as a failure. */
    return callbackFrames == FRAMES;
}

/* `Ready` is shared by both threads. `Wakes` counts the second thread's wake-ups that were not a
   request to stop. */
struct Waiter {
    CanEventObj *Ready;
    volatile LONG Wakes;
};

/* A second application thread on the same event object: it must be
 * released by the sets as the main thread is. */
static DWORD WINAPI WaitLoop(LPVOID arg)
{
    struct Waiter *w = (struct Waiter *)arg;
    for (;;) {
        /* The loop ends only when the returned bits include `EVENT_TERMINATE`. */
        uint32_t bits = CALL(WaitFn, "CanExWaitForEvent")(w->Ready, 0);
        if (bits & EVENT_TERMINATE)
            return 0;
        InterlockedIncrement(&w->Wakes);
    }
}

static int Extended(int port)
{
    char options[64];
    uint32_t dev = 0;
    int got = 0;
    DWORD start = GetTickCount();
    struct Waiter w = {NULL, 0};
    HANDLE thread = NULL;
    /* "CanCallThread=0" is passed when the extended driver starts. */
    if (CALL(InitFn, "CanExInitDriver")("CanCallThread=0") != 0)
        return 0;
    snprintf(options, sizeof options, "ComDrvType=0;DeviceName=COM%d", port);
    w.Ready = CALL(CreateEventFn, "CanExCreateEvent")();
    /* The first failing step stops the chain, and the driver is taken down. The last FIFO argument
       is a one-bit mask taken from bits 20 to 23 of the device handle: for `dev` 0x00100000 the
       mask is 1u << 1 = 2. */
    if (CALL(CreateDeviceFn, "CanExCreateDevice")(&dev, options) != 0 || w.Ready == NULL ||
        CALL(SetUWordFn, "CanExSetAsUWord")(dev, "CanSpeed1", 250) != 0 ||
        CALL(OpenFn, "CanDeviceOpen")(dev, "") != 0 ||
        CALL(ModeFn, "CanSetMode")(dev, OP_CAN_START, CAN_CMD_NONE) != 0 ||
        CALL(CreateFifoFn, "CanExCreateFifo")(COLLECT_FIFO, 256, w.Ready, FRAMES_READY,
                                              1u << ((dev >> 20) & 0xF)) != 0) {
        fprintf(stderr, "extended: no adapter on COM%d\n", port);
        CALL(VoidFn, "CanDownDriver")();
        return 0;
    }
    /* If `CreateThread` fails, `Wakes` stays 0 and the phase fails at the end. */
    thread = CreateThread(NULL, 0, WaitLoop, &w, 0, NULL);
    SendFrames(dev, 0x200);
    while (got < FRAMES && GetTickCount() - start < WAIT_LIMIT_MS) {
        CanMsg in[16];
        /* At most 16 frames are read per call. When none are waiting, the loop blocks on the event
           for up to 500 ms before reading again. */
        int32_t n = CALL(MsgFn, "CanReceive")(COLLECT_FIFO, in, 16);
        if (n > 0)
            got += n;
        else if (CALL(WaitFn, "CanExWaitForEvent")(w.Ready, 500) == 0)
            continue;
    }
    /* Setting `EVENT_TERMINATE` releases the second thread from its wait. Joining it is bounded by
       `WAIT_LIMIT_MS`. */
    CALL(SetEventFn, "CanExSetEvent")(w.Ready, EVENT_TERMINATE);
    if (thread != NULL) {
        WaitForSingleObject(thread, WAIT_LIMIT_MS);
        CloseHandle(thread);
    }
    CALL(VoidFn, "CanDownDriver")();
    printf("extended: %d of %d frames through the FIFO and its event object; "
           "the second waiter woke %ld times\n",
           got, FRAMES, (long)w.Wakes);
    /* All frames must arrive and the second waiter must have woken at least once. */
    return got == FRAMES && w.Wakes > 0;
}

/* A log name without a directory lands beside the executable. */
static int LogBesideExe(void)
{
    char path[MAX_PATH];
    /* A return equal to the buffer size means the path was cut off, so it is rejected. */
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    char *cut = strrchr(path, '\\');
    if (n == 0 || n >= sizeof path || cut == NULL)
        return 0;
    /* The file name after the last backslash is replaced by the log name, which the `LogFile`
       option of the legacy phase asked for. */
    strcpy(cut + 1, "dll_client.log");
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "no log at %s\n", path);
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    size_t i;
    /* `atoi` yields 0 for text that is not a number, which leads to the usage message and exit
       code 2. */
    int port = argc > 1 ? atoi(argv[1]) : 0;
    if (port <= 0) {
        fprintf(stderr, "usage: %s PORTNR\n", argv[0]);
        return 2;
    }
    dll = LoadLibraryA("zepslcan.dll");
    if (dll == NULL) {
        fprintf(stderr, "zepslcan.dll not loaded (error %lu)\n", GetLastError());
        return 1;
    }
    /* Every export is resolved up front, so one missing name ends the run before any driver call. */
    for (i = 0; i < sizeof kExports / sizeof kExports[0]; ++i)
        Find(kExports[i]);
    printf("%u exports found by name; %s\n", (unsigned)i, CALL(InfoFn, "CanDrvInfo")());
    /* The phases run in this order because the log check needs the file written by `Legacy`. Any
       failure returns 1 without freeing the DLL. */
    if (!Legacy(port) || !LogBesideExe() || !Extended(port))
        return 1;
    if (!FreeLibrary(dll))
        return 1;
    return 0;
}
