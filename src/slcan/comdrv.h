// Transports: the byte stream the SLCAN protocol runs over. A transport is a
// record with a table of twelve operations; the device reaches it only
// through the ComDrv* dispatch routines below. Type 0 is the serial port
// transport, every other type the USB (FTDI) transport.
#pragma once

#include <cstdint>

struct EventObj;
struct ObjList;
struct ObjNode;
struct PlatSerial;
struct PlatWakeSource;

// ModemStatus bits.
constexpr int32_t MODEM_CTS = 1;
constexpr int32_t MODEM_DSR = 2;
constexpr int32_t MODEM_RI = 4;
constexpr int32_t MODEM_DCD = 8;

// Notification mask asking for a wake-up on every received character.
constexpr uint32_t COMDRV_NOTIFY_RX = 1;

constexpr uint32_t COMDRV_ERROR_TEXT_SIZE = 512;

struct ComDrv;

struct ComDrvOps {
    ComDrv *(*Create)(ObjList *vars);
    void (*Destroy)(ComDrv **drv);
    // 1 opened, -1 failed; the serial transport gives 0 when no port is named.
    int32_t (*Open)(ComDrv *drv, EventObj *wake, uint32_t mask);
    void (*Close)(ComDrv *drv);
    int32_t (*IsOpen)(ComDrv *drv);
    void (*Purge)(ComDrv *drv);
    int32_t (*RxCount)(ComDrv *drv);
    int32_t (*Read)(ComDrv *drv, void *buf, uint32_t len);
    int32_t (*Write)(ComDrv *drv, const void *buf, uint32_t len);
    int32_t (*ModemStatus)(ComDrv *drv);
    int32_t (*SetDtr)(ComDrv *drv, int32_t on);
    int32_t (*SetRts)(ComDrv *drv, int32_t on);
};

struct ComDrv {
    const ComDrvOps *Ops;
    PlatSerial *UsbHandle;  // USB transport: the adapter's port; null when closed
    int32_t CurVendorId;    // USB transport: the ids the adapter lookup matches
    int32_t CurProductId;
    PlatSerial *PortHandle;       // serial transport: the port; null when closed
    EventObj *NotifyTarget;       // the event object the wake source is attached to
    PlatWakeSource *NotifyEvent;  // wakes NotifyTarget when bytes arrive
    ObjList *Vars;                // the transport's variables (owned by the device)
    int32_t ErrorCode;            // of the last error; 0 after success
    int32_t OsError;              // the platform's error code behind it (PlatErrorKindOf), or 0
    char ErrorText[COMDRV_ERROR_TEXT_SIZE];
    // The last Open failed as an adapter does while the system still sets it
    // up (listed, but its serial-port node or driver not there yet): another
    // try a little later may succeed. False for every other failure.
    bool OpenMayRecover;
};

extern const ComDrvOps ComDrvD2xx;
extern const ComDrvOps ComDrvSerial;

// ---- Dispatch (what the device calls) ---------------------------------------

// Creates the transport of the type (0 serial, other USB) on the variable
// list, creating its variables there or resetting them to their defaults.
ComDrv *ComDrvCreate(int32_t type, ObjList *vars);
// Closes and frees; the reference becomes null.
void ComDrvDestroy(ComDrv **drv);
// Opens the link; wake (with mask COMDRV_NOTIFY_RX) is woken on every arrival.
int32_t ComDrvOpen(ComDrv *drv, EventObj *wake, uint32_t mask);
void ComDrvClose(ComDrv *drv);
int32_t ComDrvIsOpen(ComDrv *drv);
void ComDrvPurge(ComDrv *drv);
// Received bytes waiting, or -1.
int32_t ComDrvRxCount(ComDrv *drv);
// Bytes read (0 if none), or -1.
int32_t ComDrvRead(ComDrv *drv, void *buf, uint32_t len);
// len when every byte went out, or -1.
int32_t ComDrvWrite(ComDrv *drv, const void *buf, uint32_t len);
// MODEM_* bits; 0 on failure.
int32_t ComDrvModemStatus(ComDrv *drv);
int32_t ComDrvSetDtr(ComDrv *drv, int32_t on);
int32_t ComDrvSetRts(ComDrv *drv, int32_t on);

