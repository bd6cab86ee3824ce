/*
 * zepslcan - driver library for serial-line (SLCAN) CAN adapters.
 *
 * Public interface: the records that cross the library boundary, the
 * constants, the callback types and the 56 exported calls.
 *
 * Every call returns 0 or a non-negative count on success and a negative
 * error code (ERR_..., below) on failure, unless its comment says otherwise.
 * No call throws, and every call may be made from any thread. Calls that
 * need a device, FIFO or filter and find none return -1 (also before
 * initialisation and after CanDownDriver).
 *
 * Concurrency. Any calls may run at the same time on any threads and from
 * callbacks; none crashes or reads freed memory whatever another thread or
 * a callback does meanwhile:
 * - CanInitDriver, CanExInitDriver and CanDownDriver run one at a time and
 *   alone: each waits until the calls in progress have returned (a mode
 *   command or an open may take their time-outs), and calls made meanwhile
 *   wait until it is done and then answer as after it (-1 once the driver is
 *   down). CanExWaitForEvent, on the application's own event object, never
 *   holds them off.
 * - A device stays usable by the calls that already found it until they
 *   return. A call that loses a race with CanExDestroyDevice, or with the
 *   shutdown, returns what it would return after that finished: -1 for the
 *   device calls; a mode command caught by a close returns -27 or 0 as at
 *   any lost main loop. Two destroys of one device: one returns 0, the
 *   other -1. Open, close and destroy of one device run one at a time.
 * - Buffers handed to a callback (frames, status) stay valid until the
 *   callback returns, even if it or another thread destroys the device or
 *   takes the driver down meanwhile.
 * - Callbacks may call every export, CanExDestroyDevice and the lifecycle
 *   calls included. A lifecycle call from a callback does not wait for the
 *   callback's own thread: the call thread ends (or is replaced) once the
 *   callback returns and touches nothing of the driver after that. When
 *   another thread's lifecycle call is stopping the call thread, calls from
 *   a callback give up at once: -1 (CanInitDriver/CanExInitDriver: -5,
 *   CanDownDriver: nothing); the callback should then return.
 * - A failed initialisation, device creation, open or bus start leaves the
 *   call thread, its callbacks, the other devices and the log as they were.
 *
 * Valid as C99 and as C++.
 */
#ifndef ZEPSLCAN_H
#define ZEPSLCAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of the exports and callbacks. A 32-bit Windows build
 * defines this as __stdcall; elsewhere it is the platform's C convention. */
#ifndef ZEP_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define ZEP_CALL __stdcall
#else
#define ZEP_CALL
#endif
#endif

/* Applications import the calls; a Windows build of the library itself
 * defines ZEP_EXPORT as __declspec(dllexport) before including this header. */
#ifndef ZEP_EXPORT
#if defined(_WIN32)
#define ZEP_EXPORT __declspec(dllimport)
#else
#define ZEP_EXPORT __attribute__((visibility("default")))
#endif
#endif

#define ZEP_API ZEP_EXPORT

/* ---- Records -----------------------------------------------------------
 * Every field sits at its natural alignment, so no packing is needed (and
 * none is used: packed records would make pointers to their fields
 * misaligned). The layout checks at the end of this header hold the offsets. */

/* One CAN frame, 24 bytes. */
typedef struct CanMsg {
    uint32_t Id;       /* 11 significant bits (standard) or 29 (extended) */
    uint32_t Flags;    /* CAN_FLAG_... and the length in bits 0-3 */
    uint8_t Data[8];   /* the first Len bytes are meaningful */
    uint32_t TimeSec;  /* time stamp: whole seconds */
    uint32_t TimeUSec; /* time stamp: microseconds within the second */
} CanMsg;

/* Identifier filter of CanSetFilter, 20 bytes. */
typedef struct CanFilter {
    uint32_t Mask;        /* mask (mode 0) or upper bound (mode 1) */
    uint32_t Code;        /* code (mode 0), lower bound (mode 1), identifier (mode 2) */
    uint32_t FilterFlags; /* FILTER_... */
    uint32_t Reserved1;   /* carried unchanged */
    uint32_t Reserved2;   /* carried unchanged */
} CanFilter;

