/*
 * Routes each device call through the transport's table of operations, and holds the helpers both
 * transports share. Every dispatch routine checks the record and its table first, so a null driver
 * gives a failure value instead of a call. Transport operations start with ComDrvBegin, which
 * clears the last error and records "device not open" for a closed port; failures are then stored
 * with ComDrvSetError. A transport's Create adds change hooks with ComDrvHooks, and its Destroy
 * goes through ComDrvFree, which removes them again before closing and freeing.
 */
#include "slcan/comdrv.h"

#include <cstdarg>
#include <cstdio>

#include "config/memory.h"
#include "core/event.h"
#include "core/objlist.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "log/log.h"

ComDrv *ComDrvCreate(int32_t type, ObjList *vars)
{
    // Only type 0 selects the serial table; any other value, negative ones included, selects the
    // USB table.
    const ComDrvOps *ops = type != 0 ? &ComDrvD2xx : &ComDrvSerial;
    return ops->Create(vars);
}

// The reference is set to null here as well, whatever the table's Destroy left in it.
void ComDrvDestroy(ComDrv **drv)
{
    // Without a table there is no Destroy to call; the record stays with its
    // owner rather than being dropped unfreed.
    if (drv == nullptr || *drv == nullptr || (*drv)->Ops == nullptr)
        return;
    (*drv)->Ops->Destroy(drv);
    *drv = nullptr;
}

int32_t ComDrvOpen(ComDrv *drv, EventObj *wake, uint32_t mask)
{
    // -1 stands for "no driver" here; the transports use the same value for their own failures.
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->Open(drv, wake, mask) : -1;
}

void ComDrvClose(ComDrv *drv)
{
    if (drv != nullptr && drv->Ops != nullptr)
        drv->Ops->Close(drv);
}

int32_t ComDrvIsOpen(ComDrv *drv)
{
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->IsOpen(drv) : -1;
}

void ComDrvPurge(ComDrv *drv)
{
    if (drv != nullptr && drv->Ops != nullptr)
        drv->Ops->Purge(drv);
}

int32_t ComDrvRxCount(ComDrv *drv)
{
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->RxCount(drv) : -1;
}

int32_t ComDrvRead(ComDrv *drv, void *buf, uint32_t len)
{
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->Read(drv, buf, len) : -1;
}

int32_t ComDrvWrite(ComDrv *drv, const void *buf, uint32_t len)
{
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->Write(drv, buf, len) : -1;
}

int32_t ComDrvModemStatus(ComDrv *drv)
{
    // 0, not -1, because the result is a set of MODEM_* bits and 0 reads as "no line active".
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->ModemStatus(drv) : 0;
}

int32_t ComDrvSetDtr(ComDrv *drv, int32_t on)
{
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->SetDtr(drv, on) : -1;
}

int32_t ComDrvSetRts(ComDrv *drv, int32_t on)
{
    return drv != nullptr && drv->Ops != nullptr ? drv->Ops->SetRts(drv, on) : -1;
}

void ComDrvClearError(ComDrv *drv)
{
    // The record must not be null. OsError is not touched here.
    drv->ErrorCode = 0;
    drv->ErrorText[0] = '\0';
}

PlatSerial *ComDrvBegin(ComDrv *drv, PlatSerial *port)
{
    // Each operation clears the error on entry, so ErrorCode and ErrorText describe only the
    // current call.
    ComDrvClearError(drv);
    if (port == nullptr)
        ComDrvSetNotOpen(drv);
    return port;
}

void ComDrvFree(ComDrv **ref, void (*baudHook)(ObjNode *, void *),
                void (*timeoutHook)(ObjNode *, void *))
{
    if (ref == nullptr || *ref == nullptr)
        return;
    ComDrv *drv = *ref;
    // The hooks are removed first: each one was added with drv as its user pointer, and a hook
    // that ran after MemFree would reach freed memory.
    ComDrvHooks(drv, false, baudHook, timeoutHook);
    // Ops is used without a check; this runs from a table's Destroy, so the record has its table.
    drv->Ops->Close(drv);
    MemFree(drv);
    *ref = nullptr;
}

void ComDrvSetError(ComDrv *drv, int32_t code, const char *format, ...)
{
    drv->ErrorCode = code;
    // OsError is reset here, so a caller with a platform code must store it after this call, as
    // SetPlatError does.
    drv->OsError = 0;
    va_list ap;
    va_start(ap, format);
    // The text is cut to fit ErrorText, at most 511 characters and the terminator.
    vsnprintf(drv->ErrorText, sizeof drv->ErrorText, format, ap);
    va_end(ap);
}

void ComDrvSetNotOpen(ComDrv *drv) { ComDrvSetError(drv, -1, "device not open"); }

// Example: platform CTS and DCD set give 1 | 8 = 9.
int32_t ComDrvModemBits(uint32_t platformBits)
{
    int32_t bits = 0;
    if (platformBits & PLAT_MODEM_CTS)
        bits |= MODEM_CTS;
    if (platformBits & PLAT_MODEM_DSR)
        bits |= MODEM_DSR;
    if (platformBits & PLAT_MODEM_RI)
        bits |= MODEM_RI;
    if (platformBits & PLAT_MODEM_DCD)
        bits |= MODEM_DCD;
    return bits;
}

