// The serial port transport: an adapter on a tty named by path or by port
// number. Unlike a bare port it wakes the device thread on every arrival, so
// an adapter that sends fast is read as fast as it sends.
#include <cstdio>

#include "config/memory.h"
#include "config/vardefs.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "slcan/comdrv.h"

namespace {

// Output stalls shorter than this are waited out; longer ones fail the write.
constexpr uint32_t kWriteStallMs = 16;

void BaudHook(ObjNode *, void *user)
{
    auto *drv = static_cast<ComDrv *>(user);
    if (drv->PortHandle == nullptr)
        return;
    ComDrvPurge(drv);
    SerialConfigure(drv, VarGetAsULong("BaudRate", VAR_MASK_DRIVER, drv->Vars));
    PlatSleepMs(50);
    ComDrvPurge(drv);
}

void TimeoutHook(ObjNode *, void *user)
{
    auto *drv = static_cast<ComDrv *>(user);
    SerialSetTimeouts(drv, VarGetAsULong("RxDTimeout", VAR_MASK_DRIVER, drv->Vars));
}

ComDrv *Create(ObjList *vars)
{
    if (vars == nullptr)
        return nullptr;
    auto *drv = static_cast<ComDrv *>(MemCalloc(1, sizeof(ComDrv)));
    if (drv == nullptr)
        return nullptr;
    drv->Vars = vars;
    drv->Ops = &ComDrvSerial;
    VarListAddDefs(vars, SerialVarDefs);
    ComDrvHooks(drv, true, BaudHook, TimeoutHook);
    return drv;
}

void Close(ComDrv *drv)
{
    ComDrvDetachWake(drv);
    PlatSerialClose(&drv->PortHandle);
}

void Destroy(ComDrv **ref) { ComDrvFree(ref, BaudHook, TimeoutHook); }

// The platform's message for err behind what, as one line.
void SetSystemError(ComDrv *drv, int32_t err, const char *what)
{
    char text[256];
    ComDrvSetError(drv, err < 0 ? -err : err, "%s%s\n", what, PlatErrorText(err, text, sizeof text));
    drv->OsError = err < 0 ? -err : err;
}

int32_t Open(ComDrv *drv, EventObj *wake, uint32_t mask)
{
    ComDrvClearError(drv);
    Close(drv);
    uint32_t baud = VarGetAsULong("BaudRate", VAR_MASK_DRIVER, drv->Vars);
    uint32_t timeout = VarGetAsULong("RxDTimeout", VAR_MASK_DRIVER, drv->Vars);
    const char *deviceName = VarGetAsString("DeviceName", VAR_MASK_DRIVER, drv->Vars);
    int32_t portNr = VarGetAsLong("PortNr", VAR_MASK_DRIVER, drv->Vars);

    char numbered[32];
    const char *name = deviceName;
    if (name == nullptr || name[0] == '\0') {
        if (portNr == 0)
            return 0;
        PlatSerialPortName(uint32_t(portNr), numbered, sizeof numbered);
        name = numbered;
    }

    int32_t r = PlatSerialOpen(name, &drv->PortHandle);
    if (r == 0) {
        r = ComDrvAttachWake(drv, drv->PortHandle, wake, mask);
        if (r != 0)
            Close(drv);
    }
    if (r != 0) {
        char what[COMDRV_ERROR_TEXT_SIZE];
        snprintf(what, sizeof what, "can't open device \"%s\": ", name);
        SetSystemError(drv, r, what);
        return -1;
    }
    SerialConfigure(drv, baud);
    SerialSetTimeouts(drv, timeout);
    // A USB-serial adapter named by its path gets the same low latency as
    // one opened through the USB transport.
    ComDrvLowerLatency(drv->PortHandle, nullptr, name, true);
    return 1;
}

int32_t IsOpen(ComDrv *drv) { return drv->PortHandle != nullptr ? 1 : 0; }

void Purge(ComDrv *drv)
{
    if (drv->PortHandle != nullptr)
        PlatSerialPurge(drv->PortHandle);
}

int32_t RxCount(ComDrv *drv)
{
    PlatSerial *port = ComDrvBegin(drv, drv->PortHandle);
    if (port == nullptr)
        return -1;
    int32_t n = PlatSerialRxCount(port);
    if (n < 0) {
        SetSystemError(drv, n, "error receive data: ");
        return -1;
    }
    return n;
}

int32_t Read(ComDrv *drv, void *buf, uint32_t len)
{
    PlatSerial *port = ComDrvBegin(drv, drv->PortHandle);
    if (port == nullptr)
        return -1;
    int32_t n = PlatSerialRead(port, buf, len);
    if (n < 0) {
        SetSystemError(drv, n, "error receive data: ");
        return -1;
    }
    return n;
}

int32_t Write(ComDrv *drv, const void *buf, uint32_t len)
{
    PlatSerial *port = ComDrvBegin(drv, drv->PortHandle);
    if (port == nullptr)
        return -1;
    int32_t n = ComDrvQueueWrite(port, buf, len, kWriteStallMs);
    if (n < 0 || uint32_t(n) < len) {
        ComDrvSetError(drv, -1, "error sending data");
        return -1;
    }
    return n;
}

int32_t ModemStatus(ComDrv *drv) { return ComDrvPortModemStatus(drv->PortHandle); }

// The line's own result does not matter: a port without the line works
// without it.
int32_t ModemLine(ComDrv *drv, int32_t (*set)(PlatSerial *, int32_t), int32_t on)
{
    PlatSerial *port = ComDrvBegin(drv, drv->PortHandle);
    if (port == nullptr)
        return -1;
    set(port, on);
    return 0;
}

int32_t SetDtr(ComDrv *drv, int32_t on) { return ModemLine(drv, PlatSerialSetDtr, on); }

int32_t SetRts(ComDrv *drv, int32_t on) { return ModemLine(drv, PlatSerialSetRts, on); }

}  // namespace

const ComDrvOps ComDrvSerial = {Create,  Destroy, Open,  Close,       IsOpen, Purge,
                                RxCount, Read,    Write, ModemStatus, SetDtr, SetRts};

void SerialConfigure(ComDrv *drv, uint32_t baud)
{
    if (drv == nullptr || drv->PortHandle == nullptr)
        return;
    // A rate outside the table leaves the port at the rate it has; raw 8N1
    // without flow control was set when it opened.
    if (!PlatSerialBaudSupported(baud))
        return;
    PlatSerialSetBaud(drv->PortHandle, baud);
    PlatSerialPurge(drv->PortHandle);
}

void SerialSetTimeouts(ComDrv *drv, uint32_t ms)
{
    if (drv != nullptr && drv->PortHandle != nullptr)
        PlatSerialSetReadTimeout(drv->PortHandle, ms);
}

int32_t SerialTxFree(ComDrv *drv)
{
    if (drv == nullptr || drv->PortHandle == nullptr) {
        if (drv != nullptr)
            ComDrvSetNotOpen(drv);
        return -1;
    }
    int32_t n = PlatSerialTxFree(drv->PortHandle);
    return n < 0 ? 0 : n;
}