/* Device information of CanExGetDeviceInfo, 112 bytes. */
typedef struct CanDevInfo {
    uint32_t Info0;
    uint32_t Info1;
    uint32_t Info2;          /* not written by the driver */
    char IdText[16];
    char Description[64];
    uint32_t Features[5];
} CanDevInfo;

/* One attached adapter channel, as listed by CanExGetDeviceList; 364 bytes.
 * Listed are FTDI chips (0403:6001, 0403:6010, 0403:6015 and other products
 * of vendor 0x0403 served by the FTDI serial driver), CDC-ACM adapters with a
 * known id (16d0:117e) and the ids of the driver variable UsbIds
 * ("VVVV:PPPP,..."). A chip with several channels has one record per channel:
 * SerialNumber is the USB serial number plus "A", "B", ..., Description the
 * product text plus " A", " B", ...; each channel opens by that serial.
 *
 * AdapterId and AdapterName are 0 and empty, unless the driver was
 * initialised with DevListDetails=1: then AdapterName is the channel's tty
 * path ("" while no driver serves it) and AdapterId its location id. A
 * location id is the bus number's hex digit followed by one hex digit per
 * port (bus 1, ports 2.3: 0x123) where the bus and every port are 1 to 15;
 * otherwise 0x8BBCCCCC: BB the bus, then one digit per port 1 to 15 and "0"
 * plus two digits per port 16 to 255, filled up with zeros (bus 18, ports
 * 2.3: 0x81223000). 0 when a path fits neither form. Ids never collide. */
typedef struct CanDevListEntry {
    uint32_t OpenIndex;      /* index of the device that has it open, or 0xFFFFFFFF */
    uint32_t AdapterId;      /* 0, or the location id (DevListDetails=1) */
    char AdapterName[255];   /* empty, or the tty path (DevListDetails=1) */
    char SerialNumber[16];
    char Description[65];
    uint32_t Features[5];
} CanDevListEntry;

/* Status of one device (8 bytes). */
typedef struct CanDeviceStatus {
    int32_t DrvStatus;  /* CAN_DRV_... */
    uint8_t CanStatus;  /* CAN_STATUS_... */
    uint8_t FifoStatus; /* CAN_FIFO_... */
} CanDeviceStatus;

/* Application event object (created by CanExCreateEvent). */
typedef struct CanEventObj CanEventObj;

/* ---- Frame flags (CanMsg.Flags) ------------------------------------------ */
#define CAN_FLAG_LEN_MASK    0x0000000Fu
#define CAN_FLAG_RTR         0x00000040u
#define CAN_FLAG_EFF         0x00000080u
#define CAN_FLAG_SOURCE_MASK 0x0000FF00u
#define CAN_FLAG_SOURCE_SHIFT 8

/* ---- CanIndex bits ------------------------------------------------------- */
#define CAN_INDEX_SUB_MASK      0x0000FFFFu
#define CAN_INDEX_CHANNEL_MASK  0x000F0000u
#define CAN_INDEX_CHANNEL_SHIFT 16
#define CAN_INDEX_SLOT_MASK     0x00F00000u
#define CAN_INDEX_SLOT_SHIFT    20
#define INDEX_TX                0x01000000u
#define INDEX_FILTER            0x02000000u
#define CAN_INDEX_INVALID       0xFFFFFFFFu
#define CAN_INDEX_OF_SLOT(slot) ((uint32_t)(slot) << CAN_INDEX_SLOT_SHIFT)

/* ---- Filter flags (CanFilter.FilterFlags) --------------------------------- */
#define FILTER_RTR          0x00000040u /* must equal the frame's RTR flag */
#define FILTER_EFF          0x00000080u /* must equal the frame's EFF flag */
#define FILTER_MODE_BITS    0x00000300u /* the mode field, bits 8-9 */
#define FILTER_MODE_SHIFT   8
#define FILTER_MODE_MASK    0x00000000u /* mode 0: ((Id ^ Code) & Mask) == 0 */
#define FILTER_MODE_RANGE   0x00000100u /* mode 1: Code <= Id <= Mask */
#define FILTER_MODE_SINGLE  0x00000200u /* mode 2: Id == Code; mode 3 matches nothing */
#define FILTER_PASS         0x40000000u /* matching frames go on to later filters and FIFOs */
#define FILTER_ENABLE       0x80000000u