int32_t ComDrvPortModemStatus(PlatSerial *port)
{
    uint32_t bits = 0;
    // A null port and a failed query both give 0, which is the same as no line being active.
    if (port == nullptr || PlatSerialModemStatus(port, &bits) != 0)
        return 0;
    return ComDrvModemBits(bits);
}

int32_t ComDrvAttachWake(ComDrv *drv, PlatSerial *port, EventObj *wake, uint32_t mask)
{
    // Without wake or with a zero mask this succeeds and attaches nothing; NotifyEvent keeps its
    // value.
    if (wake == nullptr || mask == 0)
        return 0;
    // The platform error is cleared first, so PlatLastError reports only what this create did.
    PlatErrorClear();
    drv->NotifyEvent = PlatSerialWakeSourceCreate(port);
    if (drv->NotifyEvent == nullptr)
        return -PlatLastError();
    drv->NotifyTarget = wake;
    EventAttachHandle(wake, drv->NotifyEvent);
    return 0;
}

void ComDrvDetachWake(ComDrv *drv)
{
    // Without an attached target the detach is skipped; the wake source is destroyed either way.
    if (drv->NotifyTarget != nullptr) {
        EventAttachHandle(drv->NotifyTarget, nullptr);
        drv->NotifyTarget = nullptr;
    }
    PlatSerialWakeSourceDestroy(&drv->NotifyEvent);
}

int32_t ComDrvQueueWrite(PlatSerial *port, const void *buf, uint32_t len, uint32_t stallMs)
{
    auto *p = static_cast<const uint8_t *>(buf);
    uint32_t total = 0;
    // The stall timer restarts on every write that takes bytes, so stallMs limits a time without
    // progress, not the whole write.
    uint64_t lastProgress = PlatTickMs64();
    while (total < len) {
        int32_t free = PlatSerialTxFree(port);
        int32_t n = 0;
        // After some progress the count written is returned instead of the error, so the caller
        // sees a short write.
        if (free < 0)
            return total > 0 ? int32_t(total) : free;
        if (free > 0) {
            // Example: 100 bytes to go with 40 free takes 40; the loop then goes on with 60.
            uint32_t chunk = len - total < uint32_t(free) ? len - total : uint32_t(free);
            n = PlatSerialWrite(port, p + total, chunk);
            if (n < 0)
                return total > 0 ? int32_t(total) : n;
        }
        if (n > 0) {
            total += uint32_t(n);
            lastProgress = PlatTickMs64();
            continue;
        }
        // Leaving here returns a total below len.
        if (PlatTickMs64() - lastProgress >= stallMs)
            break;
        // No room. A tty reports itself writable only once its queue has
        // nearly emptied, which a slow line does not manage within a stall
        // period; room shows first in the free space, so look at that again
        // every millisecond.
        PlatSerialWaitWritable(port, 1);
    }
    return int32_t(total);
}

void ComDrvHooks(ComDrv *drv, bool on, void (*baudHook)(ObjNode *, void *),
                 void (*timeoutHook)(ObjNode *, void *))
{
    // Both variables are looked up by name on each call; a missing one is skipped. Removal matches
    // by hook function.
    ObjNode *baud = ObjFindByName(drv->Vars, "BaudRate");
    ObjNode *timeout = ObjFindByName(drv->Vars, "RxDTimeout");
    if (on) {
        if (baud != nullptr)
            ObjAddChangeHook(baud, baudHook, drv);
        if (timeout != nullptr)
            ObjAddChangeHook(timeout, timeoutHook, drv);
    } else {
        if (baud != nullptr)
            ObjRemoveChangeHook(baud, baudHook);
        if (timeout != nullptr)
            ObjRemoveChangeHook(timeout, timeoutHook);
    }
}

void ComDrvLowerLatency(PlatSerial *port, const char *attribute, const char *name, bool quiet)
{
    constexpr uint32_t kLatencyMs = 1;
    // Each of the three results logs its own line; with quiet only the PLAT_LATENCY_NONE message
    // is left out.
    switch (PlatSerialLowLatency(port, attribute, kLatencyMs)) {
    case PLAT_LATENCY_FLAG:
        LogWrite(LOG_MESSAGE, 0, "MESSAGE: %s: Latenz gesenkt (ASYNC_LOW_LATENCY)", name);
        break;
    case PLAT_LATENCY_TIMER:
        LogWrite(LOG_MESSAGE, 0, "MESSAGE: %s: Latenz gesenkt (latency_timer %u ms)", name, kLatencyMs);
        break;
    case PLAT_LATENCY_NONE:
        if (!quiet)
            LogWrite(LOG_MESSAGE, 0, "MESSAGE: %s: Latenz nicht gesenkt", name);
        break;
    }
}
