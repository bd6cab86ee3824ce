// The open sequence of a device: transport choice, parameter mapping,
// retries, the main thread's start and the log lines that report the result.
#include <cstring>

#include "api/records.h"
#include "config/memory.h"
#include "config/varlist.h"
#include "core/thread.h"
#include "discovery/devlist.h"
#include "log/log.h"
#include "platform/serial.h"
#include "platform/clock.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/dialect.h"
#include "slcan/engine.h"

namespace {

// A listed adapter whose port is not there yet is still being set up by the
// system (driver binding, node creation after a plug-in or a re-enumeration):
// it gets up to seven tries a second apart. Every other failure (no such
// adapter, port in use, no permission) is final and reported at once.
constexpr int32_t kTriesFound = 7;
constexpr uint32_t kRetryWaitMs = 1000;

// What the log lines name: read from the transport's variables once the
// parameters are mapped.
struct OpenNames {
    bool Serial;
    int32_t PortNr;
    uint32_t BaudRate;
    char *SerialNr;
    char *Description;
};

OpenNames ReadNames(SlcanDevice *dev, int32_t type) {
    OpenNames n{};
    n.Serial = type == 0;
    n.SerialNr = VarGetAsStringCopy("SerialNr", VAR_MASK_DRIVER, dev->LinkVars);
    n.BaudRate = VarGetAsULong("BaudRate", VAR_MASK_DRIVER, dev->LinkVars);
    n.PortNr = VarGetAsLong("PortNr", VAR_MASK_DRIVER, dev->LinkVars);
    n.Description = VarGetAsStringCopy("UsbDescription", VAR_MASK_DRIVER, dev->LinkVars);
    return n;
}

void FreeNames(OpenNames *n) {
    MemFree(n->SerialNr);
    MemFree(n->Description);
}

const char *Text(const char *s) { return s != nullptr ? s : ""; }

void LogOpenFailure(const OpenNames &n, const char *detail, int32_t code, bool withCode) {
    constexpr uint32_t level = LOG_ERROR | LOG_MESSAGE;
    if (n.Serial) {
        if (withCode)
            LogWrite(level, 0, "FEHLER: Open CAN-Device (Port:%d Baudrate:%d): [%d] %s", n.PortNr,
                     static_cast<int>(n.BaudRate), code, detail);
        else
            LogWrite(level, 0, "FEHLER: Open CAN-Device (Port:%d Baudrate:%d): %s", n.PortNr,
                     static_cast<int>(n.BaudRate), detail);
    } else {
        if (withCode)
            LogWrite(level, 0, "FEHLER: Open CAN-Device (%s Snr.:%s): [%d] %s", Text(n.Description),
                     Text(n.SerialNr), code, detail);
        else
            LogWrite(level, 0, "FEHLER: Open CAN-Device (%s Snr.:%s): %s", Text(n.Description),
                     Text(n.SerialNr), detail);
    }
}

// Starts the main loop on the record; the loop holds the record until it ends.
int32_t StartMainLoop(SlcanDevice *dev) {
    {
        std::lock_guard<std::mutex> lock(dev->LoopLock);
        dev->LoopActive = true;
    }
    dev->Refs.fetch_add(1);
    MailboxOpen(&dev->Cmd);
    if (ThreadStart(dev->MainThread) == 0)
        return 0;
    MailboxShut(&dev->Cmd);
    dev->Refs.fetch_sub(1);
    std::lock_guard<std::mutex> lock(dev->LoopLock);
    dev->LoopActive = false;
    return -1;
}

// Why the transport did not open, for LinkOpenFailure.
uint32_t OpenFailure(const ComDrv *link) {
    if (link == nullptr)
        return OPEN_FAIL_OTHER;
    switch (PlatErrorKindOf(link->OsError)) {
    case PLAT_ERR_IN_USE:
        return OPEN_FAIL_IN_USE;
    case PLAT_ERR_NOT_FOUND:
        return OPEN_FAIL_NOT_FOUND;
    case PLAT_ERR_DENIED:
        return OPEN_FAIL_DENIED;
    default:
        return link->Ops == &ComDrvD2xx && link->ErrorCode == D2XX_DEVICE_NOT_FOUND ? OPEN_FAIL_NOT_FOUND
                                                                                    : OPEN_FAIL_OTHER;
    }
}

// Asks the adapter who it is (on the main thread, which alone talks to it);
// the answers go to the variables AdapterVersion and AdapterSerial.
void ProbeAdapter(SlcanDevice *dev) {
    SlcanCmdRec rec{dev->Index, 0};
    (void)SlcanExecuteCommand(dev, CMD_PROBE, &rec, static_cast<int32_t>(sizeof rec));
}

bool LoopStillActive(SlcanDevice *dev) {
    std::lock_guard<std::mutex> lock(dev->LoopLock);
    return dev->LoopActive;
}

}  // namespace