/* ---- Error codes ----------------------------------------------------------- */
#define ZEP_OK                      0
#define ERR_DRV_NOT_INIT           (-1)
#define ERR_PARAM                  (-2)
#define ERR_INDEX                  (-3)
#define ERR_CHANNEL                (-4)
#define ERR_GENERAL                (-5)
#define ERR_FIFO_WRITE             (-6)
#define ERR_BUFFER_WRITE           (-7)
#define ERR_FIFO_READ              (-8)
#define ERR_BUFFER_READ            (-9)
#define ERR_VAR_NOT_FOUND          (-10)
#define ERR_VAR_READ_DENIED        (-11)
#define ERR_VAR_BUFFER_SMALL       (-12)
#define ERR_VAR_WRITE_DENIED       (-13)
#define ERR_VAR_TOO_LONG           (-14)
#define ERR_VAR_BELOW_MIN          (-15)
#define ERR_VAR_ABOVE_MAX          (-16)
#define ERR_ACCESS_DENIED          (-17)
#define ERR_CAN_SPEED              (-18)
#define ERR_BAUDRATE               (-19)
#define ERR_VALUE_NOT_SET          (-20)
#define ERR_NO_HARDWARE            (-21)
#define ERR_HW_COMM                (-22)
#define ERR_HW_PARAM_COUNT         (-23)
#define ERR_NO_MEMORY              (-24)
#define ERR_NO_RESOURCES           (-25)
#define ERR_SYSCALL                (-26)
#define ERR_MAIN_THREAD_BUSY       (-27)
#define ERR_USER_MEM_NOT_FOUND     (-28)

/* ---- Status values (CanDeviceStatus) --------------------------------------- */
#define CAN_DRV_NOT_LOAD       0
#define CAN_DRV_NOT_INIT       1
#define CAN_DRV_INIT           2
#define CAN_DRV_PORT_NOT_OPEN  3
#define CAN_DRV_PORT_OPEN      4
#define CAN_DRV_DEVICE_FOUND   5
#define CAN_DRV_CAN_OPEN       6
#define CAN_DRV_CAN_RUN_TX     7
#define CAN_DRV_CAN_RUN        8

#define CAN_STATUS_OK          0
#define CAN_STATUS_ERROR       1
#define CAN_STATUS_WARNING     2
#define CAN_STATUS_PASSIV      3
#define CAN_STATUS_BUS_OFF     4
#define CAN_STATUS_UNBEKANNT   5

#define CAN_FIFO_OK            0
#define CAN_FIFO_HW_OVERRUN    1
#define CAN_FIFO_SW_OVERRUN    2 /* a full receive FIFO dropped frames; kept until the next mode command */
#define CAN_FIFO_HW_SW_OVERRUN 3
#define CAN_FIFO_STATUS_UNBEKANNT 4

/* ---- Log levels (LogFlags option) ------------------------------------------ */
#define LOG_MESSAGE 0x01u
#define LOG_STATUS  0x02u
#define LOG_RX      0x04u
#define LOG_TX      0x08u
#define LOG_API     0x10u
#define LOG_ERROR   0x20u

/* ---- Event values ------------------------------------------------------------ */
#define EVENT_TERMINATE 0x80000000u /* CanExWaitForEvent: the object was told to stop */
#define EVENT_HANDLE1   0x20000000u

/* Call-thread event bits (as delivered internally). */
#define CALL_EV_RX     0x1u
#define CALL_EV_FILTER 0x2u
#define CALL_EV_STATUS 0x4u
#define CALL_EV_PNP    0x8u

/* CanSetEvents bits: enable (low byte) and disable (high byte). */
#define CAN_EVENT_PNP        0x0001u
#define CAN_EVENT_STATUS     0x0002u
#define CAN_EVENT_FILTER     0x0004u
#define CAN_EVENT_RX         0x0008u
#define CAN_EVENT_PNP_OFF    0x0100u
#define CAN_EVENT_STATUS_OFF 0x0200u
#define CAN_EVENT_FILTER_OFF 0x0400u
#define CAN_EVENT_RX_OFF     0x0800u

/* CanExSetObjEvent sources. */
#define CAN_SOURCE_STATUS 1u
#define CAN_SOURCE_PNP    2u

