// The USB transport: an adapter (an FTDI chip, a CDC-ACM adapter) found among
// the attached USB devices by location, serial number or description, reached
// through the tty the kernel's serial driver gives it. Failures carry the status codes and texts
// of the vendor's USB library, so logs read the same on every platform.
#include "config/memory.h"
#include "config/vardefs.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "discovery/usb_lookup.h"
#include "platform/usb.h"
#include "slcan/comdrv.h"

namespace {

// The stall period for ComDrvQueueWrite: Write fails once the port has taken nothing for this
// long.
constexpr uint32_t kWriteTimeoutMs = 200;
// Open waits this long after a successful open before it returns.
constexpr uint32_t kSettleMs = 250;
// Read calls the port at most this many times per request.
constexpr int kReadPasses = 3;

// Indexed by status code 0 to 18; code 0 has an empty text. D2xxStatusText clamps the index, since
// the table has exactly these 19 entries.
const char *const kStatusTexts[] = {
    "",
    "Invalid Handle",
    "Device not found",
    "Device not opend",
    "I/O Error",
    "Insufficient Resources",
    "Invalid Paramter",
    "Invalied Baud Rate",
    "Device not opend for Erase",
    "Device not opend for Write",
    "Failed to write Device",
    "EEPROM read failed",
    "EEPROM write failed",
    "EEPROM erase failed",
    "EEPROM not present",
    "EEPROM not programmed",
    "EEPROM invalid args",
    "Not supported",
    "Other error",
};

// D2xxSetError resets OsError, so it is written afterwards; the magnitude is kept, so -5 and 5
// both store 5.
void SetPlatError(ComDrv *drv, int32_t err)
{
    D2xxSetError(drv, D2xxStatusFromPlatError(err));
    drv->OsError = err < 0 ? -err : err;
}

// When the port is closed nothing happens here; Open reads BaudRate itself. On an open port, bytes
// queued at the old rate are purged, the rate is set, and after 50 ms whatever came in during the
// switch is purged as well. The results are not checked.
void BaudHook(ObjNode *, void *user)
{
    auto *drv = static_cast<ComDrv *>(user);
    if (drv->UsbHandle == nullptr)
        return;
    PlatSerialPurge(drv->UsbHandle);
    PlatSerialSetBaud(drv->UsbHandle, VarGetAsULong("BaudRate", VAR_MASK_DRIVER, drv->Vars));
    PlatSleepMs(50);
    PlatSerialPurge(drv->UsbHandle);
}

// Only an open port gets the new timeout; a closed one takes it up on the next Open.
void TimeoutHook(ObjNode *, void *user)
{
    auto *drv = static_cast<ComDrv *>(user);
    if (drv->UsbHandle != nullptr)
        PlatSerialSetReadTimeout(drv->UsbHandle,
                                 VarGetAsULong("RxDTimeout", VAR_MASK_DRIVER, drv->Vars));
}

// The zeroed allocation leaves both handles, the wake fields and OpenMayRecover empty. The
// variables are added before the hooks, because ComDrvHooks finds them by name and skips any that
// are missing.
ComDrv *Create(ObjList *vars)
{
    auto *drv = static_cast<ComDrv *>(MemCalloc(1, sizeof(ComDrv)));
    if (drv == nullptr)
        return nullptr;
    drv->Vars = vars;
    drv->Ops = &ComDrvD2xx;
    VarListAddDefs(vars, UsbVarDefs);
    ComDrvHooks(drv, true, BaudHook, TimeoutHook);
    drv->CurVendorId = VarGetAsLong("VendorId", VAR_MASK_DRIVER, vars);
    drv->CurProductId = VarGetAsLong("ProductId", VAR_MASK_DRIVER, vars);
    return drv;
}

// The wake source was created on the port, so it is detached before the port is closed.
void Close(ComDrv *drv)
{
    ComDrvDetachWake(drv);
    PlatSerialClose(&drv->UsbHandle);
}

void Destroy(ComDrv **ref) { ComDrvFree(ref, BaudHook, TimeoutHook); }

// Any result not listed, PLAT_USB_OK included, maps to D2XX_OTHER_ERROR; Open calls this only for
// failures.
int32_t LookupStatus(int32_t r)
{
    switch (r) {
    case PLAT_USB_NOT_FOUND:
        return D2XX_DEVICE_NOT_FOUND;
    case PLAT_USB_NO_PORT:  // there, but no driver serves it
        return D2XX_DEVICE_NOT_OPENED;
    case PLAT_USB_NO_MEMORY:
        return D2XX_INSUFFICIENT_RESOURCES;
    default:
        return D2XX_OTHER_ERROR;
    }
}

// Brings the freshly opened port into the adapter's working state; 0 or the
// status of the first step that failed.
int32_t Configure(PlatSerial *port, uint32_t baud, uint32_t timeout, const UsbAdapter &adapter)
{
    // Raw 8N1 without flow control is how every port opens.
    int32_t r = PlatSerialPurge(port);
    if (r != 0)
        return D2xxStatusFromPlatError(r);
    // An invalid-argument failure of the rate reports D2XX_INVALID_BAUD_RATE instead of the
    // D2XX_INVALID_PARAMETER D2xxStatusFromPlatError would give.
    r = PlatSerialSetBaud(port, baud);
    if (r != 0)
        return PlatErrorKindOf(r) == PLAT_ERR_INVALID ? D2XX_INVALID_BAUD_RATE : D2xxStatusFromPlatError(r);
    // The result of setting the timeout is not checked and cannot fail Configure.
    PlatSerialSetReadTimeout(port, timeout);
    // Not every driver lets us lower the latency; the link works without
    // it, only with more delay.
    ComDrvLowerLatency(port, adapter.LatencyTimerPath, adapter.TtyPath, adapter.LatencyTimerPath[0] == '\0');
    return D2XX_OK;
}

// The node of a listed adapter is missing while the system still creates
// it (or re-creates it after the adapter re-enumerated).
bool NodeNotReady(int32_t err)
{
    // Only a not-found error of the tty counts as a node that may still appear.
    return PlatErrorKindOf(err) == PLAT_ERR_NOT_FOUND;
}

int32_t Open(ComDrv *drv, EventObj *wake, uint32_t mask)
{
    // The flag is reset with the error, so it only ever describes the latest Open.
    ComDrvClearError(drv);
    drv->OpenMayRecover = false;
    // Closing first drops any earlier port and wake source, so a second Open replaces them instead
    // of leaking them.
    Close(drv);
    ObjList *vars = drv->Vars;
    // All settings are read anew on each Open, so changes made while the port was closed take
    // effect here.
    uint32_t baud = VarGetAsULong("BaudRate", VAR_MASK_DRIVER, vars);
    uint32_t timeout = VarGetAsULong("RxDTimeout", VAR_MASK_DRIVER, vars);
    const char *serial = VarGetAsString("SerialNr", VAR_MASK_DRIVER, vars);
    uint32_t location = VarGetAsULong("UsbLocId", VAR_MASK_DRIVER, vars);
    const char *description = VarGetAsString("UsbDescription", VAR_MASK_DRIVER, vars);
    uint32_t type = VarGetAsULong("UsbDeviceType", VAR_MASK_DRIVER, vars);

    // The ids only widen what the lookup accepts; nothing to tell a library.
    drv->CurVendorId = VarGetAsLong("VendorId", VAR_MASK_DRIVER, vars);
    drv->CurProductId = VarGetAsLong("ProductId", VAR_MASK_DRIVER, vars);

    UsbAdapterKey key {};
    key.VendorId = uint16_t(drv->CurVendorId);
    key.ProductId = uint16_t(drv->CurProductId);
    key.LocationId = location;
    // Null strings become empty ones before they go to the lookup.
    key.SerialNr = serial != nullptr ? serial : "";
    key.Description = description != nullptr ? description : "";
    key.DeviceType = type;
    UsbAdapter adapter {};
    int32_t r = UsbAdapterFind(&key, &adapter);
    if (r != PLAT_USB_OK) {
        D2xxSetError(drv, LookupStatus(r));
        // Of the lookup failures, only "listed but no port" is marked as one that may recover.
        drv->OpenMayRecover = r == PLAT_USB_NO_PORT;
        return -1;
    }

    r = PlatSerialOpen(adapter.TtyPath, &drv->UsbHandle);
    if (r != 0) {
        SetPlatError(drv, r);
        drv->OpenMayRecover = NodeNotReady(r);
        return -1;
    }
    // The wake source is attached only to a configured port; a failure in either step closes the
    // port again.
    int32_t status = Configure(drv->UsbHandle, baud, timeout, adapter);
    if (status == D2XX_OK) {
        // Whatever the system's reason, no notification is a lack of resources.
        if (ComDrvAttachWake(drv, drv->UsbHandle, wake, mask) != 0)
            status = D2XX_INSUFFICIENT_RESOURCES;
    }
    if (status != D2XX_OK) {
        // Close runs before the error is set; the stored status is the one from Configure or the
        // wake step.
        Close(drv);
        D2xxSetError(drv, status);
        return -1;
    }
    // After the settle wait Open returns 1; every failure returns -1.
    PlatSleepMs(kSettleMs);
    return 1;
}

// 1 or 0; a closed port is not an error here.
int32_t IsOpen(ComDrv *drv) { return drv->UsbHandle != nullptr ? 1 : 0; }

// A closed port is skipped without recording an error.
void Purge(ComDrv *drv)
{
    if (drv->UsbHandle != nullptr)
        PlatSerialPurge(drv->UsbHandle);
}

int32_t RxCount(ComDrv *drv)
{
    PlatSerial *port = ComDrvBegin(drv, drv->UsbHandle);
    if (port == nullptr)
        return -1;
    int32_t n = PlatSerialRxCount(port);
    if (n < 0) {
        SetPlatError(drv, n);
        return -1;
    }
    return n;
}

// Example: for 64 bytes, passes returning 20, 30 and 14 fill the request; passes of 20 and then 0
// return 20. An error in any pass returns -1, and bytes read before it are not counted.
int32_t Read(ComDrv *drv, void *buf, uint32_t len)
{
    PlatSerial *port = ComDrvBegin(drv, drv->UsbHandle);
    if (port == nullptr)
        return -1;
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t total = 0;
    for (int pass = 0; pass < kReadPasses && total < len; pass++) {
        int32_t n = PlatSerialRead(port, p + total, len - total);
        if (n < 0) {
            SetPlatError(drv, n);
            return -1;
        }
        if (n == 0)
            break;
        total += uint32_t(n);
    }
    return int32_t(total);
}

int32_t Write(ComDrv *drv, const void *buf, uint32_t len)
{
    PlatSerial *port = ComDrvBegin(drv, drv->UsbHandle);
    if (port == nullptr)
        return -1;
    // A negative n means nothing was written; a count below len means the stall period ran out or
    // a later write failed.
    int32_t n = ComDrvQueueWrite(port, buf, len, kWriteTimeoutMs);
    if (n < 0) {
        SetPlatError(drv, n);
        return -1;
    }
    if (uint32_t(n) < len) {
        ComDrvSetError(drv, -1, "error sending data");
        return -1;
    }
    return int32_t(len);
}

// 0 when closed, and no error is recorded.
int32_t ModemStatus(ComDrv *drv) { return ComDrvPortModemStatus(drv->UsbHandle); }

// DTR and RTS share this; any nonzero result of set is stored as a platform error.
int32_t ModemLine(ComDrv *drv, int32_t (*set)(PlatSerial *, int32_t), int32_t on)
{
    PlatSerial *port = ComDrvBegin(drv, drv->UsbHandle);
    if (port == nullptr)
        return -1;
    int32_t r = set(port, on);
    if (r != 0) {
        SetPlatError(drv, r);
        return -1;
    }
    return 0;
}

int32_t SetDtr(ComDrv *drv, int32_t on) { return ModemLine(drv, PlatSerialSetDtr, on); }

int32_t SetRts(ComDrv *drv, int32_t on) { return ModemLine(drv, PlatSerialSetRts, on); }

}  // namespace