// ---- Shared by the transports -----------------------------------------------

void ComDrvClearError(ComDrv *drv);
// Start of an operation on port (the transport's PortHandle or UsbHandle):
// clears the error, and records "device not open" when port is null.
// Returns port.
PlatSerial *ComDrvBegin(ComDrv *drv, PlatSerial *port);
// Destroy of either transport: removes its hooks, closes, frees.
void ComDrvFree(ComDrv **ref, void (*baudHook)(ObjNode *, void *),
                void (*timeoutHook)(ObjNode *, void *));
void ComDrvSetError(ComDrv *drv, int32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Records "device not open" with code -1.
void ComDrvSetNotOpen(ComDrv *drv);
// MODEM_* bits from the platform's modem status bits.
int32_t ComDrvModemBits(uint32_t platformBits);
// MODEM_* bits of an open port; 0 for none or on failure.
int32_t ComDrvPortModemStatus(PlatSerial *port);
// Creates a wake source on port and attaches it to wake; 0 or a negated
// platform error code. Nothing is attached when wake or mask is missing.
int32_t ComDrvAttachWake(ComDrv *drv, PlatSerial *port, EventObj *wake, uint32_t mask);
// Detaches and frees the wake source, if any.
void ComDrvDetachWake(ComDrv *drv);
// Writes len bytes into the port's output queue as room appears; gives up
// when the port takes nothing for stallMs. Bytes written, or a negated
// platform error code when nothing could be written.
int32_t ComDrvQueueWrite(PlatSerial *port, const void *buf, uint32_t len, uint32_t stallMs);
// Lowers the receive latency of a freshly opened port (the tty's low-latency
// flag, else the latency timer attribute when one is given) and logs which
// way took effect; with quiet, nothing is logged when neither did.
void ComDrvLowerLatency(PlatSerial *port, const char *attribute, const char *name, bool quiet);
// Adds (on) or removes the transport's change hooks on BaudRate and
// RxDTimeout.
void ComDrvHooks(ComDrv *drv, bool on, void (*baudHook)(ObjNode *, void *),
                 void (*timeoutHook)(ObjNode *, void *));

// ---- Serial transport -----------------------------------------------------------

// Applies the rate when it is one of the sixteen, and purges.
void SerialConfigure(ComDrv *drv, uint32_t baud);
void SerialSetTimeouts(ComDrv *drv, uint32_t ms);
// Free bytes in the output queue, or -1 ("device not open").
int32_t SerialTxFree(ComDrv *drv);

// ---- USB transport --------------------------------------------------------------

// The USB library's status codes.
constexpr int32_t D2XX_OK = 0;
constexpr int32_t D2XX_INVALID_HANDLE = 1;
constexpr int32_t D2XX_DEVICE_NOT_FOUND = 2;
constexpr int32_t D2XX_DEVICE_NOT_OPENED = 3;
constexpr int32_t D2XX_IO_ERROR = 4;
constexpr int32_t D2XX_INSUFFICIENT_RESOURCES = 5;
constexpr int32_t D2XX_INVALID_PARAMETER = 6;
constexpr int32_t D2XX_INVALID_BAUD_RATE = 7;
constexpr int32_t D2XX_NOT_SUPPORTED = 17;
constexpr int32_t D2XX_OTHER_ERROR = 18;

const char *D2xxStatusText(int32_t status);
void D2xxSetError(ComDrv *drv, int32_t status);
// The status code for a platform error code (positive or negated).
int32_t D2xxStatusFromPlatError(int32_t code);