/* ---- CanSetMode ------------------------------------------------------------- */
#define OP_CAN_NO_CHANGE     0 /* bus unchanged; only the FIFO commands */
#define OP_CAN_START         1 /* set bit rate and open the channel */
#define OP_CAN_STOP          2 /* close the channel */
#define OP_CAN_RESET         3 /* as OP_CAN_START */
#define OP_CAN_START_LOM     4 /* as OP_CAN_START, listen only */
#define OP_CAN_START_ALT     5 /* as OP_CAN_START */

#define CAN_CMD_NONE         0x0000u
#define CAN_CMD_RXD_OVR_CLEAR   0x0001u
#define CAN_CMD_RXD_FIFOS_CLEAR 0x0002u
#define CAN_CMD_TXD_OVR_CLEAR   0x0004u
#define CAN_CMD_TXD_FIFOS_CLEAR 0x0008u

/* ---- Callbacks ----------------------------------------------------------------
 * Run on the driver's call thread, one at a time. They may call any export
 * (see Concurrency at the top for the lifecycle calls). */
typedef void (ZEP_CALL *CanPnPEventCallback)(uint32_t index, int32_t status);
typedef void (ZEP_CALL *CanStatusEventCallback)(uint32_t index, CanDeviceStatus *status);
typedef void (ZEP_CALL *CanRxEventCallback)(uint32_t index, CanMsg *msgs, int32_t count);

/* ---- Driver lifecycle and options ------------------------------------------ */

/* Largest FIFO size in frames (24 MiB of frames). The FIFO size options
 * CanRxDFifoSize and CanTxDFifoSize take 0 to this value (0: no FIFO of that
 * kind, or for a device created with CanExCreateDevice the driver's size).
 * A larger value in an option string is taken as this value, and the log
 * says so; a typed setter refuses it with -16 (the variable keeps its value). */
#define CAN_FIFO_SIZE_MAX 1048576u

/* Sets up the single-device driver from an option string ("Name=value;...")
 * and creates its device (slot 0 on a first call). Returns 0, -24 or -25.
 * A malformed UsbIds is logged and dropped like any unusable option value:
 * the variable then reads back empty and only the built-in ids count.
 * The log never waits. LogFile may name a regular file (new or existing,
 * also through a symbolic link) or, on Linux, a named pipe with a reader or
 * a character device (a terminal, /dev/stderr): these get the lines they
 * take at once, the others are dropped and a last line at shutdown says how
 * many. A pipe without a reader, or anything else, is refused like a file
 * that cannot be opened, and the driver runs without a log. A write that
 * fails for good (a full disk, a reader gone) ends the log; a file gets a
 * last line saying so.
 *
 * Repeating CanInitDriver or CanExInitDriver without CanDownDriver in
 * between is allowed: the driver variables go back to their defaults before
 * the new string applies, the log rule runs again, and the call thread of
 * the earlier initialisation is stopped (waiting for a callback in progress)
 * before the new settings start it again - there is never more than one -
 * with the events CanSetEvents enabled still enabled.
 * Devices, FIFOs and bindings made earlier stay and keep reporting to it.
 * CanInitDriver then creates a further device in the next free slot, and its
 * call thread serves that device as well as the devices of earlier
 * initialisations (each with its own index). When that device cannot be created (-25,
 * all 16 slots taken) the call thread, its callbacks and the devices go on
 * as before. From a callback, see Concurrency at the top. */
ZEP_API int32_t ZEP_CALL CanInitDriver(const char *options);
/* Sets up the extended driver (devices are created with CanExCreateDevice).
 * Returns 0, -24 or -25; -2 as at CanInitDriver. A repeat behaves as described at CanInitDriver.
 * -25 also when the shared receive buffer (CanRxDMode, CanRxDBufferSize)
 * cannot be allocated; the running call thread and its buffer then stay. */
ZEP_API int32_t ZEP_CALL CanExInitDriver(const char *options);
/* Stops every thread, releases every device still present (in any slot),
 * every FIFO and filter and every block not returned (they are reported in
 * the log); closes the log. Safe to call when nothing was initialised. No
 * callback runs once it has returned (from a callback: none after that
 * callback; see Concurrency at the top). */
ZEP_API void ZEP_CALL CanDownDriver(void);
/* Applies an option string to the variables of the device in slot 0.
 * Returns 0, or -1 when there is no such device. */