// Positional: the order must match the fields of ComDrvOps, from Create down to SetRts.
const ComDrvOps ComDrvD2xx = {Create,  Destroy, Open,  Close,       IsOpen, Purge,
                              RxCount, Read,    Write, ModemStatus, SetDtr, SetRts};

// Example: -3 and 25 both give "Other error"; 0 gives the empty text.
const char *D2xxStatusText(int32_t status)
{
    if (status < 0)
        status = D2XX_OTHER_ERROR;
    if (status > D2XX_OTHER_ERROR)
        status = D2XX_OTHER_ERROR;
    return kStatusTexts[status];
}

void D2xxSetError(ComDrv *drv, int32_t status)
{
    // The text is passed through "%s", so it is never read as a format.
    ComDrvSetError(drv, status, "%s", D2xxStatusText(status));
}

// Both in-use and access-denied report D2XX_DEVICE_NOT_OPENED; kinds not listed become
// D2XX_OTHER_ERROR.
int32_t D2xxStatusFromPlatError(int32_t code)
{
    switch (PlatErrorKindOf(code)) {
    case PLAT_ERR_NONE:
        return D2XX_OK;
    case PLAT_ERR_BAD_HANDLE:
        return D2XX_INVALID_HANDLE;
    case PLAT_ERR_NOT_FOUND:
        return D2XX_DEVICE_NOT_FOUND;
    case PLAT_ERR_IN_USE:
    case PLAT_ERR_DENIED:
        return D2XX_DEVICE_NOT_OPENED;
    case PLAT_ERR_IO:
        return D2XX_IO_ERROR;
    case PLAT_ERR_NO_RESOURCES:
        return D2XX_INSUFFICIENT_RESOURCES;
    case PLAT_ERR_INVALID:
        return D2XX_INVALID_PARAMETER;
    case PLAT_ERR_NOT_SUPPORTED:
        return D2XX_NOT_SUPPORTED;
    default:
        return D2XX_OTHER_ERROR;
    }
}