int32_t SlcanOpen(SlcanDevice *dev) {
    if (dev == nullptr)
        return ERR_DRV_NOT_INIT;
    std::lock_guard<std::recursive_mutex> control(dev->ControlLock);
    if (dev->Gone.load())
        return ERR_DRV_NOT_INIT;
    SlcanClose(dev);
    int32_t type = VarGetAsLong("ComDrvType", VAR_MASK_DRIVER, dev->Vars);
    // A loop that outlived its stop still uses the old transport (and with
    // it the transport variables' hooks): nothing may change them, and a
    // second loop must not start beside it.
    if (LoopStillActive(dev)) {
        OpenNames names = ReadNames(dev, type);
        LogOpenFailure(names, CanErrorText(ERR_DRV_NOT_INIT), ERR_DRV_NOT_INIT, false);
        FreeNames(&names);
        return ERR_DRV_NOT_INIT;
    }
    uint32_t priority = VarGetAsULong("MainThreadPriority", VAR_MASK_DRIVER, dev->Vars);
    dev->Link = ComDrvCreate(type, dev->LinkVars);
    int32_t found = SlcanMapParams(dev);
    OpenNames names = ReadNames(dev, type);

    int32_t r = -1;
    if (dev->Link == nullptr) {
        LogOpenFailure(names, CanErrorText(ERR_NO_MEMORY), ERR_NO_MEMORY, true);
    } else {
        int32_t tries = found ? kTriesFound : 1;
        for (int32_t i = 0; i < tries; ++i) {
            r = ComDrvOpen(dev->Link, dev->MainThread, COMDRV_NOTIFY_RX);
            if (r >= 0 || !dev->Link->OpenMayRecover)
                break;
            if (i + 1 < tries)
                PlatSleepMs(kRetryWaitMs);
        }
        if (r < 0)
            LogOpenFailure(names, dev->Link->ErrorText, dev->Link->ErrorCode, true);
    }
    VarSetAsULong("LinkOpenFailure", r < 0 ? OpenFailure(dev->Link) : OPEN_FAIL_NONE, VAR_MASK_DRIVER,
                  dev->Vars);
    if (r < 0) {
        SlcanSetDrvStatus(dev, DRV_PORT_NOT_OPEN);
        r = ERR_NO_HARDWARE;
    } else {
        r = 0;  // a serial transport's 0 (no port named) counts as success too
        ThreadSetPriority(dev->MainThread, static_cast<int32_t>(priority));
        if (StartMainLoop(dev) != 0) {
            r = ERR_DRV_NOT_INIT;
            SlcanSetDrvStatus(dev, DRV_PORT_OPEN);
            LogOpenFailure(names, CanErrorText(r), r, false);
        } else if (names.Serial) {
            LogWrite(LOG_MESSAGE, 0, "MESSAGE: CAN-Device erfolgreich geoeffnet (Port:%d Baudrate:%d)",
                     names.PortNr, static_cast<int>(names.BaudRate));
        } else {
            LogWrite(LOG_MESSAGE, 0, "MESSAGE: CAN-Device erfolgreich ge\xF6" "ffnet (%s Snr.:%s)",
                     Text(names.Description), Text(names.SerialNr));
            DevSlotUpdate(dev->Index, names.SerialNr, 3, 1);
        }
    }
    FreeNames(&names);
    if (r == 0 && ComDrvIsOpen(dev->Link) == 1)
        ProbeAdapter(dev);
    return r;
}