ZEP_API int32_t ZEP_CALL CanSetOptions(const char *options);
/* Applies an option string to the variables of the device named by index. */
ZEP_API int32_t ZEP_CALL CanExSetOptions(uint32_t index, const char *options);
/* Returns the static driver information string ("Key=value;..."). Never free it. */
ZEP_API const char *ZEP_CALL CanDrvInfo(void);
/* Returns the device's hardware information text: always NULL, the adapter
 * device keeps none (what the adapter tells of itself at open is in the
 * device variables AdapterVersion and AdapterSerial). */
ZEP_API const char *ZEP_CALL CanDrvHwInfo(uint32_t index);

/* ---- Channel calls ------------------------------------------------------------ */

/* Copies the device status to *status; always returns 0. */
ZEP_API int32_t ZEP_CALL CanGetDeviceStatus(uint32_t index, CanDeviceStatus *status);
/* Opens the adapter link of the device; parameters is an option string. */
ZEP_API int32_t ZEP_CALL CanDeviceOpen(uint32_t index, const char *parameters);
/* Closes the adapter link of the device. */
ZEP_API int32_t ZEP_CALL CanDeviceClose(uint32_t index);
/* No operation; returns 0. */
ZEP_API int32_t ZEP_CALL CanApplaySettings(uint32_t index);
/* Starts, stops or resets the CAN channel (OP_CAN_...) and runs the FIFO
 * clear commands (CAN_CMD_...). Only the low byte of can_op_mode counts.
 * The device's main thread runs the command; the call waits at most
 * ExecuteCommandTimeout ms (0: no limit) for the mailbox (-26) and for the
 * command (-27). Returns 0 at once on a device that is not open, and -27 at
 * once when its main thread has ended (a lost link) or a close (also the
 * close of a CanDeviceOpen from another thread) overtook the command: no
 * call waits for a command that no main thread will run. */
ZEP_API int32_t ZEP_CALL CanSetMode(uint32_t index, uint8_t can_op_mode, uint16_t can_command);
/* No operations; return 0. */
ZEP_API int32_t ZEP_CALL CanSet(uint32_t index, uint16_t obj_index, uint16_t obj_sub_index,
                                void *data, int32_t size);
ZEP_API int32_t ZEP_CALL CanGet(uint32_t index, uint16_t obj_index, uint16_t obj_sub_index,
                                void *data, int32_t size);
/* Queues count frames for sending; returns the number queued or a negative code.
 * A transmit FIFO that is completely full also gives -1 (as "no device" does);
 * CanTransmitGetCount tells the two apart. */
ZEP_API int32_t ZEP_CALL CanTransmit(uint32_t index, CanMsg *msgs, int32_t count);
/* Empties the transmit FIFO. */
ZEP_API void ZEP_CALL CanTransmitClear(uint32_t index);
/* Frames waiting in the transmit FIFO; 0 on error. */
ZEP_API int32_t ZEP_CALL CanTransmitGetCount(uint32_t index);
/* Accepted and ignored; returns 0, or -1 without device. */
ZEP_API int32_t ZEP_CALL CanTransmitSet(uint32_t index, uint16_t cmd, uint32_t time);
/* Reads up to count frames from a FIFO (or the last frame of a filter);
 * returns the number read or a negative code. */
ZEP_API int32_t ZEP_CALL CanReceive(uint32_t index, CanMsg *msgs, int32_t count);
/* Empties a receive FIFO (or resets a filter's count). */
ZEP_API void ZEP_CALL CanReceiveClear(uint32_t index);
/* Frames waiting in a receive FIFO (or a filter's match count); 0 on error. */
ZEP_API int32_t ZEP_CALL CanReceiveGetCount(uint32_t index);
/* Sets the CAN bit rate in kbit/s (CanSpeed1). */
ZEP_API int32_t ZEP_CALL CanSetSpeed(uint32_t index, uint16_t speed);
/* Sets a user bus-timing value (CanSpeed1User), used when CanSpeed1 is 0. */
ZEP_API int32_t ZEP_CALL CanSetSpeedUser(uint32_t index, uint32_t value);
/* Creates or replaces the filter object named by index (INDEX_FILTER set). */
ZEP_API int32_t ZEP_CALL CanSetFilter(uint32_t index, CanFilter *msg_filter);

/* ---- Callbacks and events ------------------------------------------------------ */

/* Store a callback; NULL removes it. Usable at any time. */
ZEP_API void ZEP_CALL CanSetPnPEventCallback(CanPnPEventCallback event);
ZEP_API void ZEP_CALL CanSetStatusEventCallback(CanStatusEventCallback event);
ZEP_API void ZEP_CALL CanSetRxEventCallback(CanRxEventCallback event);
/* Enables and disables callback kinds (CAN_EVENT_...); 0 disables all.
 * Always returns 0. */
ZEP_API int32_t ZEP_CALL CanSetEvents(uint16_t events);
/* 0 when the call thread has events in hand, 1 when not, 3 without call thread. */
ZEP_API int32_t ZEP_CALL CanEventStatus(void);

/* ---- Extended objects ------------------------------------------------------------ */

/* Creates a device in the first free slot; writes its index (0xFFFFFFFF on failure). */
ZEP_API int32_t ZEP_CALL CanExCreateDevice(uint32_t *index, const char *options);
/* Destroys the device; writes 0xFFFFFFFF to *index. */
ZEP_API int32_t ZEP_CALL CanExDestroyDevice(uint32_t *index);
/* Creates a FIFO of size frames taking the frames of the channels in the mask;
 * binds it to (event_obj, event), or to the call thread when those are 0.
 * -25 when the index is taken, size is 0 or above CAN_FIFO_SIZE_MAX, or
 * memory runs out. */
ZEP_API int32_t ZEP_CALL CanExCreateFifo(uint32_t index, uint32_t size, CanEventObj *event_obj,
                                         uint32_t event, uint32_t channels);
/* Adds (bind != 0) or removes the device's channel in a FIFO's mask; -3 if no FIFO. */
ZEP_API int32_t ZEP_CALL CanExBindFifo(uint32_t fifo_index, uint32_t device_index, uint32_t bind);
/* Creates an event object (all bits enabled); NULL on failure. */
ZEP_API CanEventObj *ZEP_CALL CanExCreateEvent(void);
/* Binds a source (CAN_SOURCE_STATUS, CAN_SOURCE_PNP, or a FIFO/filter index)
 * to the event object and bits. A NULL event_obj removes a status or
 * plug-and-play binding; a FIFO or filter given no event object and bits
 * goes back to the call thread (or is unbound when there is none).
 * -1 no device (status), -3 no FIFO or filter with that index. */
ZEP_API int32_t ZEP_CALL CanExSetObjEvent(uint32_t index, uint32_t source, CanEventObj *event_obj,
                                          uint32_t event);
ZEP_API void ZEP_CALL CanExSetEvent(CanEventObj *event_obj, uint32_t event);
ZEP_API void ZEP_CALL CanExResetEvent(CanEventObj *event_obj, uint32_t event);
/* Waits up to timeout ms (0: no limit); returns the bits consumed, 0 on
 * time-out, EVENT_TERMINATE when the object was told to stop. */
ZEP_API uint32_t ZEP_CALL CanExWaitForEvent(CanEventObj *event_obj, uint32_t timeout);
/* Number of attached adapters (flags 0); 0 for other flags. */
ZEP_API int32_t ZEP_CALL CanExGetDeviceCount(uint32_t flags);
/* Hands out an array of attached adapters; free it with CanExDataFree. */
ZEP_API int32_t ZEP_CALL CanExGetDeviceList(CanDevListEntry **devices_list, uint32_t flags);
/* Fills the device information record. */
ZEP_API int32_t ZEP_CALL CanExGetDeviceInfo(uint32_t index, CanDevInfo *device_info,
                                            char **hw_info, char **dev_info);
/* Frees a block handed out by the driver and sets *data to NULL; a NULL data
 * frees every block still handed out. -28 for a block the driver does not know. */
ZEP_API int32_t ZEP_CALL CanExDataFree(void **data);

/* Typed access to the device's variables by name (case-insensitive). Setters
 * return 0, -1 (no device or no such variable), -17 (access denied) or
 * -15/-16 (below or above the variable's limits, e.g. CAN_FIFO_SIZE_MAX; the
 * variable keeps its value). */
ZEP_API int32_t ZEP_CALL CanExSetAsByte(uint32_t index, const char *name, int8_t value);
ZEP_API int32_t ZEP_CALL CanExSetAsWord(uint32_t index, const char *name, int16_t value);
ZEP_API int32_t ZEP_CALL CanExSetAsLong(uint32_t index, const char *name, int32_t value);
ZEP_API int32_t ZEP_CALL CanExSetAsUByte(uint32_t index, const char *name, uint8_t value);
ZEP_API int32_t ZEP_CALL CanExSetAsUWord(uint32_t index, const char *name, uint16_t value);
ZEP_API int32_t ZEP_CALL CanExSetAsULong(uint32_t index, const char *name, uint32_t value);
ZEP_API int32_t ZEP_CALL CanExSetAsString(uint32_t index, const char *name, const char *value);
/* Getters return 0 (value 0 or NULL when the variable is absent), -1 without
 * device, -2 for a NULL value pointer. A string is a new block: free it with
 * CanExDataFree. */
ZEP_API int32_t ZEP_CALL CanExGetAsByte(uint32_t index, const char *name, int8_t *value);
ZEP_API int32_t ZEP_CALL CanExGetAsWord(uint32_t index, const char *name, int16_t *value);
ZEP_API int32_t ZEP_CALL CanExGetAsLong(uint32_t index, const char *name, int32_t *value);
ZEP_API int32_t ZEP_CALL CanExGetAsUByte(uint32_t index, const char *name, uint8_t *value);
ZEP_API int32_t ZEP_CALL CanExGetAsUWord(uint32_t index, const char *name, uint16_t *value);
ZEP_API int32_t ZEP_CALL CanExGetAsULong(uint32_t index, const char *name, uint32_t *value);
ZEP_API int32_t ZEP_CALL CanExGetAsString(uint32_t index, const char *name, char **value);

/* ---- Layout checks ------------------------------------------------------------ */
#if defined(__cplusplus)
#define ZEP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZEP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L) && !defined(__GNUC__)
/* pre-C11 compilers without the GNU extension: no checks */
#else
ZEP_STATIC_ASSERT(sizeof(CanMsg) == 24, "CanMsg is 24 bytes");
ZEP_STATIC_ASSERT(offsetof(CanMsg, Flags) == 4, "CanMsg.Flags");
ZEP_STATIC_ASSERT(offsetof(CanMsg, Data) == 8, "CanMsg.Data");
ZEP_STATIC_ASSERT(offsetof(CanMsg, TimeSec) == 16, "CanMsg.TimeSec");
ZEP_STATIC_ASSERT(offsetof(CanMsg, TimeUSec) == 20, "CanMsg.TimeUSec");
ZEP_STATIC_ASSERT(sizeof(CanFilter) == 20, "CanFilter is 20 bytes");
ZEP_STATIC_ASSERT(offsetof(CanFilter, FilterFlags) == 8, "CanFilter.FilterFlags");
ZEP_STATIC_ASSERT(sizeof(CanDevInfo) == 112, "CanDevInfo is 112 bytes");
ZEP_STATIC_ASSERT(offsetof(CanDevInfo, IdText) == 12, "CanDevInfo.IdText");
ZEP_STATIC_ASSERT(offsetof(CanDevInfo, Description) == 28, "CanDevInfo.Description");
ZEP_STATIC_ASSERT(offsetof(CanDevInfo, Features) == 92, "CanDevInfo.Features");
ZEP_STATIC_ASSERT(sizeof(CanDevListEntry) == 364, "CanDevListEntry is 364 bytes");
ZEP_STATIC_ASSERT(offsetof(CanDevListEntry, AdapterName) == 8, "CanDevListEntry.AdapterName");
ZEP_STATIC_ASSERT(offsetof(CanDevListEntry, SerialNumber) == 263, "CanDevListEntry.SerialNumber");
ZEP_STATIC_ASSERT(offsetof(CanDevListEntry, Description) == 279, "CanDevListEntry.Description");
ZEP_STATIC_ASSERT(offsetof(CanDevListEntry, Features) == 344, "CanDevListEntry.Features");
ZEP_STATIC_ASSERT(sizeof(CanDeviceStatus) == 8, "CanDeviceStatus is 8 bytes");
ZEP_STATIC_ASSERT(offsetof(CanDeviceStatus, FifoStatus) == 5, "CanDeviceStatus.FifoStatus");
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZEPSLCAN_H */
